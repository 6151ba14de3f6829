"""Per-cycle cost of cheat detection's check, called as the wait calls it.

Imports the rehearsal extension module (whose clock the virtual clock
drives, so that no real waiting is needed) into this interpreter, then times
bursts of check() calls, each after a virtual sleep of the last draw, and
reports microseconds per call.

    python3.10 bench/check_cost.py [--calls N] [--rounds N] [--build DIR]
"""
import argparse
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--build", default=None,
                        help="folder holding the extension module (default: the rehearsal one)")
    args = parser.parse_args()
    from harness import support
    folder = args.build or support.REHEARSAL_BUILD
    support.REHEARSAL_BUILD = folder
    from harness import loaded
    tolvane = loaded.load()
    check = tolvane.check
    namespace = vars(tolvane)
    # Uniform draws, bound to r and slept, as the wait would.
    draws = random.Random(1).choices(range(1, 11), k=args.calls)
    per_call, loop = [], []
    with loaded.virtual_time() as clock:
        for _ in range(args.rounds):
            start = time.perf_counter_ns()  # not patched by the virtual clock
            for draw in draws:
                namespace["r"] = draw
                clock.sleep(draw)
                check()
            per_call.append((time.perf_counter_ns() - start) / args.calls / 1000)
            # The same loop without check, to subtract.
            start = time.perf_counter_ns()
            for draw in draws:
                namespace["r"] = draw
                clock.sleep(draw)
            loop.append((time.perf_counter_ns() - start) / args.calls / 1000)
    print(f"check(): {statistics.median(per_call) - statistics.median(loop):.2f} us per call "
          f"(median of {args.rounds} rounds of {args.calls}; loop overhead "
          f"{statistics.median(loop):.2f} us subtracted)")


if __name__ == "__main__":
    main()
