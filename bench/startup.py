"""Start-up benchmark: how long a player waits for the banner and the story.

Unpacks a package archive afresh for each round and runs its program there
with PATH alone as its environment and a terminal as its output: the first
run in a freshly unpacked folder, then `--later` runs in the same folder.
Each run is timed from its start to its banner line and to its story line
(after cheat detection's start-up timing test), then stopped with SIGTERM.
Also counts the files that the first run left in the folder.

    python3.10 bench/startup.py [--archive PACKAGE]... [--rounds N] [--later N]
"""
import argparse
import glob
import os
import pty
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402


def files_in(folder):
    return {os.path.join(d, f) for d, _, names in os.walk(folder) for f in names}


def timed_run(program):
    """Seconds from the start to the banner line and to the story line."""
    primary, secondary = pty.openpty()
    start = time.perf_counter()
    proc = subprocess.Popen([program], stdout=secondary, stderr=subprocess.DEVNULL,
                            env={"PATH": "/usr/bin:/bin"}, cwd="/")
    os.close(secondary)
    seen, marks = b"", {}
    try:
        while "story" not in marks:
            chunk = os.read(primary, 4096)
            if not chunk:
                break
            seen += chunk
            now = time.perf_counter() - start
            if support.BANNER.encode() in seen:
                marks.setdefault("banner", now)
            if support.STORY.encode() in seen:
                marks.setdefault("story", now)
    except OSError:  # the program ended early and its terminal with it
        pass
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        os.close(primary)
    if "story" not in marks:
        raise SystemExit(f"{program}: no story line (status {proc.returncode}): {seen!r}")
    return marks["banner"], marks["story"]


def one_round(archive, later):
    """A fresh unpack: its first run, `later` runs after it, and what the
    first run wrote into the folder."""
    with tempfile.TemporaryDirectory() as tmp:
        with tarfile.open(archive) as tar:
            top = tar.getnames()[0].split("/")[0]
            tar.extractall(tmp)
        program = os.path.join(tmp, top, "bin", "tolvane")
        before = files_in(tmp)
        first = timed_run(program)
        written = {os.path.relpath(p, tmp) for p in files_in(tmp) - before}
        return first, [timed_run(program) for _ in range(later)], written


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    default = max(glob.glob(os.path.join(support.BUILD, "tolvane-*-Linux-*.tar.gz")),
                  key=os.path.getmtime, default=None)
    parser.add_argument("--archive", action="append",
                        help="a package to time; several are timed in turns")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--later", type=int, default=5)
    args = parser.parse_args()
    archives = args.archive or [default]
    if None in archives:
        raise SystemExit("no package: build it (cmake --build build --target package)")
    results = {a: ([], [], []) for a in archives}
    for _ in range(args.rounds):
        for archive in archives:  # in turns, so that a busy machine slows each alike
            first, later, written = one_round(archive, args.later)
            results[archive][0].append(first)
            results[archive][1].extend(later)
            results[archive][2].append(len(written))
    print(f"{'':34} {'banner ms (median)':>19} {'story ms (median)':>18} {'runs':>5}")
    for archive, (first, later, written) in results.items():
        name = f"{os.path.basename(archive)} ({os.path.getsize(archive)} bytes)"
        print(name)
        for kind, runs in [("  first run", first), ("  later runs", later)]:
            print(f"{kind:34} {statistics.median(r[0] for r in runs) * 1000:19.1f} "
                  f"{statistics.median(r[1] for r in runs) * 1000:18.1f} {len(runs):5}")
        print(f"  files written by a first run: {max(written)}")


if __name__ == "__main__":
    main()
