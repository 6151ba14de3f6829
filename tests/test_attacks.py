"""The wait against a determined player: the shipped program on real clocks,
attacked with the tools an ordinary user has (a seccomp filter that answers
the clock, a forged vDSO, hops between time namespaces, another process that
writes into the program), ends with the cheat line within a few cycles;
honest runs under the same tools are never flagged, and the program's
witness process never outlives it.
"""
import errno
import fcntl
import functools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import support
from harness.support import BANNER, CHEAT, SCAN_START, alarm, fired, header
import sleep_watch

STARTUP = f"{BANNER}\n{SCAN_START}\n".encode()
REVEAL = b"\r\n "  # the reveal's newline after the last alarm line
# An attack must be caught within this many wait cycles (0: at the start-up
# test), and the child gets this long: far less than a whole wait skipped
# by any of these attacks takes on today's machines, far more than a few
# real cycles of at most 10 s each.
FEW_CYCLES = 10
ATTACK_TIMEOUT = 90
# Seeded so that the first draws are six of 1 s and then one of 10 s: an
# honest run passes six checks in about seven seconds and is interrupted in
# its seventh sleep.
SHORT_SEED, SHORT_DRAWS = 3082, [1] * 6 + [10]

SECCOMP = os.path.join(support.BUILD, "seccomp_clock.so")
TIME_HOP = os.path.join(support.BUILD, "time_hop.so")
FAKE_VDSO = os.path.join(support.BUILD, "fake_vdso.so")
VDSO_PATCH = os.path.join(support.BUILD, "vdso_patch.so")
STALL = os.path.join(support.BUILD, "stall.so")
KEEP_DUMPABLE = os.path.join(support.BUILD, "keep_dumpable.so")
FOLLOW_FORK = os.path.join(support.BUILD, "follow_fork.so")
FOLLOW_FORK_LAUNCHER = os.path.join(support.BUILD, "follow_fork")
FIXTURE_FAILED = 97  # a fixture that the machine refused: never a caught cheat

UNSHARE_USER = ["unshare", "--user", "--map-root-user"]

# Sleeps as hops between time namespaces, in Python: for sitecustomize.py or
# the end of a patched random.py. BIG: one hop of twenty days at the first
# sleep, then sleeps that take no time.
PYTHON_HOP = """
import ctypes as _ctypes, os as _os, time as _time

_libc = _ctypes.CDLL(None, use_errno=True)
_CLONE_NEWTIME = 0x80
_offset_ns, _hops, _BIG = 0, 0, {big}


def _refused(what):
    _os.write(2, f"hop: {{what}}: {{_os.strerror(_ctypes.get_errno())}}\\n".encode())
    _os._exit({failed})


def _hop(seconds):
    global _offset_ns, _hops
    _offset_ns += int(seconds * 1e9)
    if _libc.unshare(_CLONE_NEWTIME) != 0:
        _refused("unshare")
    sec, nsec = divmod(_offset_ns, 10**9)
    with open("/proc/self/timens_offsets", "w") as f:
        f.write(f"monotonic {{sec}} {{nsec}}\\nboottime {{sec}} {{nsec}}\\n")
    fd = _os.open("/proc/self/ns/time_for_children", _os.O_RDONLY)
    if _libc.setns(fd, _CLONE_NEWTIME) != 0:
        _refused("setns")
    _os.close(fd)
    _hops += 1


def _sleep(seconds):
    if not _BIG:
        _hop(seconds)
    elif _hops == 0:
        _hop(20 * 86400)


_time.sleep = _sleep
"""


def refusal(argv, env=None):
    """Why the machine refuses what `argv` needs, or None when it runs."""
    try:
        proc = subprocess.run(argv, capture_output=True, env=env or support.child_env(),
                              timeout=30)
    except OSError as exc:
        return str(exc)
    if proc.returncode == 0:
        return None
    return (proc.stderr.decode(errors="replace").strip() or f"status {proc.returncode}")[-300:]


@functools.lru_cache(maxsize=None)
def seccomp_refusal():
    if not os.path.exists(SECCOMP):
        return f"{os.path.basename(SECCOMP)} is not built (x86_64 Linux only)"
    env = support.child_env(LD_PRELOAD=support.preload(SECCOMP), SECCOMP_CLOCK="container")
    why = refusal(["true"], env)
    return why and f"the machine refuses it: {why}"


@functools.lru_cache(maxsize=None)
def vdso_refusal():
    """Why the machine refuses the forged vDSO fixtures, or None."""
    for library in (FAKE_VDSO, VDSO_PATCH):
        if not os.path.exists(library):
            return f"{os.path.basename(library)} is not built (x86_64 Linux only)"
        # LeakSanitizer's scan at exit reads /proc/self/maps, whose opens
        # the fake's filter answers: the scan never ends.
        env = support.without_leak_scan(support.child_env(LD_PRELOAD=support.preload(library)))
        why = refusal(["true"], env)
        if why:
            return f"the machine refuses {os.path.basename(library)}: {why}"
    return None


@functools.lru_cache(maxsize=None)
def time_namespace_refusal():
    if shutil.which("unshare") is None:
        return "needs unshare (util-linux)"
    why = refusal([*UNSHARE_USER, "--time", "--boottime", "1", "true"])
    return why and f"no user and time namespaces here: {why}"


def alarms(out):
    return out.count(b"\r")


class Finished:
    """What a child program did, and whether it had to be killed."""

    def __init__(self, proc, out, err, timed_out, seconds):
        self.pid, self.status = proc.pid, proc.returncode
        self.out, self.err, self.timed_out, self.seconds = out, err, timed_out, seconds

    def describe(self):
        ending = (f"still running after {self.seconds:.0f} s" if self.timed_out
                  else f"status {self.status} after {self.seconds:.1f} s")
        revealed = "message revealed" if REVEAL in self.out else "no reveal"
        return (f"{ending}, {alarms(self.out)} alarm lines, {revealed}; "
                f"stderr {self.err[-300:]!r}")


def finish(argv, env, timeout=ATTACK_TIMEOUT):
    """Runs a child to its end, or kills it at the timeout and keeps what it
    wrote, so that a failing test says how far an attack got."""
    start = time.monotonic()
    # A group of its own: a program that a launcher started must end with
    # it, or its output would never close.
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
        timed_out = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        timed_out = True
    return Finished(proc, out, err, timed_out, time.monotonic() - start)


class CaughtAssertions(unittest.TestCase):
    def assert_caught(self, run):
        """Status 3, exactly the cheat line and a rule's (after a floor's
        line), no reveal, within a few cycles."""
        self.assertEqual((run.timed_out, run.status), (False, 3), run.describe())
        self.assertIsInstance(fired(support.past_floor(run.err, program=support.SHIPPED)), str,
                              run.describe())
        self.assertNotIn(REVEAL, run.out)
        self.assertTrue(run.out.startswith(STARTUP), run.out[:300])
        self.assertLessEqual(alarms(run.out), FEW_CYCLES, run.describe())


def attack_env(tmp=None, **extra):
    """The player's environment for the shipped program: no virtual clock,
    and what the attack puts on PYTHONPATH."""
    return support.child_env(PYTHONPATH=tmp or "", **extra)


class SeccompClock(CaughtAssertions):
    """A filter traps the clock and sleep calls, the program's own raw system
    calls among them; its SIGSYS handler answers them."""

    @classmethod
    def setUpClass(cls):
        why = seccomp_refusal()
        if why:
            raise unittest.SkipTest(f"seccomp filters: {why}")

    def test_caught(self):
        # (case, SECCOMP_CLOCK, what it hides: the filter and its handler,
        # the vDSO from the program's reads of /proc/self/auxv and maps)
        cases = [
            ("clocks jump by each sleep", "jump", ()),
            ("clocks jump, filter and handler hidden", "jump", ("HIDE",)),
            ("clocks jump, the vDSO hidden", "jump", ("HIDE_VDSO",)),
            ("clocks 1000x from the start", "scale", ()),
            ("clocks 1000x, filter and handler hidden", "scale", ("HIDE",)),
            ("clocks 1000x, all hidden", "scale", ("HIDE", "HIDE_VDSO")),
            # Refused, the own readings would bracket nothing: the vDSO's do.
            ("own clock refused, the witness's answers jump by each sleep", "witness", ()),
        ]
        for case, how, hidden in cases:
            with self.subTest(case):
                env = attack_env(LD_PRELOAD=support.preload(SECCOMP), SECCOMP_CLOCK=how,
                                 **{f"SECCOMP_{what}": "1" for what in hidden})
                if "HIDE_VDSO" in hidden:
                    # LeakSanitizer's scan at exit reads /proc/self/maps,
                    # whose opens this filter answers: the scan never ends.
                    support.without_leak_scan(env)
                self.assert_caught(finish([support.SHIPPED], env))


    def test_another_program_as_the_witness(self):
        # The program's own file opened as another (here a copy of the
        # program, which would serve honestly): the witness is started only
        # from the file that runs, whatever the open was answered with.
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "tolvane")
            shutil.copy2(support.SHIPPED, copy)
            env = attack_env(LD_PRELOAD=support.preload(SECCOMP), SECCOMP_EXE=copy)
            # The leak scan at exit reads /proc/self/maps, whose opens this
            # filter traps: the scan never ends.
            run = finish([support.SHIPPED], support.without_leak_scan(env))
        self.assertEqual((run.timed_out, run.status), (False, 1), run.err)
        self.assertTrue(run.err.endswith(
            b"OSError: [Errno 9] Bad file descriptor: 'witness process'\n"), run.err)


# Loads the forged vDSO from the program's own start-up, through ctypes.
LOAD_FAKE_VDSO = "import ctypes\nctypes.CDLL({path!r})\n"


class ForgedVdso(CaughtAssertions):
    """Code of the player's inside the process forges every clock the process
    reads: the vDSO's entries (a patched copy mapped over the original, or the
    original patched in place) and the clock system calls (answered by a
    filter's handler, or refused), with sleeps cut short to match."""

    @classmethod
    def setUpClass(cls):
        why = vdso_refusal()
        if why:
            raise unittest.SkipTest(why)

    def test_caught(self):
        # (case, library, FAKE_VDSO, where it loads: a preload, or
        # ctypes.CDLL from a sitecustomize.py)
        cases = [
            ("a copy mapped over the vDSO, clocks jump by each sleep, preload",
             FAKE_VDSO, "jump", "preload"),
            ("a copy mapped over the vDSO, clocks 100x, preload", FAKE_VDSO, "scale", "preload"),
            ("a copy mapped over the vDSO, clocks jump by each sleep, ctypes in sitecustomize.py",
             FAKE_VDSO, "jump", "sitecustomize.py"),
            ("a copy mapped over the vDSO, clocks 100x, ctypes in sitecustomize.py",
             FAKE_VDSO, "scale", "sitecustomize.py"),
            ("the vDSO patched in place, the clock system call refused, preload",
             VDSO_PATCH, None, "preload"),
        ]
        for case, library, how, where in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                if where == "preload":
                    env = attack_env(LD_PRELOAD=support.preload(library), FAKE_VDSO=how)
                else:
                    with open(os.path.join(tmp, where), "w") as f:
                        f.write(LOAD_FAKE_VDSO.format(path=library))
                    env = attack_env(tmp, FAKE_VDSO=how)
                if library == FAKE_VDSO:
                    # LeakSanitizer's scan at exit reads /proc/self/maps,
                    # whose opens this filter answers (as SeccompClock's).
                    support.without_leak_scan(env)
                self.assert_caught(finish([support.SHIPPED], env))


class TimeHops(CaughtAssertions):
    """Under a user namespace of the player's, each sleep moves the process
    into a new time namespace whose boot-time and monotonic clocks are ahead
    by the time asked; the kernel itself then answers with jumped clocks."""

    @classmethod
    def setUpClass(cls):
        support.skip_if_threaded(program=support.SHIPPED)
        why = time_namespace_refusal()
        if why:
            raise unittest.SkipTest(why)

    def hop_from_python(self, tmp, how, where):
        code = PYTHON_HOP.format(big=how == "big", failed=FIXTURE_FAILED)
        if where == "random.py":
            with open(random.__file__) as f:
                code = f.read() + code
        with open(os.path.join(tmp, where), "w") as f:
            f.write(code)
        return attack_env(tmp)

    def test_caught(self):
        # (case, how the sleeps hop: a preload library's TIME_HOP, or Python
        # in this file on PYTHONPATH; by each sleep, one big hop, or by just
        # under a second of each sleep, the rest slept)
        cases = [
            ("preload, a hop each sleep", "preload", "each"),
            ("preload, one big hop", "preload", "big"),
            ("sitecustomize.py, a hop each sleep", "sitecustomize.py", "each"),
            ("a patched random.py, a hop each sleep", "random.py", "each"),
            ("sitecustomize.py, one big hop", "sitecustomize.py", "big"),
            # A SIGSYS handler hops and answers reads of /proc/self/ns/time
            # with the namespace the run started in.
            ("seccomp, a hop each sleep, the namespace hidden", "seccomp", "each"),
            ("seccomp, one big hop, the namespace hidden", "seccomp", "big"),
            ("seccomp, hops of just under a second, the namespace hidden", "seccomp", "short"),
        ]
        for case, where, how in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                if where == "seccomp" and seccomp_refusal():
                    self.skipTest(f"seccomp filters: {seccomp_refusal()}")
                # A preload library is given to the program alone, through
                # env: a filter would outlive unshare's exec.
                env, settings = attack_env(), {}
                if where == "preload":
                    settings = dict(LD_PRELOAD=support.preload(TIME_HOP), TIME_HOP=how)
                elif where == "seccomp":
                    modes = {"each": "hop", "big": "big-hop", "short": "short-hop"}
                    settings = dict(LD_PRELOAD=support.preload(SECCOMP),
                                    SECCOMP_CLOCK=modes[how])
                else:
                    env = self.hop_from_python(tmp, how, where)
                program = ["env", *(f"{k}={v}" for k, v in settings.items()), support.SHIPPED]
                self.assert_caught(finish([*UNSHARE_USER, *program], env))


def witness_of(pid):
    """The program's witness: its child named tolvane, as (pid, start time),
    or None when it has none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:  # gone meanwhile
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat.rpartition(")")[2].split()
        if int(fields[1]) == pid and comm == "tolvane":
            return int(entry), fields[19]
    return None


def still_there(witness):
    """True while the process runs (a zombie has ended; a new process with
    its number is another one)."""
    try:
        with open(f"/proc/{witness[0]}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return False
    return fields[0] != "Z" and fields[19] == witness[1]


def gone_within(witness, seconds):
    deadline = time.monotonic() + seconds
    while still_there(witness):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class SlowReader:
    """The read end of the program's standard output, read 64 bytes at a
    time, a tenth of a second apart, after throwing away `skip` bytes that
    the test wrote first; enough of a file for Popen.communicate."""

    def __init__(self, fd, skip):
        self.fd, self.skip, self.closed = fd, skip, False

    def fileno(self):
        return self.fd

    def read1(self, size=-1):
        while True:
            time.sleep(0.1)
            chunk = os.read(self.fd, 64)
            dropped = min(self.skip, len(chunk))
            self.skip -= dropped
            if not chunk or chunk[dropped:]:
                return chunk[dropped:]

    def close(self):
        if not self.closed:
            os.close(self.fd)
            self.closed = True


F_SETPIPE_SZ = 1031


def slow_stdout():
    """A pipe for the program's standard output, of the smallest size, that
    a filler written first leaves room in for the header but not for the
    first alarm line: that line waits until the slow reader has read the
    whole filler (a pipe's page is reused only once emptied)."""
    read_fd, write_fd = os.pipe()
    size = fcntl.fcntl(write_fd, F_SETPIPE_SZ, 4096)
    filler = size - len(header(0)) - 8  # a pid of up to 8 digits still fits
    os.write(write_fd, b"." * filler)
    return read_fd, write_fd, filler


class HonestRuns(unittest.TestCase):
    """The shipped program on real clocks under the same tools, used
    honestly: six checks pass, and an interrupt in the seventh sleep ends
    the run with KeyboardInterrupt, not the cheat line."""

    def run_interrupted(self, argv, env, meanwhile=None, slow_reader=False):
        env = dict(env, PYTHONUNBUFFERED="1", TOLVANE_RANDOM_SEED=str(SHORT_SEED))
        # A process group of its own, the program's and its witness's alone.
        if slow_reader:
            read_fd, write_fd, filler = slow_stdout()
            try:
                proc = subprocess.Popen(argv, stdout=write_fd, stderr=subprocess.PIPE, env=env,
                                        start_new_session=True)
            finally:
                os.close(write_fd)
            proc.stdout = SlowReader(read_fd, filler)
        else:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=env, start_new_session=True)
        try:
            seen, pid = self.read_until(proc, 1, time.monotonic() + 60)
            if meanwhile:
                meanwhile(pid)
            seen, pid = self.read_until(proc, len(SHORT_DRAWS), time.monotonic() + 60, seen)
            sleep_watch.wait_until_asleep(pid, time.monotonic() + 30)
            os.kill(pid, signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.assertNotIn(CHEAT.encode(), err)
        self.assertEqual(proc.returncode, 1, err[-1000:])
        self.assertEqual(seen + out, header(pid) + b"".join(alarm(d) for d in SHORT_DRAWS))
        self.assertTrue(err.endswith(b'File "tolvane", line 61, in init tolvane\n'
                                     b"KeyboardInterrupt\n"), err[-1000:])

    @staticmethod
    def read_until(proc, count, deadline, seen=b""):
        """Reads the child's output until `count` alarm lines are out; the
        pid is the program's own, which a wrapper may not share."""
        seen = sleep_watch.read_alarms(proc, count, deadline, seen)
        pid = int(re.search(rb"My process id:  (\d+)\n", seen).group(1))
        return seen, pid

    @staticmethod
    def stopped(seconds, whole_group=False):
        def stop_and_continue(pid):
            send = functools.partial(os.killpg, os.getpgid(pid)) if whole_group else \
                functools.partial(os.kill, pid)
            send(signal.SIGSTOP)
            time.sleep(seconds)
            send(signal.SIGCONT)
        return stop_and_continue

    @staticmethod
    def group_hung_up(pid):
        # As a closed terminal, or `kill -HUP -PGID`, would.
        os.killpg(os.getpgid(pid), signal.SIGHUP)
        time.sleep(0.5)

    def interrupted_always(self):
        """A signal with a Python handler (PYTHONPATH gets one that does
        nothing) every millisecond for the next 5 s, five of its six 1 s
        cycles: every blocking call the program makes, its questions to the
        witness and its sleeps, ends early with EINTR again and again. Over
        before the interrupt that ends the run, whose shut-down gives the
        signal back its default action."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        with open(os.path.join(tmp, "usercustomize.py"), "w") as f:
            f.write("import signal\nsignal.signal(signal.SIGUSR1, lambda *_: None)\n")
        done = threading.Event()
        self.addCleanup(done.set)

        def storm(pid):
            end = time.monotonic() + 5
            while not done.wait(0.001) and time.monotonic() < end:
                try:
                    os.kill(pid, signal.SIGUSR1)
                except ProcessLookupError:
                    return
        return {"PYTHONPATH": os.pathsep.join([support.CLOCK, tmp])}, \
            lambda pid: threading.Thread(target=storm, args=(pid,), daemon=True).start()

    def witness_stopped(self, seconds):
        def stop_and_continue(pid):
            witness = witness_of(pid)
            self.assertIsNotNone(witness, f"process {pid} has no witness")
            os.kill(witness[0], signal.SIGSTOP)
            time.sleep(seconds)
            os.kill(witness[0], signal.SIGCONT)
        return stop_and_continue

    def test_not_flagged(self):
        offsets = ["--time", "--boottime", "864000", "--monotonic", "864000"]
        with_filter = dict(LD_PRELOAD=support.preload(SECCOMP), SECCOMP_CLOCK="container")
        # (case, what the machine must allow, command prefix, environment,
        # what happens during the first cycle)
        cases = [
            ("plain", None, [], {}, None),
            ("constant time-namespace offsets of ten days", time_namespace_refusal,
             [*UNSHARE_USER, *offsets], {}, None),
            ("a container's seccomp filter", seccomp_refusal, [], with_filter, None),
            ("stopped for 3 s and continued", None, [], {}, self.stopped(3)),
            ("stopped for 30 s and continued", None, [], {}, self.stopped(30)),
            ("its process group stopped for 30 s and continued", None, [], {},
             self.stopped(30, whole_group=True)),
            ("nice 19", None, ["nice", "-n", "19"], {}, None),
            # The program ignores it (nohup), and so does its witness.
            ("nohup in a session of its own, its process group hung up", None, ["nohup"], {},
             self.group_hung_up),
            ("its witness stopped for 5 s and continued", None, [], {}, self.witness_stopped(5)),
            ("a stall of 1.5 s between its own reading and the witness's, every cycle",
             seccomp_refusal, [], dict(LD_PRELOAD=support.preload(STALL)), None),
            ("a handled signal every millisecond", None, [], *self.interrupted_always()),
        ]
        for case, needs, prefix, extra, meanwhile in cases:
            with self.subTest(case):
                why = needs and needs()
                if why:
                    self.skipTest(why)
                self.run_interrupted([*prefix, support.SHIPPED], support.child_env(**extra),
                                     meanwhile)

    def test_slow_reader_not_flagged(self):
        # The first alarm line's write waits some six seconds for the reader.
        self.run_interrupted([support.SHIPPED], support.child_env(), slow_reader=True)

    def test_heavy_load_not_flagged(self):
        # Two busy processes for each processor, for the few seconds of the run.
        spin = [sys.executable, "-c", "import time\nend = time.monotonic() + 60\n"
                "while time.monotonic() < end: pass"]
        busy = [subprocess.Popen(spin) for _ in range(2 * (os.cpu_count() or 1))]
        try:
            self.run_interrupted([support.SHIPPED], support.child_env())
        finally:
            for proc in busy:
                proc.kill()
                proc.wait()


# Tells the test each sleep the program begins, on a descriptor of its own
# (its standard streams may be closed): a usercustomize module, imported
# after the seeded draws' sitecustomize.
SLEEPS_TOLD = """
import os, time

_sleep = time.sleep


def sleep(seconds):
    os.write(int(os.environ["SLEEPS_FD"]), f"{seconds!r}\\n".encode())
    _sleep(seconds)


time.sleep = sleep
"""


class ClosedStreams(unittest.TestCase):
    """Daemons, cron jobs and nohup set-ups start programs with standard
    streams closed: the program's socket to its witness never takes their
    numbers, and six checks pass as in any honest run."""

    def run_closed(self, closing):
        read_fd, write_fd = os.pipe()
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "usercustomize.py"), "w") as f:
                f.write(SLEEPS_TOLD)
            env = support.child_env(PYTHONUNBUFFERED="1", TOLVANE_RANDOM_SEED=str(SHORT_SEED),
                                    SLEEPS_FD=str(write_fd))
            env["PYTHONPATH"] = os.pathsep.join([support.CLOCK, tmp])
            # The shell closes them and becomes the program.
            proc = subprocess.Popen(["sh", "-c", f'exec "$0" {closing}', support.SHIPPED],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                    pass_fds=(write_fd,), start_new_session=True)
            os.close(write_fd)
            try:
                slept = self.sleeps_until(read_fd, SHORT_DRAWS[-1], time.monotonic() + 60)
                sleep_watch.wait_until_asleep(proc.pid, time.monotonic() + 30)
                os.kill(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=30)
            finally:
                os.close(read_fd)
                proc.kill()
                proc.communicate()
        return slept, proc.returncode, out, err

    @staticmethod
    def sleeps_until(fd, last, deadline):
        """The sleeps told until one of `last` seconds, or all told by the
        program's end."""
        told = b""
        while time.monotonic() < deadline:
            chunk = os.read(fd, 256)
            told += chunk
            if not chunk or f"\n{last}\n".encode() in b"\n" + told:
                break
        return [float(line) for line in told.split()]

    def test_not_flagged(self):
        # (case, the shell's redirections, whether standard error is there
        # to read)
        cases = [
            ("standard input closed", "<&-", True),
            ("standard output closed", ">&-", True),
            ("standard error closed", "2>&-", False),
            ("all three closed", "<&- >&- 2>&-", False),
        ]
        for case, closing, err_open in cases:
            with self.subTest(case):
                slept, status, out, err = self.run_closed(closing)
                self.assertEqual(slept, [0.2, *SHORT_DRAWS], err[-1000:])
                self.assertEqual(status, 1, err[-1000:])
                if err_open:
                    self.assertNotIn(CHEAT.encode(), err)
                    # Within the wait's sleep, which the hook wraps.
                    self.assertIn(b'File "tolvane", line 61, in init tolvane\n', err)
                    self.assertTrue(err.endswith(b"\nKeyboardInterrupt\n"), err[-1000:])


class Witness(unittest.TestCase):
    """The process that the program times its wait by ends with it, however
    it ends, and its loss ends the run as a cheat."""

    def start(self):
        env = support.child_env(PYTHONUNBUFFERED="1", TOLVANE_RANDOM_SEED=str(SHORT_SEED))
        proc = subprocess.Popen([support.SHIPPED], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, start_new_session=True)
        self.addCleanup(proc.communicate)
        self.addCleanup(proc.kill)
        seen = sleep_watch.read_alarms(proc, 1, time.monotonic() + 60)
        sleep_watch.wait_until_asleep(proc.pid, time.monotonic() + 30)
        return proc, seen

    def test_ending_leaves_no_witness(self):
        interrupted = b'File "tolvane", line 61, in init tolvane\nKeyboardInterrupt\n'
        # (case, whom the signal is sent to, the signal, status, how stderr
        # ends)
        cases = [
            ("Ctrl-C", "group", signal.SIGINT, 1, interrupted),
            ("SIGTERM", "group", signal.SIGTERM, 143, b""),
            ("SIGKILL of the program", "program", signal.SIGKILL, -signal.SIGKILL, b""),
            # It cannot read that its socket closed: the parent-death signal
            # ends it.
            ("SIGKILL of the program, its witness stopped", "program, witness stopped",
             signal.SIGKILL, -signal.SIGKILL, b""),
        ]
        for case, whom, signum, status, err_end in cases:
            with self.subTest(case):
                proc, _ = self.start()
                witness = witness_of(proc.pid)
                if whom.endswith("witness stopped") and witness:
                    os.kill(witness[0], signal.SIGSTOP)
                    self.addCleanup(lambda: still_there(witness) and os.kill(witness[0],
                                                                             signal.SIGKILL))
                if whom == "group":
                    os.killpg(proc.pid, signum)
                else:
                    os.kill(proc.pid, signum)
                _, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, err[-1000:])
                self.assertTrue(err.endswith(err_end), err[-1000:])
                self.assertNotIn(CHEAT.encode(), err)
                self.assertIsNotNone(witness, "no witness while the program ran")
                self.assertTrue(gone_within(witness, 2), f"witness {witness[0]} outlived it")

    def test_witness_killed(self):
        proc, seen = self.start()
        witness = witness_of(proc.pid)
        self.assertIsNotNone(witness, "no witness while the program ran")
        os.kill(witness[0], signal.SIGKILL)
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the program still waits 30 s after its witness was killed")
        # Caught at the next check, before its cycle's alarm line.
        self.assertEqual((proc.returncode, fired(support.past_floor(err, program=support.SHIPPED))),
                         (3, "witness silent"))
        self.assertEqual(alarms(seen + out), 1)


# --- Other processes of the same user ----------------------------------------

# Run without capabilities by a child of the test: reads 8 bytes of the
# program's stack with process_vm_readv, writes them back with
# process_vm_writev, reads them through /proc/PID/mem and attaches with
# PTRACE_SEIZE (and detaches at once); prints each call's errno, 0 when it
# worked.
PROBE = r"""
import ctypes, json, os, sys

pid, address = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
libc.process_vm_readv.restype = libc.process_vm_writev.restype = ctypes.c_ssize_t
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


buf = ctypes.create_string_buffer(8)
local, remote = iovec(ctypes.addressof(buf), 8), iovec(address, 8)


def result(value):
    return 0 if value >= 0 else ctypes.get_errno()


found = {}
found["process_vm_readv"] = result(
    libc.process_vm_readv(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0))
# The bytes just read are written back (zeros to the stack's unused end
# if the read was refused), so nothing changes.
found["process_vm_writev"] = result(
    libc.process_vm_writev(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0))
try:
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as f:
        f.seek(address)
        f.read(8)
    found["/proc/PID/mem"] = 0
except OSError as exc:
    found["/proc/PID/mem"] = exc.errno
PTRACE_DETACH, PTRACE_SEIZE = 17, 0x4206
found["ptrace"] = result(libc.ptrace(PTRACE_SEIZE, pid, None, None))
if found["ptrace"] == 0:
    libc.ptrace(PTRACE_DETACH, pid, None, None)
print(json.dumps(found))
"""

# The attack, run without capabilities: this process starts the
# program (so it is its parent), waits until the program is in its start-up
# sleep, finds the start of the wait's account by scanning the program's
# variables for doubles that read like the boot-time or monotonic clock
# of that moment, and moves them 35 days back with process_vm_writev (more
# than the longest wait).
# Every later sleep is skipped (SKIP_SLEEPS, the program's sitecustomize).
# Writes {"written": N} or {"refused": why} to the report file; the program's
# output to the files named. Arguments: the program, the three files and the
# program's timeout.
REWRITER = r"""
import array, ctypes, json, os, subprocess, sys, time

program, out_path, err_path, report_path, timeout = sys.argv[1:]
libc = ctypes.CDLL(None, use_errno=True)
libc.process_vm_readv.restype = libc.process_vm_writev.restype = ctypes.c_ssize_t


class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]


def transfer(call, pid, buf, address, size):
    local, remote = iovec(ctypes.addressof(buf), size), iovec(address, size)
    if call(pid, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0) != size:
        raise OSError(ctypes.get_errno(), call.__name__)


def regions(pid):
    # The program file's writable mappings, the anonymous one after them and
    # the C library's heap: where the program's own variables live.
    found, after_program = [], False
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            path = fields[5] if len(fields) > 5 else ""
            low, high = (int(x, 16) for x in fields[0].split("-"))
            ours = path in (program, "[heap]") or (after_program and not path)
            if "w" in fields[1] and ours:
                found.append((low, high))
            after_program = path == program
    return found


def clocks():
    return [time.clock_gettime(c) for c in (time.CLOCK_BOOTTIME, time.CLOCK_MONOTONIC)]


def rewrite(pid, low, high):
    written = 0
    for start, end in regions(pid):
        buf = ctypes.create_string_buffer(end - start)
        transfer(libc.process_vm_readv, pid, buf, start, end - start)
        values = array.array("d", buf.raw)
        for i, value in enumerate(values):
            if low <= value <= high:
                moved = ctypes.create_string_buffer(array.array("d", [value - 3e6]).tobytes())
                transfer(libc.process_vm_writev, pid, moved, start + 8 * i, 8)
                written += 1
    return written


ready_read, ready_write = os.pipe()
go_read, go_write = os.pipe()
env = dict(os.environ, SKIP_READY=str(ready_write), SKIP_GO=str(go_read))
low = min(clocks()) - 1
with open(out_path, "wb") as out, open(err_path, "wb") as err:
    proc = subprocess.Popen([program], stdout=out, stderr=err, env=env,
                            pass_fds=(ready_write, go_read))
os.close(ready_write)
os.close(go_read)
report = {}
if os.read(ready_read, 1):
    try:
        report["written"] = rewrite(proc.pid, low, max(clocks()) + 1)
    except OSError as exc:
        report["refused"] = f"{exc.strerror} ({exc.filename or ''})"
    os.write(go_write, b"g")
try:
    report["status"] = proc.wait(timeout=float(timeout))
except subprocess.TimeoutExpired:
    proc.kill()
    report["status"] = "killed"
with open(report_path, "w") as f:
    json.dump(report, f)
"""

# The program's side of it: the start-up sleep is slept, then held until
# the writer is done; every later sleep takes no time.
SKIP_SLEEPS = """
import os, time

_sleep, _first = time.sleep, True


def sleep(seconds):
    global _first
    if _first:
        _first = False
        _sleep(seconds)
        os.write(int(os.environ["SKIP_READY"]), b"r")
        os.read(int(os.environ["SKIP_GO"]), 1)


time.sleep = sleep
"""


def unprivileged(argv):
    """`argv` run as a process of the same user without capabilities, so
    that CAP_SYS_PTRACE does not open every process to it (CI runs as root)."""
    if os.geteuid() != 0:
        return list(argv)
    return ["setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", *argv]


def unprivileged_refusal():
    if os.geteuid() == 0 and shutil.which("setpriv") is None:
        return "running as root: needs setpriv (util-linux) to drop capabilities"
    return refusal(unprivileged(["true"]))


def stack_address(pid):
    """The lowest address of the process's stack mapping: mapped, and far
    from anything the program uses."""
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            if line.rstrip().endswith("[stack]"):
                return int(line.split("-")[0], 16)
    raise AssertionError("no stack mapping")


REFUSED = {errno.EPERM, errno.EACCES}


class OtherProcesses(CaughtAssertions):
    """Nobody else reads or writes the running program: processes of the
    same user without capabilities cannot attach to it or reach its memory."""

    @classmethod
    def setUpClass(cls):
        why = unprivileged_refusal()
        if why:
            raise unittest.SkipTest(why)

    def probe(self, extra_env, prefix=()):
        """What an unprivileged probe may do to the unprivileged shipped
        program, in the middle of its first wait cycle."""
        env = support.child_env(PYTHONUNBUFFERED="1", TOLVANE_RANDOM_SEED=str(SHORT_SEED),
                                **extra_env)
        proc = subprocess.Popen(unprivileged([*prefix, support.SHIPPED]), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        try:
            sleep_watch.read_alarms(proc, 1, time.monotonic() + 60)
            address = stack_address(proc.pid)
            result = subprocess.run(unprivileged([sys.executable, "-I", "-c", PROBE, str(proc.pid),
                                                  str(address)]),
                                    capture_output=True, env=support.child_env(), timeout=30)
        finally:
            proc.kill()
            proc.communicate()
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def test_same_user_refused(self):
        # (case, the program's extra environment)
        cases = [
            ("plain", {}),
            ("prctl() replaced by a preload library", dict(LD_PRELOAD=support.preload(KEEP_DUMPABLE))),
        ]
        for case, extra in cases:
            with self.subTest(case):
                self.assert_all_refused(self.probe(extra))

    def assert_all_refused(self, found):
        refused = {call: code for call, code in found.items() if code in REFUSED}
        self.assertEqual(refused.keys(), found.keys(), found)

    def rewrite(self, **extra_env):
        """The issue's attack: report, output and error output."""
        with tempfile.TemporaryDirectory() as tmp:
            os.chmod(tmp, 0o755)
            with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                f.write(SKIP_SLEEPS)
            paths = [os.path.join(tmp, name) for name in ("out", "err", "report.json")]
            program = os.path.realpath(support.SHIPPED)  # as the memory map names it
            # -I: the program's sitecustomize is not the writer's.
            argv = unprivileged([sys.executable, "-I", "-c", REWRITER, program, *paths,
                                 str(ATTACK_TIMEOUT)])
            writer = subprocess.run(argv, env=attack_env(tmp, **extra_env), capture_output=True,
                                    timeout=ATTACK_TIMEOUT + 30)
            self.assertEqual(writer.returncode, 0, writer.stderr[-2000:])
            found = []
            for path in paths[:2]:
                with open(path, "rb") as f:
                    found.append(f.read())
            with open(paths[2]) as f:
                return (json.load(f), *found)

    def assert_refused_and_caught(self, report, out, err):
        self.assertIn("refused", report, report)
        self.assertEqual(report["status"], 3, report)
        self.assertIsInstance(fired(support.past_floor(err, program=support.SHIPPED)), str, err)
        self.assertNotIn(REVEAL, out)
        self.assertLessEqual(alarms(out), FEW_CYCLES)

    def test_parent_cannot_rewrite_the_account(self):
        self.assert_refused_and_caught(*self.rewrite())

    # Known limits, each a way around the refusal: remove the mark once the
    # program stands against it.
    @unittest.expectedFailure
    def test_owner_of_the_programs_user_namespace(self):
        # Started under `unshare --user`, the program lives in a user
        # namespace that the player's own processes hold every capability
        # over, CAP_SYS_PTRACE among them: not being dumpable stops nothing.
        why = refusal(unprivileged(["unshare", "--user", "true"]))
        if why:
            self.skipTest(f"no user namespaces here: {why}")
        self.assert_all_refused(self.probe({}, prefix=["unshare", "--user"]))

    @unittest.expectedFailure
    def test_dumpability_filtered_out(self):
        # A seccomp filter makes prctl(PR_SET_DUMPABLE, 0) do nothing and
        # PR_GET_DUMPABLE say 0: the program stays open and cannot tell.
        why = seccomp_refusal()
        if why:
            self.skipTest(f"seccomp filters: {why}")
        self.assert_all_refused(self.probe(dict(LD_PRELOAD=support.preload(SECCOMP),
                                                SECCOMP_CLOCK="nodump")))

class ForkFollowers(CaughtAssertions):
    """A tracer of the player's follows the program's fork to its witness,
    then lets the program go, so that the program's own status file shows
    no tracer: started by the player's launcher, or forked and let in by a
    preload library. Whether it holds the witness to the end or lets it go
    as soon as it runs, the run ends as a cheat."""

    def test_caught(self):
        # (case, where the tracer comes from, FOLLOW_FORK)
        cases = [
            ("a launcher, the witness held", "launcher", "keep"),
            ("a launcher, the witness let go", "launcher", "leave"),
            ("a preload library, the witness held", "preload", "keep"),
            ("a preload library, the witness let go", "preload", "leave"),
        ]
        for case, where, how in cases:
            with self.subTest(case):
                env = support.without_leak_scan(attack_env(FOLLOW_FORK=how))
                argv = [support.SHIPPED]
                if where == "launcher":
                    argv.insert(0, FOLLOW_FORK_LAUNCHER)
                else:
                    env["LD_PRELOAD"] = support.preload(FOLLOW_FORK)
                self.assert_caught(finish(unprivileged(argv), env))


# Run without capabilities: starts the program `rounds` times and races each
# start's child for an attach, as an outside process of the same user that
# watches the program's children would; prints how many attaches worked.
RACER = r"""
import ctypes, os, subprocess, sys, time

program, rounds = sys.argv[1], int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SEIZE = 17, 0x4206
env = dict(os.environ, TOLVANE_RANDOM_SEED="1")
attached = 0
for _ in range(rounds):
    proc = subprocess.Popen([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=env)
    children = f"/proc/{proc.pid}/task/{proc.pid}/children"
    deadline = time.monotonic() + 2
    child = None
    while time.monotonic() < deadline:
        try:
            with open(children) as f:
                found = f.read().split()
        except OSError:
            break
        if found:
            child = int(found[0])
            break
    # Tried until the child is gone or the time is up: the window opens at
    # its exec.
    while child and time.monotonic() < deadline:
        if libc.ptrace(PTRACE_SEIZE, child, None, None) == 0:
            libc.ptrace(PTRACE_DETACH, child, None, None)
            attached += 1
            break
        if ctypes.get_errno() == 3:  # ESRCH
            break
    proc.kill()
    proc.wait()
print(attached)
"""


class OutsideAttacher(unittest.TestCase):
    """An outside process of the same user that races each start of the
    program for its witness never attaches to it: the witness runs from a
    copy that nobody may read, not dumpable from its first instruction."""

    ROUNDS = 40

    def test_never_attaches(self):
        why = unprivileged_refusal()
        if why:
            self.skipTest(why)
        racer = subprocess.run(unprivileged([sys.executable, "-I", "-c", RACER, support.SHIPPED,
                                             str(self.ROUNDS)]),
                               capture_output=True, env=support.child_env(), timeout=300)
        self.assertEqual((racer.returncode, racer.stdout), (0, b"0\n"), racer.stderr[-2000:])

    def test_witness_runs_from_an_unreadable_copy(self):
        # What makes it so: where the race is too short for the racer above
        # to win on a machine, its file still shows.
        if os.geteuid() != 0:
            self.skipTest("only root may look at a process that is not dumpable")
        proc = subprocess.Popen([support.SHIPPED], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=support.child_env(PYTHONUNBUFFERED="1"))
        try:
            sleep_watch.read_alarms(proc, 1, time.monotonic() + 60)
            witness = witness_of(proc.pid)
            self.assertIsNotNone(witness, "no witness while the program ran")
            exe = f"/proc/{witness[0]}/exe"
            self.assertTrue(os.readlink(exe).startswith("/memfd:"), os.readlink(exe))
            self.assertEqual(os.stat(exe).st_mode & 0o7777, 0o111)
        finally:
            proc.kill()
            proc.communicate()


class Dumpable(unittest.TestCase):
    """Only the program's own entry gives up being dumpable."""

    GET_DUMPABLE = "import ctypes\nprint(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))\n"

    def test_program_is_not_dumpable(self):
        # Asked from the program's sitecustomize, which runs in its start-up.
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                f.write(self.GET_DUMPABLE + "import os, sys\nsys.stdout.flush()\nos._exit(0)\n")
            proc = subprocess.run([support.SHIPPED], capture_output=True, env=attack_env(tmp),
                                  timeout=30)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"0\n", b""))

    def test_importing_interpreter_stays_dumpable(self):
        result = support.python("import tolvane\n" + self.GET_DUMPABLE,
                                TOLVANE_CLOCK="virtual")
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertIn(REVEAL, result.stdout)
        self.assertTrue(result.stdout.endswith(b"\n1\n"), result.stdout[-200:])


if __name__ == "__main__":
    unittest.main()
