"""scripts/with-secret-service, which the Secret Service suites run in: it runs
its command exactly once and keeps the command's status, and a daemon that
dies meanwhile is reported with its log and fails a command that passed, so
that no fault of the daemon or of the module that made it die goes unseen."""
import os
import subprocess

import pytest

from vaultfiles import _tool_env

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "..", "scripts", "with-secret-service")
DIED = "with-secret-service: gnome-keyring-daemon died during the command (exit status 133); its log:"
ABORT_LINE = "GLib-ERROR **: g_variant_new: expected GVariant of type 'v' but received value has type '(null)'"

# Counts its runs in $1, then, when $2 is "abort", ends the daemon as its
# aborts do (g_error logs a GLib-ERROR line and raises SIGTRAP); exits $3.
COMMAND = r"""
echo ran >>"$1"
if [ "$2" = abort ]; then
  pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | tr -cd '0-9 ' | awk '{print $2}')
  echo "$4" >>"$SECRET_SERVICE_FIXTURE_DIR/daemon.log"
  kill -TRAP "$pid"
  i=0
  while [ "$i" -lt 1000 ] && kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat")" != Z ]; do
    i=$((i + 1))
    sleep 0.01
  done
fi
exit "$3"
"""


@pytest.mark.parametrize("daemon, status, fixture_status", [
    ("lives", 0, 0),
    ("lives", 3, 3),
    # A run that passed is failed by its daemon's death.
    ("abort", 0, 1),
    ("abort", 3, 3),
])
def test_the_command_runs_once_and_a_dead_daemon_is_reported(tmp_path, daemon, status, fixture_status):
    runs = tmp_path / "runs"
    out = subprocess.run([FIXTURE, "sh", "-c", COMMAND, "sh", str(runs), daemon, str(status), ABORT_LINE],
                         capture_output=True, text=True, timeout=120, env=_tool_env())
    assert out.returncode == fixture_status, out.stderr
    assert runs.read_text() == "ran\n"
    if daemon == "abort":
        assert DIED in out.stderr
        # The log follows the report.
        assert ABORT_LINE in out.stderr.split(DIED, 1)[1]
    else:
        assert "gnome-keyring-daemon" not in out.stderr, out.stderr
