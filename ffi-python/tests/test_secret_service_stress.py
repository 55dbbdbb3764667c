"""Key reads from several processes at once, back to back, against the real
Secret Service of scripts/with-secret-service: the daemon must live through
all of them, log no fault, and hand every read the key. gnome-keyring-daemon
(42) aborts when a connection's first call to it is OpenSession and it has not
yet registered that caller, which this load hits within a few thousand reads
when the module makes that call first."""
import os
import subprocess
import sys
import textwrap

import pytest

from vaultfiles import Vault, _tool_env, literal

pytestmark = pytest.mark.secret_service

NUM_PROCESSES = 4
READS_PER_PROCESS = 2500
# What the daemon logs on the way to that abort, and the abort itself.
DAEMON_FAULTS = ("assertion 'client' failed", "GLib-ERROR")

# Opens sessions without a passphrase, so that each opening reads the key from
# the Secret Service, and reads a record sealed under the planted key with
# each: only the right key opens it. Stops at the first failure.
READER = textwrap.dedent("""
    import sys
    import zantu_ffi

    root, coordinate, num_reads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    done = 0
    try:
        for _ in range(num_reads):
            session = zantu_ffi.ZantuSession({"operations": ["metadata"]}, root)
            assert session.status(coordinate)["mode"] == "literal"
            del session
            done += 1
    except Exception as e:
        print(done, repr(e))
    else:
        print(done, "ok")
""")


def _bus_call(*args):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", *args], capture_output=True, text=True,
                         env=_tool_env(), timeout=30)
    return out.stdout.strip() if out.returncode == 0 else "failed: " + out.stderr.strip()


def _service_owner():
    """The unique bus name that owns org.freedesktop.secrets, and the pid of
    its process."""
    owner = _bus_call("org.freedesktop.DBus.GetNameOwner", "org.freedesktop.secrets")
    pid = _bus_call("org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets")
    return owner, pid


def _is_running(pid_reply):
    # gdbus prints "(uint32 1234,)".
    pid = pid_reply.strip("(,)").split()[-1]
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def test_the_daemon_lives_through_reads_from_several_processes(tmp_path, monkeypatch):
    monkeypatch.delenv("ZANTU_PASSPHRASE", raising=False)
    monkeypatch.delenv("ZANTU_VAULT_DIR", raising=False)
    log_path = os.path.join(os.environ["SECRET_SERVICE_FIXTURE_DIR"], "daemon.log")
    vault = Vault(tmp_path / "vault", key_source="os")
    coordinate = "secret:" + vault.plant(literal("dev/app/db", b"v"))
    owner_before, pid_before = _service_owner()
    assert _is_running(pid_before), (owner_before, pid_before)

    readers = [subprocess.Popen([sys.executable, "-c", READER, vault.root, coordinate, str(READS_PER_PROCESS)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(NUM_PROCESSES)]
    outcomes = []
    for reader in readers:
        try:
            out, err = reader.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            reader.kill()
            out, err = reader.communicate()
        outcomes.append((reader.returncode, out.strip(), err.strip()[-2000:]))

    with open(log_path, errors="replace") as f:
        log = f.read()
    owner_after, pid_after = _service_owner()
    assert [fault for fault in DAEMON_FAULTS if fault in log] == [], log
    assert (owner_after, pid_after) == (owner_before, pid_before), log
    assert _is_running(pid_after), log
    assert outcomes == [(0, f"{READS_PER_PROCESS} ok", "")] * NUM_PROCESSES
