"""Floor benchmark: what a floor costs the author and the player.

- The squaring rate of the program's ways against a plain IFMA loop of the
  bench's own, GMP and OpenSSL on the same N, taking turns (build/floor_rate;
  goals: the IFMA way at least 1.0x the reference loop and 4.0x GMP's powm,
  the 64-bit way at least 1.0x OpenSSL modulo N).
- The seal of a two-day floor, with the rate given, and with it measured
  (goal: under 1 s beyond the measurement).
- A copy of the source sealed with a two-day floor and its shipped program
  built; then an honest run of it and of the build's own (unfloored) program,
  each for `--seconds` (60): CPU time and peak resident memory of the
  program's process (its witness apart), and the time to its banner line.

    python3.10 bench/floor_cost.py [--seconds S] [--rounds N]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402

CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")
MESSAGE = b"A floored message for the benchmark."


def seal_time(out, *args):
    start = time.perf_counter()
    subprocess.run([support.SEAL, "-o", out, "--floor", "2d", *args], input=MESSAGE,
                   capture_output=True, check=True, timeout=120)
    return time.perf_counter() - start


def floored_program(tmp):
    """A copy of the source sealed with a two-day floor, its program built."""
    source, build = os.path.join(tmp, "source"), os.path.join(tmp, "build")
    shutil.copytree(support.ROOT, source, ignore=shutil.ignore_patterns(
        "build*", ".git", "__pycache__", "message.txt", "*.trapdoor"))
    seal_time(os.path.join(source, "story", "sealed.h"))
    for step in ([CMAKE, "-S", source, "-B", build, "-DBUILD_TESTING=OFF",
                  f"-DPython3_EXECUTABLE={sys.executable}"],
                 [CMAKE, "--build", build, "-j2", "--target", "tolvane"]):
        subprocess.run(step, capture_output=True, check=True, timeout=1200)
    return os.path.join(build, "tolvane")


def cpu_and_memory(pid):
    """CPU seconds (user + system, every thread) and peak resident KiB."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks
    with open(f"/proc/{pid}/status") as f:
        peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return cpu, peak


def honest_run(program, seconds):
    """Time to the banner, then CPU and memory after `seconds` of the wait."""
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=err,
                                env={"PATH": "/usr/bin:/bin", "PYTHONUNBUFFERED": "1"})
        proc.stdout.readline()
        banner = time.perf_counter() - start
        time.sleep(seconds)
        cpu, peak = cpu_and_memory(proc.pid)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=30)
    return banner, cpu, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=5, help="banner timings per program")
    args = parser.parse_args()
    print(subprocess.run([os.path.join(support.BUILD, "floor_rate")], capture_output=True,
                         text=True, check=True).stdout, end="")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "sealed.h")
        given = statistics.median(seal_time(out, "--rate", "1000000") for _ in range(5))
        measured = statistics.median(seal_time(out) for _ in range(3))
        print(f"seal of a 2-day floor: {given:.2f} s with --rate, {measured:.2f} s measuring "
              f"the rate for about 1 s")
        floored = floored_program(tmp)
        for name, program in (("unfloored", support.SHIPPED), ("floored", floored)):
            banners = [honest_run(program, 0)[0] for _ in range(args.rounds)]
            _, cpu, peak = honest_run(program, args.seconds)
            print(f"{name}: banner after {statistics.median(banners) * 1000:.0f} ms (median of "
                  f"{args.rounds}); over {args.seconds:.0f} s: {cpu:.1f} s of CPU, peak resident "
                  f"{peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
