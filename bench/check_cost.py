"""Per-cycle cost of cheat detection's check, called as the wait calls it.

Rehearsal module (default): imports the rehearsal extension module (whose
clocks the virtual clock drives, so that no real waiting is needed) into
this interpreter, then times bursts of check() calls, each after a virtual
sleep of the last draw, and reports microseconds per call.

Shipped module (--shipped): its clocks cannot be driven, so it is imported
on real clocks and stopped at its first wait cycle, then check() is timed
call by call, each after a real sleep of the shortest draw, one second:
slow, and the figure includes what the sleep leaves cold (--spin waits the
second busy instead, for the warm cost).

    python3.10 bench/check_cost.py [--calls N] [--rounds N] [--build DIR]
    python3.10 bench/check_cost.py --shipped [--spin] [--calls N] [--build DIR]
"""
import argparse
import contextlib
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package


def rehearsal_cost(args):
    from harness import support
    support.REHEARSAL_BUILD = args.build or support.REHEARSAL_BUILD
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


class _FirstCycle(Exception):
    pass


def shipped_module(folder):
    """The shipped module, its start-up test passed on real clocks, stopped
    in its first wait cycle's sleep: its functions and state stay."""
    sys.path.insert(0, folder)
    real_sleep, held = time.sleep, {}

    def sleep(seconds):
        if "tolvane" in held:
            raise _FirstCycle
        held["tolvane"] = sys.modules["tolvane"]
        real_sleep(seconds)  # the start-up test's

    time.sleep = sleep
    try:
        with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
            import tolvane  # noqa: F401 (runs the program up to its first sleep)
    except _FirstCycle:
        pass
    finally:
        time.sleep = real_sleep
    return held["tolvane"]


def shipped_cost(args):
    from harness import support
    tolvane = shipped_module(args.build or support.SHIPPED_BUILD)
    check, namespace = tolvane.check, vars(tolvane)
    timings = []
    for _ in range(args.calls):
        namespace["r"] = 1
        if args.spin:
            # Busy for the second instead of asleep: the check runs warm.
            until = time.perf_counter() + 1
            while time.perf_counter() < until:
                pass
        else:
            time.sleep(1)
        start = time.perf_counter_ns()
        check()
        timings.append((time.perf_counter_ns() - start) / 1000)
    wait = "a busy second" if args.spin else "a real sleep of 1 s"
    print(f"shipped check(): {statistics.median(timings):.2f} us per call (median of "
          f"{args.calls} calls, each after {wait}; quartiles "
          f"{' '.join(f'{q:.2f}' for q in statistics.quantiles(timings, n=4))})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shipped", action="store_true",
                        help="time the shipped module's check on real clocks")
    parser.add_argument("--spin", action="store_true",
                        help="with --shipped: wait each second busy, not asleep")
    parser.add_argument("--calls", type=int, default=None,
                        help="calls per round (default 100000; shipped: 30)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--build", default=None,
                        help="folder holding the extension module (default: the rehearsal "
                             "one, or the build folder with --shipped)")
    args = parser.parse_args()
    if args.shipped:
        args.calls = args.calls or 30
        shipped_cost(args)
    else:
        args.calls = args.calls or 100000
        rehearsal_cost(args)


if __name__ == "__main__":
    main()
