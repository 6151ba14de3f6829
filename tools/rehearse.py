"""Rehearsal: the whole program, start to reveal, in a few seconds.

Runs the rehearsal build of the program (build/rehearsal/tolvane, whose
cheat detection lets a virtual clock stand in) under the tests' virtual clock, so that its 172800
cycles sleep only virtually, and shows what a real run would show, with how
long the wait would really have taken.

    cmake --build build --target rehearse
    (or: python3.10 tools/rehearse.py [--build DIR])
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))
import support  # noqa: E402


def as_days(seconds):
    days, rest = divmod(int(seconds), 86400)
    hours, rest = divmod(rest, 3600)
    return f"{days} days {hours} hours {rest // 60} minutes"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=support.BUILD)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "sleeps")
        env = support.child_env(TOLVANE_CLOCK="virtual", TOLVANE_SLEEP_LOG=log)
        start = time.perf_counter()
        proc = subprocess.run([os.path.join(args.build, "rehearsal", "tolvane")],
                              capture_output=True,
                              env=env, timeout=support.TIMEOUT)
        elapsed = time.perf_counter() - start
        with open(log) as f:
            startup_sleep, *draws = f.read().split()
    out = proc.stdout.decode(errors="replace")
    startup, _, rest = out.rpartition(support.STORY + "\n")
    alarms, _, reveal = rest.partition("\r\n")
    lines = alarms.split("\r")
    print(startup + support.STORY)
    print()
    slept = sum(int(d) for d in draws)
    print(f"{len(draws)} alarm cycles ran in {elapsed:.1f} s; for real they would have "
          f"slept {slept} s: {as_days(slept)}.")
    if lines and lines[0]:
        print(f"Last alarm line: {lines[-1]}")
    print()
    if reveal:
        print("The reveal:")
        print(reveal, end="")
    if proc.stderr:
        sys.stdout.flush()
        sys.stderr.write(proc.stderr.decode(errors="replace"))
    print(f"Exit status {proc.returncode}.")
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
