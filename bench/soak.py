"""Soak: many honest runs of the shipped program at once, under load, for as
long as it takes to count a given number of cycles.

Every run is the shipped program (a copy of build/tolvane, stripped as the
package's is), half of them floored (build/floored/tolvane, whose floor
works at idle priority for the whole run), started as a player would, each
in a session of its own with nothing preloaded. Beside them the soak starts
and ends its own load: a busy loop at normal priority and one at nice 19,
each working in bursts; memory pressure (a process that fills memory until
little is left, holds it, lets go); disk I/O (a file written, synced, read
back and dropped from the cache); and stalls of random runs by SIGSTOP and
SIGCONT, of the program alone, its witness alone or both.

It counts cycles from the alarm lines, keeps every run that ended on its own
with its status and standard error (a flag names the guard's rule there),
starts a new run in its place, and at the end stops every run and load
process by its process group and checks that none is left, also when it is
itself interrupted. A run that the soak ends stops with status 143.

    cmake --build build -j2 --target tolvane floored
    python3.10 bench/soak.py [--runs 300] [--cycles 110000] [--minutes 45]

Standard output gets a progress line a minute and the closing figures;
--report FILE writes them as JSON too. Exit status 0 when no run was
flagged or failed, 1 otherwise.
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402

ALARM = b"[Alarm rings...]"
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For every child: a soak that is killed outright takes its children
    with it, so that no run waits on for days."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


# --- Load, each kind a process of its own (this file with --load KIND) -------

def busy(nice):
    """Bursts of 2 to 30 s of work, with pauses of 1 to 10 s between them: a
    job that starts a CPU-heavy loop, again and again."""
    os.nice(nice)
    while True:
        end = time.monotonic() + random.uniform(2, 30)
        n = 0
        while time.monotonic() < end:
            for _ in range(10000):
                n += 1
        time.sleep(random.uniform(1, 10))


def available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def memory(floor_bytes):
    """Takes memory 64 MiB at a time, every page written, until no more than
    `floor_bytes` is available; holds it for 10 to 30 s, lets go, rests for
    5 to 15 s. The page cache is what gives way first: reclaim runs while it
    holds."""
    chunk = 64 << 20
    while True:
        held = []
        while available() - chunk > floor_bytes:
            held.append(bytearray(b"\1") * chunk)  # every page written, at memset's speed
        time.sleep(random.uniform(10, 30))
        del held
        time.sleep(random.uniform(5, 15))


def disk(folder, mib):
    """Writes `mib` MiB, syncs, drops them from the cache and reads them back;
    rests 1 to 5 s."""
    path = os.path.join(folder, "disk-load")
    block = os.urandom(1 << 20)
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        for _ in range(mib):
            os.write(fd, block)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
        fd = os.open(path, os.O_RDONLY)
        while os.read(fd, 1 << 20):
            pass
        os.close(fd)
        os.unlink(path)
        time.sleep(random.uniform(1, 5))


def load_main(kind, arg):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    if kind == "busy":
        busy(int(arg))
    elif kind == "memory":
        memory(int(arg))
    elif kind == "disk":
        folder, mib = arg.rsplit(":", 1)
        disk(folder, int(mib))
    raise SystemExit(f"no load named {kind}")


# --- The soak -----------------------------------------------------------------

class Run:
    """One run of a program: its process, files and how it ended."""

    def __init__(self, number, program, floored, folder, env):
        self.number, self.floored = number, floored
        self.out_path = os.path.join(folder, f"run{number}.out")
        self.err_path = os.path.join(folder, f"run{number}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, env=env, cwd=folder,
                                         start_new_session=True, preexec_fn=die_with_parent)
        self.started = time.monotonic()
        self.ended = None
        self.status = None
        self.ended_by_soak = False

    def alarms(self):
        with open(self.out_path, "rb") as f:
            return f.read().count(ALARM)

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def witness(self):
        """The witness's pid, or None (not started yet, or gone)."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None


def signal_group(pgid, signum):
    try:
        os.killpg(pgid, signum)
    except ProcessLookupError:
        pass


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def memory_pressure():
    """The share of the last 10 s in which some task waited for memory (psi),
    in percent, or None where the kernel does not say."""
    try:
        with open("/proc/pressure/memory") as f:
            first = f.readline().split()
        return float(first[1].split("=")[1])
    except (OSError, IndexError, ValueError):
        return None


class Soak:
    def __init__(self, args):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix="tolvane-soak-", dir=args.folder)
        self.programs = {}
        for kind, source in (("shipped", args.program), ("floored", args.floored_program)):
            if source is None:
                continue
            copy = os.path.join(self.folder, f"tolvane-{kind}")
            # Stripped as the package's program is: each run's witness holds a
            # copy of the file in memory.
            subprocess.run(["strip", "-o", copy, source], check=True)
            self.programs[kind] = copy
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                    # Each alarm line reaches its file as it is printed, to be counted.
                    "PYTHONUNBUFFERED": "1"}
        self.runs = []          # every run started
        self.slots = []         # the runs in progress, one per slot
        self.loads = []         # load processes
        self.stopped = {}       # pid or -pgid -> when to continue it
        self.samples = []       # (load average, memory pressure, MiB available)
        self.stalls = 0
        self.number = 0

    # -- runs
    def start_run(self, slot):
        kinds = list(self.programs)
        kind = kinds[slot % len(kinds)]
        run = Run(self.number, self.programs[kind], kind == "floored", self.folder, self.env)
        self.number += 1
        self.runs.append(run)
        return run

    def reap(self, now, refill):
        for i, run in enumerate(self.slots):
            if run.status is None and run.proc.poll() is not None:
                run.status, run.ended = run.proc.returncode, now
                signal_group(run.proc.pid, signal.SIGKILL)  # its witness, if left
                if run.status != 0:
                    print(f"run {run.number} ({'floored' if run.floored else 'shipped'}) ended "
                          f"with status {run.status} after {run.alarms()} cycles: "
                          f"{run.stderr().strip()!r}", flush=True)
                if refill:
                    self.slots[i] = self.start_run(i)

    # -- load
    def start_load(self, kind, arg):
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--load", kind, arg],
                                stdin=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=die_with_parent)
        self.loads.append(proc)

    def start_loads(self):
        a = self.args
        for nice in [0] * a.busy + [19] * a.busy_nice:
            self.start_load("busy", str(nice))
        if a.memory_floor_gib > 0:
            self.start_load("memory", str(int(a.memory_floor_gib * 2**30)))
        if a.disk_mib > 0:
            self.start_load("disk", f"{self.folder}:{a.disk_mib}")

    # -- stalls: the program alone, its witness alone, or its whole group
    def stall(self, now):
        running = [r for r in self.slots if r.status is None]
        if not running:
            return
        run = random.choice(running)
        how = random.choice(("program", "witness", "group"))
        if how == "group":
            target = -run.proc.pid
        elif how == "witness":
            target = run.witness()
        else:
            target = run.proc.pid
        if target is None or target in self.stopped:
            return
        try:
            os.kill(target, signal.SIGSTOP) if target > 0 else os.killpg(-target, signal.SIGSTOP)
        except ProcessLookupError:
            return
        # Mostly short, now and then longer than a draw.
        self.stopped[target] = now + min(random.expovariate(1 / 3), 30)
        self.stalls += 1

    def continue_due(self, now, everything=False):
        for target, when in list(self.stopped.items()):
            if everything or now >= when:
                try:
                    os.kill(target, signal.SIGCONT) if target > 0 \
                        else os.killpg(-target, signal.SIGCONT)
                except ProcessLookupError:
                    pass
                del self.stopped[target]

    # -- figures
    def cycles(self):
        return sum(run.alarms() for run in self.runs)

    def sample(self):
        self.samples.append((load_average(), memory_pressure(), available() / 2**20))

    def progress(self, began):
        load, pressure, free = self.samples[-1]
        ended = [r for r in self.runs if r.status is not None and not r.ended_by_soak]
        print(f"{(time.monotonic() - began) / 60:5.1f} min: "
              f"{sum(r.status is None for r in self.slots)} running, {self.cycles()} cycles, "
              f"{len(ended)} ended early, {self.stalls} stalls, load {load:.1f}, "
              f"memory pressure {pressure}%, {free:.0f} MiB available", flush=True)

    def run(self):
        a = self.args
        began = time.monotonic()
        self.start_loads()
        # Started a few at a time: the first minute is start-ups enough.
        for slot in range(a.runs):
            self.slots.append(self.start_run(slot))
            time.sleep(a.stagger)
        last_progress = time.monotonic()
        self.sample()
        while True:
            now = time.monotonic()
            self.reap(now, refill=True)
            self.continue_due(now)
            if random.random() < a.stalls_per_second * a.tick:
                self.stall(now)
            if now - last_progress >= 60:
                self.sample()
                self.progress(began)
                last_progress = now
                if self.cycles() >= a.cycles or now - began >= a.minutes * 60:
                    break
            time.sleep(a.tick)
        self.sample()
        return began

    def end_runs(self):
        """Every run's group continued and asked to stop, then killed; the runs
        that the soak ended are told apart from those that ended themselves."""
        now = time.monotonic()
        self.continue_due(now, everything=True)
        self.reap(now, refill=False)
        for run in self.slots:
            if run.status is None:
                run.ended_by_soak = True
                signal_group(run.proc.pid, signal.SIGCONT)
                signal_group(run.proc.pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        for run in self.slots:
            try:
                run.proc.wait(timeout=max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                pass
            if run.status is None:
                run.ended = time.monotonic()
                run.status = run.proc.poll()
            signal_group(run.proc.pid, signal.SIGKILL)
            run.proc.wait()
            if run.status is None:
                run.status = run.proc.returncode

    def cleanup(self):
        self.continue_due(time.monotonic(), everything=True)
        for run in self.runs:
            signal_group(run.proc.pid, signal.SIGCONT)
            signal_group(run.proc.pid, signal.SIGKILL)
        for proc in self.loads:
            signal_group(proc.pid, signal.SIGKILL)
        for proc in [r.proc for r in self.runs] + self.loads:
            proc.wait()
        pgids = {p.pid for p in [r.proc for r in self.runs] + self.loads}
        deadline = time.monotonic() + 10
        while (left := support.live_in_groups(pgids)) and time.monotonic() < deadline:
            time.sleep(0.2)
        return left

    def report(self, began):
        ended_at = time.monotonic()
        flags = []
        failures = []
        for run in self.runs:
            if run.ended_by_soak and run.status == 128 + signal.SIGTERM:
                continue
            if run.status == 0:
                continue
            entry = {"run": run.number, "floored": run.floored, "status": run.status,
                     "cycles": run.alarms(), "seconds": round(run.ended - run.started, 1),
                     "stderr": run.stderr()}
            (flags if run.status == 3 else failures).append(entry)
        loads = [s[0] for s in self.samples]
        pressures = [s[1] for s in self.samples if s[1] is not None]
        hours = sum(((r.ended or ended_at) - r.started) for r in self.runs) / 3600
        figures = {
            "runs": len(self.runs),
            "floored runs": sum(r.floored for r in self.runs),
            "at once": self.args.runs,
            "cycles": self.cycles(),
            "cycles of flagged runs": sum(f["cycles"] for f in flags),
            "hours of waiting": round(hours, 1),
            "wall minutes": round((ended_at - began) / 60, 1),
            "stalls": self.stalls,
            "load average": {"min": min(loads), "mean": round(sum(loads) / len(loads), 1),
                             "max": max(loads)},
            "memory pressure % (some, avg10)": {
                "mean": round(sum(pressures) / len(pressures), 2) if pressures else None,
                "max": max(pressures) if pressures else None},
            "least MiB available": round(min(s[2] for s in self.samples)),
            "flags": flags,
            "other failures": failures,
        }
        return figures


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--load", nargs=2, metavar=("KIND", "ARG"), help=argparse.SUPPRESS)
    p.add_argument("--runs", type=int, default=300, help="runs at once (300)")
    p.add_argument("--cycles", type=int, default=110000,
                   help="stop once this many cycles are counted (110000)")
    p.add_argument("--minutes", type=float, default=45, help="or after this long (45)")
    p.add_argument("--program", default=support.SHIPPED, help="the shipped program")
    p.add_argument("--floored-program", default=os.path.join(support.BUILD, "floored", "tolvane"),
                   help="the floored program ('' for none)")
    p.add_argument("--busy", type=int, default=1, help="busy loops at normal priority (1)")
    p.add_argument("--busy-nice", type=int, default=1, help="busy loops at nice 19 (1)")
    p.add_argument("--memory-floor-gib", type=float, default=4,
                   help="memory pressure down to this much available, 0 for none (4)")
    p.add_argument("--disk-mib", type=int, default=256, help="disk I/O per round, 0 for none")
    p.add_argument("--stalls-per-second", type=float, default=1.0,
                   help="SIGSTOP/SIGCONT stalls of random runs (1 a second)")
    p.add_argument("--stagger", type=float, default=0.1, help="seconds between run starts")
    p.add_argument("--tick", type=float, default=0.25, help=argparse.SUPPRESS)
    p.add_argument("--folder", default=None, help="where the runs' files go (a new temp folder)")
    p.add_argument("--report", help="write the closing figures here as JSON")
    p.add_argument("--keep", action="store_true", help="keep the runs' files")
    return p.parse_args()


def main():
    args = parse()
    if args.load:
        load_main(*args.load)
    if not args.floored_program:
        args.floored_program = None
    for path in filter(None, (args.program, args.floored_program)):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{path}: not built (cmake --build build --target tolvane floored)")

    def stop(signum, frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    soak = Soak(args)
    began = time.monotonic()
    interrupted = False
    try:
        began = soak.run()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        soak.end_runs()
        left = soak.cleanup()
    figures = soak.report(began)
    figures["interrupted"] = interrupted
    figures["process groups left"] = left
    print(json.dumps(figures, indent=1))
    if args.report:
        with open(args.report, "w") as f:
            json.dump(figures, f, indent=1)
    if not args.keep:
        shutil.rmtree(soak.folder, ignore_errors=True)
    else:
        print(f"runs' files kept in {soak.folder}")
    return 1 if figures["flags"] or figures["other failures"] or left else 0


if __name__ == "__main__":
    sys.exit(main())
