"""Per-cycle cost of cheat detection's check, called as the wait calls it.

Imports the rehearsal extension module (whose clock the virtual clock
drives, so that no real waiting is needed) into this interpreter, then times
bursts of check() calls, each after a virtual sleep of the last draw, and
reports microseconds per call.

    python3.10 bench/check_cost.py [--calls N] [--rounds N] [--build DIR]
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--build", default=None,
                        help="folder holding the extension module (default: the rehearsal one)")
    args = parser.parse_args()
    import support
    folder = args.build or support.REHEARSAL_BUILD
    support.REHEARSAL_BUILD = folder
    import loaded
    tolvane = loaded.load()
    check = tolvane.check
    per_call = []
    with loaded.virtual_time() as clock:
        for _ in range(args.rounds):
            start = time.perf_counter_ns()  # the real counter: saved before patching
            for _ in range(args.calls):
                clock.sleep(tolvane.r)
                check()
            per_call.append((time.perf_counter_ns() - start) / args.calls / 1000)
    # The virtual sleep alone, to subtract.
    loop = []
    for _ in range(args.rounds):
        start = time.perf_counter_ns()
        for _ in range(args.calls):
            clock.sleep(tolvane.r)
        loop.append((time.perf_counter_ns() - start) / args.calls / 1000)
    print(f"check(): {statistics.median(per_call) - statistics.median(loop):.2f} us per call "
          f"(median of {args.rounds} rounds of {args.calls}; loop overhead "
          f"{statistics.median(loop):.2f} us subtracted)")


if __name__ == "__main__":
    main()
