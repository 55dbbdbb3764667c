"""Times opening a session whose master key comes from the Secret Service
(no passphrase: each opening reads the key over D-Bus), in a private bus and
gnome-keyring of scripts/with-secret-service, never the user's own keyring.

    scripts/bench keyring [--build build] [--before OTHER_BUILD] [--opens 25] [--rounds 9]

With --before, the module of another build (an older commit built in a
directory of its own) opens sessions against the same daemon, in rounds
interleaved with this build's, and the report gives the ratio of the two.
Each module runs in an interpreter of its own. Reports medians per opening.
A build whose first call to the service is OpenSession may make
gnome-keyring-daemon abort under this load: the run then fails, and the
fixture prints the daemon's log.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TESTS = os.path.join(REPO, "ffi-python", "tests")
FIXTURE = os.path.join(REPO, "scripts", "with-secret-service")

# Opens sessions on request: reads a count on each line of standard input,
# opens that many sessions back to back, and prints the seconds they took.
OPENER = textwrap.dedent("""
    import sys, time
    import zantu_ffi

    root = sys.argv[1]
    for line in sys.stdin:
        n = int(line)
        t0 = time.perf_counter()
        for _ in range(n):
            zantu_ffi.ZantuSession({"operations": []}, root)
        print(time.perf_counter() - t0, flush=True)
""")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(REPO, "build"), help="the CMake build directory")
    p.add_argument("--before", help="another build directory (or the directory of its module) to compare with")
    p.add_argument("--opens", type=int, default=25, help="openings per round and module")
    p.add_argument("--rounds", type=int, default=9)
    return p.parse_args()


def module_dir(build):
    """The directory of `build`'s module: its ffi-python/, or `build` itself
    when the module lies there."""
    for d in (os.path.join(os.path.abspath(build), "ffi-python"), os.path.abspath(build)):
        if os.path.isdir(d) and any(n.startswith("zantu_ffi") and n.endswith(".so") for n in os.listdir(d)):
            return d
    sys.exit(f"bench: no built module in {build} or its ffi-python/")


class Opener:
    def __init__(self, module, root):
        self.module = module
        env = dict(os.environ, PYTHONPATH=module + os.pathsep + os.environ.get("PYTHONPATH", ""))
        env.pop("ZANTU_PASSPHRASE", None)
        env.pop("ZANTU_VAULT_DIR", None)
        self.proc = subprocess.Popen([sys.executable, "-c", OPENER, root], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def open_sessions(self, n):
        self.proc.stdin.write(f"{n}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            # An older build may have made gnome-keyring-daemon abort: the
            # fixture reports that as the run ends.
            sys.exit(f"bench: opening sessions with the module in {self.module} failed")
        return float(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    args = parse_args()
    if not os.environ.get("SECRET_SERVICE_FIXTURE_DIR"):
        # The key is planted in a private keyring, never in the user's.
        os.execv(FIXTURE, [FIXTURE, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    sys.path.insert(0, TESTS)
    from vaultfiles import random_os_key, store_os_key

    builds = {"this build": module_dir(args.build)}
    if args.before:
        builds["before"] = module_dir(args.before)
    store_os_key(random_os_key())
    with tempfile.TemporaryDirectory(prefix="zantu-bench-") as scratch:
        root = os.path.join(scratch, "vault")
        openers = {name: Opener(module, root) for name, module in builds.items()}
        for opener in openers.values():
            opener.open_sessions(10)  # the root's first opening creates it
        per_open = {name: [] for name in openers}
        order = list(openers)
        for _ in range(args.rounds):
            for name in order:
                per_open[name].append(openers[name].open_sessions(args.opens) / args.opens)
            # Each build goes first as often as the other.
            order.reverse()
        for opener in openers.values():
            opener.close()
    medians = {name: statistics.median(times) for name, times in per_open.items()}
    print(f"session opened through the Secret Service, median of {args.rounds} rounds of {args.opens}:")
    for name, m in medians.items():
        print(f"  {name:<12} {m * 1e3:8.3f} ms per opening   ({builds[name]})")
    if "before" in medians:
        print(f"  ratio this build / before: {medians['this build'] / medians['before']:.3f}")


if __name__ == "__main__":
    main()
