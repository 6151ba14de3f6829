"""Seal benchmark: the rate that a floor is counted in, on a quiet machine
and beside busy loops (goal: T beside two busy loops at least 0.9 of the
quiet T). T is the floor times this rate, so the rates' ratio is T's.

Runs `tolvane-seal --measure` in turns, alone and beside `--busy` (2) loops
of `yes > /dev/null`, for `--rounds` (5) of each, and prints the medians.

    python3.10 bench/seal_rate.py [--rounds N] [--busy N] [--path WAY]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402


def measure(path):
    args = [support.SEAL, "--measure"] + (["--path", path] if path else [])
    out = subprocess.run(args, capture_output=True, text=True, check=True, timeout=120).stdout
    way, rate = re.fullmatch(r"(.+), .+ \(--path \w+ --rate (\d+)\)\n", out).groups()
    return way, int(rate)


def beside_busy_loops(count, path):
    loops = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(count)]
    try:
        return measure(path)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--busy", type=int, default=2, help="busy loops beside the seal")
    parser.add_argument("--path", help="the way of squaring (default: the fastest)")
    args = parser.parse_args()
    quiet, busy = [], []
    for _ in range(args.rounds):
        way, rate = measure(args.path)
        quiet.append(rate)
        busy.append(beside_busy_loops(args.busy, args.path)[1])
    q, b = statistics.median(quiet), statistics.median(busy)
    print(f"{way}: quiet {q / 1e6:.3f} M squarings/s, beside {args.busy} busy loops "
          f"{b / 1e6:.3f} M squarings/s (median of {args.rounds}): T busy / T quiet = {b / q:.2f}")
    print(f"  quiet: {' '.join(f'{r / 1e6:.3f}' for r in quiet)}")
    print(f"  busy:  {' '.join(f'{r / 1e6:.3f}' for r in busy)}")


if __name__ == "__main__":
    main()
