"""Whole-run benchmark: all 172800 cycles under the virtual clock.

Runs the rehearsal build of the program and a plain-Python peer of the same sequence
(bench/peer_sequence.py, by python3.10) under the test harness, alternately,
and reports wall time and peak RSS of each and their ratio.

    python3.10 bench/whole_run.py [--rounds N] [--build DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402


def measure(argv):
    env = support.child_env(TOLVANE_CLOCK="virtual")
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read()
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{argv[0]} failed ({proc.returncode}): {err.decode()}")
    return elapsed, usage.ru_maxrss / 1024.0  # MiB


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=support.BUILD)
    args = parser.parse_args()
    # The rehearsal build: the shipped one does not let a virtual clock drive it.
    program = [os.path.join(args.build, "rehearsal", "tolvane")]
    peer = [sys.executable, os.path.join(HERE, "peer_sequence.py")]
    runs = {"tolvane": [], "python peer": []}
    for _ in range(args.rounds):
        runs["tolvane"].append(measure(program))
        runs["python peer"].append(measure(peer))
    print(f"{'':12} {'wall s (median)':>16} {'min':>8} {'peak RSS MiB':>13}")
    medians = {}
    for name, results in runs.items():
        times = [t for t, _ in results]
        medians[name] = statistics.median(times)
        print(f"{name:12} {medians[name]:16.3f} {min(times):8.3f} "
              f"{max(m for _, m in results):13.1f}")
    print(f"ratio tolvane / peer (median wall): "
          f"{medians['tolvane'] / medians['python peer']:.2f}")


if __name__ == "__main__":
    main()
