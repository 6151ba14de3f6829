"""Cheat detection: honest runs pass, the usual shortcuts end the program."""
import contextlib
import io
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import types
import unittest
import unittest.mock

from harness import loaded, support
from harness.support import BANNER, CHEAT, CYCLES, SCAN_START, alarm, fired, header, run
import sleep_watch



STARTUP = f"{BANNER}\n{SCAN_START}\n".encode()
# A witness that died before its first word, at the start-up test.
NEVER_SERVED = (b"Traceback (most recent call last):\n"
                b'  File "tolvane", line 47, in init tolvane\n'
                b"RuntimeError: the witness process could not start\n")
SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
REVEAL = b"\r\n "  # the reveal's newline after the last alarm line
QUICK = 30  # seconds: every shortcut must be caught well within this

# Start-up hooks that a player would put on PYTHONPATH as sitecustomize.py.
RANDINT_ZERO = """
    import random
    random.randint = lambda a, b: 0
"""

CLOCKS_1000X = """
    import time
    _real = {name: getattr(time, name) for name in ("monotonic", "time", "perf_counter")}
    _start = {name: clock() for name, clock in _real.items()}

    def _fast(name):
        return lambda: _start[name] + (_real[name]() - _start[name]) * 1000

    for _name in _real:
        setattr(time, _name, _fast(_name))
    _sleep = time.sleep
    time.sleep = lambda seconds: _sleep(seconds / 1000)
"""

# At the first sleep, find the module's globals and disarm check and
# on_cheat; sleep only the first KEEP sleeps.
REBIND = """
    import gc, time
    KEEP = {keep}
    _sleep, _count = time.sleep, 0

    def _disarm():
        for obj in gc.get_objects():
            if isinstance(obj, dict) and "check" in obj and "on_cheat" in obj:
                obj["check"] = obj["on_cheat"] = lambda: None

    def _hooked(seconds):
        global _count
        _count += 1
        if _count == 1:
            _disarm()
        if _count <= KEEP:
            _sleep(seconds)

    time.sleep = _hooked
"""


# A user namespace of its own at start-up; then, in the first cycle's sleep,
# a new time namespace with the kernel's default offsets of zero: no clock
# moves, only the namespace is another. The hook ends the run itself (status
# 5) at the third cycle's sleep.
ZERO_HOP = """
    import ctypes, os, random, sys, time
    random.seed(1891)  # the first draws: 1, 1 and 10 s
    CLONE_NEWUSER, CLONE_NEWTIME = 0x10000000, 0x80
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        sys.stderr.write("no user namespace\\n")
        os._exit(4)
    _sleep, _count = time.sleep, 0

    def _hop(seconds):
        global _count
        _count += 1
        if _count == 2:
            fd = -1
            if libc.unshare(CLONE_NEWTIME) == 0:
                fd = os.open("/proc/self/ns/time_for_children", os.O_RDONLY)
            if fd < 0 or libc.setns(fd, CLONE_NEWTIME) != 0:
                sys.stderr.write("no time namespace\\n")
                os._exit(4)
        if _count == 4:
            sys.stdout.flush()
            os._exit(5)
        _sleep(seconds)

    time.sleep = _hop
"""


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name, tb.tb_lineno


def entries(exc):
    tb, found = exc.__traceback__, []
    while tb is not None:
        found.append((tb.tb_frame.f_code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return found


def refusal(err):
    """What a hook or fixture said as it gave up (its last line), without
    what the program said before it."""
    return err.decode(errors="replace").strip().splitlines()[-1]


def run_with_hook(tmp, hook, **extra):
    """The shipped program on real clocks, with `hook` as its sitecustomize."""
    with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
        f.write(textwrap.dedent(hook))
    return run(env=support.child_env(PYTHONPATH=tmp, **extra), program=support.SHIPPED,
               timeout=QUICK)


class ShippedProgram(unittest.TestCase):
    """What ships, on real clocks: each shortcut ends in status 3, the cheat
    message and no reveal, within seconds."""

    def assert_caught(self, status, out, err, alarms, rule, pid=None):
        err = support.past_floor(err, program=support.SHIPPED)
        rules = rule if isinstance(rule, tuple) else (rule,)
        self.assertEqual(status, 3, err[-2000:])
        self.assertIn(fired(err), rules, err[-2000:])
        self.assertNotIn(REVEAL, out)
        if alarms == 0:
            self.assertEqual(out, STARTUP)
        else:
            self.assertTrue(out.startswith(header(pid)), out[:400])
            self.assertEqual(out.count(b"\r"), alarms)
            self.assertFalse(out.endswith(b"\n"))

    def test_hooks(self):
        # (case, hook, alarm lines printed before the end: 0 for the start-up
        # test, the rule)
        short = "start-up sleep short"
        cases = [
            ("randint answers 0", RANDINT_ZERO, 1, "draw not ours"),
            ("every time clock 1000x, sleeps 1/1000 as long", CLOCKS_1000X, 0, short),
            ("check and on_cheat rebound, every sleep skipped", REBIND.format(keep=0), 0, short),
            # The start-up test passes; the wait runs through unchecked and
            # the audit before the reveal ends it: it settles the last draw,
            # which was never slept and owes more than a second unless it was
            # 1 s; then the checks that never ran.
            ("check and on_cheat rebound, every wait skipped", REBIND.format(keep=1), CYCLES,
             ("wait owes time", "cycles unchecked")),
        ]
        for case, hook, alarms, rule in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                start = time.monotonic()
                pid, status, out, err = run_with_hook(tmp, hook)
                self.assert_caught(status, out, err, alarms, rule, pid)
                self.assertLess(time.monotonic() - start, QUICK / 2)

    def test_another_time_namespace_with_the_same_clocks(self):
        # Moving gains nothing and costs nothing: the witness's clock is
        # where it was, and so are the program's own readings.
        support.skip_if_threaded(program=support.SHIPPED)
        with tempfile.TemporaryDirectory() as tmp:
            pid, status, out, err = run_with_hook(tmp, ZERO_HOP)
        if status == 4:
            self.skipTest(f"this system refuses it: {refusal(err)}")
        self.assertEqual((status, support.past_floor(err, program=support.SHIPPED)), (5, b""))
        self.assertEqual(out, header(pid) + alarm(1) * 2 + alarm(10))

    def test_own_clock_ahead_of_the_witness(self):
        # An hour ahead lies outside the bracket; 2**62 s is no time at all
        # (as nanoseconds it would overflow: the sanitized build checks).
        offset = os.path.join(support.BUILD, "clock_offset.so")
        if not os.path.exists(offset):
            self.skipTest("the fixture answers x86_64 system calls only")
        for seconds, rule in ((3600, "witness outside own readings"),
                              (2**62, "own clock no time")):
            with self.subTest(seconds=seconds):
                env = support.child_env(PYTHONPATH="", LD_PRELOAD=support.preload(offset),
                                        CLOCK_OFFSET_SECONDS=seconds)
                pid, status, out, err = run(env=env, program=support.SHIPPED, timeout=QUICK)
                if status == 4:
                    self.skipTest(f"this system refuses it: {refusal(err)}")
                if SANITIZED:
                    # The filter traps clock_gettime system calls, and the
                    # sanitizer's runtime makes one as it starts the witness,
                    # which has no handler: it dies before it serves. No reveal
                    # either: the run stops at its start-up test.
                    err = support.past_floor(err, env, support.SHIPPED)
                    self.assertEqual((status, err, out), (1, NEVER_SERVED, STARTUP))
                    continue
                self.assert_caught(status, out, err, 0, rule)

    def test_test_virtual_clock(self):
        pid, status, out, err = run(program=support.SHIPPED, timeout=QUICK,
                                    TOLVANE_CLOCK="virtual")
        self.assert_caught(status, out, err, 0, "start-up sleep short")

    @unittest.skipUnless(shutil.which("faketime"), "needs faketime")
    def test_faketime(self):
        env = support.child_env(PYTHONPATH="")
        proc = subprocess.run(["faketime", "-f", "+0 x1000", support.SHIPPED],
                              capture_output=True, env=env, timeout=QUICK)
        self.assert_caught(proc.returncode, proc.stdout, proc.stderr, 0, "start-up sleep short")

    def test_stock_python_with_a_patched_sleep(self):
        result = support.python("import time\ntime.sleep = lambda s: None\nimport tolvane\n",
                                build=support.SHIPPED_BUILD, timeout=QUICK)
        self.assert_caught(result.returncode, result.stdout, result.stderr, 0,
                           "start-up sleep short")


class WitnessStart(unittest.TestCase):
    """A witness that cannot be started never leads to a reveal, and is
    never taken for a cheat: the system's refusal, or a filter that kills it
    as it starts, is reported at the start-up test with status 1."""

    def test_refused(self):
        refuse = os.path.join(support.BUILD, "refuse_exec.so")
        if not os.path.exists(refuse):
            self.skipTest("the fixture filters x86_64 system calls only")

        def reported(error):
            return (b"Traceback (most recent call last):\n"
                    b'  File "tolvane", line 47, in init tolvane\n'
                    + f"{error}: 'witness process'\n".encode())

        # (case, REFUSE_EXEC, status, stderr)
        cases = [
            ("exec refused", "errno", 1,
             reported("PermissionError: [Errno 1] Operation not permitted")),
            ("exec trapped", "trap", 1, NEVER_SERVED),
            ("exec killed", "kill", 1, NEVER_SERVED),
            ("fork refused, as under a process limit", "fork", 1,
             reported("BlockingIOError: [Errno 11] Resource temporarily unavailable")),
        ]
        for case, how, status, err in cases:
            with self.subTest(case):
                env = support.without_leak_scan(support.child_env(
                    PYTHONPATH="", LD_PRELOAD=support.preload(refuse), REFUSE_EXEC=how))
                proc = subprocess.run([support.SHIPPED], capture_output=True, env=env,
                                      timeout=QUICK)
                self.assertEqual((proc.returncode,
                                  support.past_floor(proc.stderr, env, support.SHIPPED)),
                                 (status, err))
                self.assertEqual(proc.stdout, STARTUP)


    def test_started_as_the_witness_by_hand(self):
        # Its name and an empty environment make a witness only for the
        # program that started it: by hand, a silent end. With any
        # environment at all, the name is a program name like any other,
        # and the program runs (here to its first draw, which a hook spoils).
        def started(env):
            return subprocess.run(["tolvane (witness)"], executable=support.SHIPPED,
                                  capture_output=True, env=env, timeout=QUICK)

        alone = started({})
        self.assertEqual((alone.returncode, alone.stdout, alone.stderr), (1, b"", b""))
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                f.write(textwrap.dedent(RANDINT_ZERO))
            named = started(support.child_env(PYTHONPATH=tmp))
        self.assertEqual((named.returncode, fired(support.past_floor(named.stderr,
                                                                     program=support.SHIPPED))),
                         (3, "draw not ours"))
        self.assertTrue(named.stdout.startswith(STARTUP), named.stdout[:200])

    # Gives the witness its socket on descriptor 3 and becomes it, or forks
    # a child that does. Arguments: the socket's descriptor, the program,
    # "self" or "child".
    BY_HAND = """
import os, sys
os.dup2(int(sys.argv[1]), 3)
pid = os.fork() if sys.argv[3] == "child" else 0
if pid == 0:
    os.execve(sys.argv[2], ["tolvane (witness)"], {})
os.close(3)
os.close(int(sys.argv[1]))
os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) & 0xFF)
"""

    def test_serves_only_the_maker_of_its_socket(self):
        # Its first word goes to its parent when the parent made the socket;
        # anyone else's socket it leaves at once without a word.
        # (case, who becomes the witness, its first message)
        cases = [
            ("started by the socket's maker", "self", 24),
            ("started by another process", "child", 0),
        ]
        for case, who, size in cases:
            with self.subTest(case):
                ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                with ours:
                    with theirs:
                        proc = subprocess.Popen(
                            [sys.executable, "-I", "-c", self.BY_HAND, str(theirs.fileno()),
                             support.SHIPPED, who], pass_fds=(theirs.fileno(),))
                    ours.settimeout(QUICK)
                    try:
                        self.assertEqual(len(ours.recv(64)), size)
                    finally:
                        ours.close()
                        proc.wait(timeout=QUICK)


# The system's dynamic loader, as the program file names it.
LOADER = "/lib64/ld-linux-x86-64.so.2"


class ThroughTheLoader(unittest.TestCase):
    """Started by the dynamic loader (the way around a noexec mount), the
    program's own file is not what the system ran: the shipped program says
    so in one line and stops, before its banner; it is no cheat. The
    rehearsal program starts no witness and runs."""

    def test_loader(self):
        if not os.path.exists(LOADER):
            self.skipTest(f"no {LOADER} here")
        shipped = subprocess.run([LOADER, support.SHIPPED], capture_output=True,
                                 env=support.child_env(PYTHONPATH=""), timeout=QUICK)
        self.assertEqual((shipped.returncode, shipped.stdout, shipped.stderr),
                         (1, b"", b"tolvane: cannot run through the dynamic loader: start the "
                                  b"program file itself\n"))
        support.needs_reveal()
        rehearsal = subprocess.run([LOADER, support.REHEARSAL], capture_output=True,
                                   env=support.child_env(TOLVANE_CLOCK="virtual"),
                                   timeout=support.RUN_TIMEOUT)
        self.assertEqual((rehearsal.returncode, rehearsal.stderr), (0, b""))
        self.assertIn(REVEAL, rehearsal.stdout)


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class Tracer(unittest.TestCase):
    def run_traced(self, program, preload=None, timeout=support.TIMEOUT, strace=(), **extra):
        """`program` under strace, which stays attached from the start;
        `strace` holds more of its options."""
        env = support.without_leak_scan(support.child_env(**extra))
        if preload:
            env["LD_PRELOAD"] = support.preload(preload)
        return subprocess.run(["strace", "-f", "-o", "/dev/null", *strace, program],
                              capture_output=True, env=env, timeout=timeout)

    def test_a_probe_the_system_refuses_is_reported(self):
        # The status file that cannot be read stops the run with the
        # system's error, at the start-up test's first reading (whether a
        # tracer held the program as its witness was to start): never read
        # as "no tracer".
        cases = [
            ("status file", "openat", "/proc/self/status", 47),
        ]
        for case, call, path, line in cases:
            with self.subTest(case):
                proc = self.run_traced(support.SHIPPED, timeout=QUICK,
                                       strace=["-e", f"inject={call}:error=EACCES", "-P", path])
                # strace notes how it resolved the path; the program's own
                # lines follow.
                err = b"".join(text for text in proc.stderr.splitlines(keepends=True)
                               if not text.startswith(b"strace: "))
                err = support.past_floor(err, program=support.SHIPPED)
                self.assertEqual((proc.returncode, proc.stdout, err),
                                 (1, STARTUP, b"Traceback (most recent call last):\n"
                                  + f'  File "tolvane", line {line}, in init tolvane\n'
                                    f"PermissionError: [Errno 13] Permission denied: "
                                    f"'{path}'\n".encode()))

    def test_caught_at_start_up(self):
        # A preload library that makes the C library's reads of the status
        # file say "no tracer" hides nothing: the file is read by our own
        # system calls. Nor does a kernel32 rebound to say no during the
        # start-up test's sleep, or the status file that the module keeps
        # open replaced by one that says no: our own probe asks the system
        # at every check, of the file it opened.
        hide = os.path.join(support.BUILD, "hide_tracer.so")
        rehearsal = dict(program=support.REHEARSAL, TOLVANE_CLOCK="virtual")
        # What ships starts no witness under a tracer: the start-up test's
        # first reading, judged first, says so.
        cases = [
            ("plain", dict(program=support.SHIPPED), "witness traced"),
            ("tracer hidden from the C library", dict(program=support.SHIPPED, preload=hide),
             "witness traced"),
            ("kernel32 rebound", dict(rehearsal, TOLVANE_SABOTAGE="kernel32:1"),
             "tracer attached"),
            ("status file closed and replaced", dict(rehearsal, TOLVANE_SABOTAGE="status:1"),
             "tracer attached"),
        ]
        for case, how, rule in cases:
            with self.subTest(case):
                proc = self.run_traced(timeout=QUICK, **how)
                err = support.past_floor(proc.stderr, program=how["program"])
                self.assertEqual((proc.returncode, proc.stdout, fired(err)), (3, STARTUP, rule))

    def test_tracer_attached_after_the_last_check(self):
        # Between the last check and the reveal only the audit's own probe
        # stands: the process asks its parent to trace it in the last sleep.
        env = support.without_leak_scan(support.child_env(
            TOLVANE_CLOCK="virtual", TOLVANE_SABOTAGE=f"traceme:{CYCLES + 1}"))
        pid, status, out, err = run(env=env)
        self.assertEqual((status, fired(support.past_floor(err, env))), (3, "tracer attached"))
        self.assertEqual(out.count(b"\r"), CYCLES)
        self.assertNotIn(REVEAL, out)


class RealClocks(unittest.TestCase):
    def run_three_cycles(self, stop_for):
        """The shipped program, seeded so that its first three draws are 1, 1
        and 10 s; stopped for `stop_for` seconds during the first, interrupted
        early in the third."""
        proc = subprocess.Popen([support.SHIPPED], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=support.child_env(PYTHONUNBUFFERED="1",
                                                      TOLVANE_RANDOM_SEED="1891"))
        try:
            deadline = time.monotonic() + 30
            seen = sleep_watch.read_alarms(proc, 1, deadline)
            if stop_for:
                proc.send_signal(signal.SIGSTOP)
                time.sleep(stop_for)
                proc.send_signal(signal.SIGCONT)
            seen = sleep_watch.read_alarms(proc, 3, deadline, seen)
            # The third alarm line is out; once blocked, it is in that sleep.
            sleep_watch.wait_until_asleep(proc.pid, deadline)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(seen + out, header(proc.pid) + alarm(1) * 2 + alarm(10))
        self.assertEqual(proc.returncode, 1)
        self.assertNotIn(CHEAT.encode(), err)
        self.assertTrue(err.endswith(b'File "tolvane", line 61, in init tolvane\n'
                                     b"KeyboardInterrupt\n"), err)

    def test_short_real_run_then_interrupt(self):
        self.run_three_cycles(stop_for=0)

    def test_stopped_and_continued_is_not_a_cheat(self):
        self.run_three_cycles(stop_for=3)


# Sleep 1 is the start-up test's; the sleep of cycle k is sleep k + 2, and
# the check of cycle k + 1 settles it before that cycle's alarm line: a cheat
# in sleep n is caught with n - 1 alarm lines out.
def caught_after(sleep):
    return sleep - 1


class Rehearsal(unittest.TestCase):
    """The rehearsal program under the virtual clock. TOLVANE_SKEW places a
    clock's reading just inside or just outside each rule's bound."""

    def test_honest_runs_complete(self):
        cases = [
            ("full run", {}),
            ("late sleeps", dict(TOLVANE_CLOCK="late")),
            ("every draw 10", dict(TOLVANE_DRAW="10")),
            # Each just inside its bound.
            ("start-up sleep 0.039 s short", dict(TOLVANE_SKEW="1:-0.039")),
            ("a sleep 0.999 s short", dict(TOLVANE_SKEW="5000:-0.999")),
            ("two sleeps 0.4995 s short", dict(TOLVANE_SKEW="5000:-0.4995,90000:-0.4995")),
            # A late sleep pays a grace's worth (1 ms) of the debt before it.
            ("0.9995 s owed, a late sleep, then 0.0012 s more",
             dict(TOLVANE_SKEW="5000:-0.9995,5001:0.5,5002:-0.0012")),
        ]
        for case, env in cases:
            with self.subTest(case):
                env.setdefault("TOLVANE_CLOCK", "virtual")
                pid, status, out, err = run(**env)
                self.assertEqual((status, err), (0, b""))
                self.assertTrue(out.startswith(header(pid)))
                self.assertEqual(out.count(b"\r"), CYCLES)
                self.assertIn(REVEAL, out)

    def test_cheats_end_the_run(self):
        owes = "wait owes time"
        # (case, environment, least and most alarm lines before the end, rule)
        cases = [
            ("no-op sleep, real clocks", dict(TOLVANE_CLOCK="nosleep"), 0, 0,
             "start-up sleep short"),
            ("every draw 1", dict(TOLVANE_DRAW="1"), 100, 3000, "draws too small"),
            ("every draw 0", dict(TOLVANE_DRAW="0"), 1, 1, "draw not ours"),
            ("every draw 11", dict(TOLVANE_DRAW="11"), 1, 1, "draw not ours"),
            # The wait itself is honest, but the genuine check never ran:
            # the audit before the reveal ends it.
            ("check and on_cheat disarmed", dict(TOLVANE_SABOTAGE="check:1"), CYCLES, CYCLES,
             "cycles unchecked"),
            # Days of a jump pay for no later cycle.
            ("a jump of ten days, then sleeps that take no time",
             dict(TOLVANE_CLOCK="jump:1000", TOLVANE_DRAW="10"),
             caught_after(1001), caught_after(1001), owes),
            # Each just outside its bound.
            ("start-up sleep 0.041 s short", dict(TOLVANE_SKEW="1:-0.041"), 0, 0,
             "start-up sleep short"),
            ("a sleep 1.001 s short", dict(TOLVANE_SKEW="5000:-1.001", TOLVANE_DRAW="10"),
             caught_after(5000), caught_after(5000), owes),
            ("two sleeps 0.5005 s short",
             dict(TOLVANE_SKEW="5000:-0.5005,90000:-0.5005", TOLVANE_DRAW="10"),
             caught_after(90000), caught_after(90000), owes),
            ("0.9995 s owed, a late sleep, then 0.0018 s more",
             dict(TOLVANE_SKEW="5000:-0.9995,5001:0.5,5002:-0.0018", TOLVANE_DRAW="10"),
             caught_after(5002), caught_after(5002), owes),
            # Nor does a suspend of ten hours pay it.
            ("0.9995 s owed, a suspend, then 0.0018 s more",
             dict(TOLVANE_SKEW="5000:-0.9995,5001:36000,5002:-0.0018", TOLVANE_DRAW="10"),
             caught_after(5002), caught_after(5002), owes),
            # Three thousand sleeps each 2 s late bank nothing for one that
            # is 1.5 s short.
            ("late sleeps, then one 1.5 s short",
             dict(TOLVANE_SKEW="2-3001:2,3002:-1.5", TOLVANE_DRAW="10"),
             caught_after(3002), caught_after(3002), owes),
            # The audit settles the last cycle.
            ("the last sleep 1.5 s short",
             dict(TOLVANE_SKEW=f"{CYCLES + 1}:-1.5", TOLVANE_DRAW="10"), CYCLES, CYCLES, owes),
        ]
        for case, env, least, most, rule in cases:
            with self.subTest(case):
                env.setdefault("TOLVANE_CLOCK", "virtual")
                pid, status, out, err = run(**env)
                err = support.past_floor(err, program=support.REHEARSAL)
                self.assertEqual((status, fired(err)), (3, rule))
                self.assertNotIn(REVEAL, out)
                if most == 0:
                    self.assertEqual(out, STARTUP)
                else:
                    self.assertTrue(out.startswith(header(pid)))
                    self.assertTrue(least <= out.count(b"\r") <= most, out.count(b"\r"))

    def test_clock_that_is_no_number(self):
        # A reading that is not a finite number passes every comparison the
        # rules make: it is taken for tampering at once.
        for value in ("nan", "inf", "-inf"):
            with self.subTest(value), tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                    f.write(f"import time\ntime.monotonic = lambda: float({value!r})\n"
                            "time.sleep = lambda seconds: None\n")
                pid, status, out, err = run(program=support.REHEARSAL, PYTHONPATH=tmp,
                                            timeout=QUICK)
                err = support.past_floor(err, program=support.REHEARSAL)
                self.assertEqual((status, out, fired(err)), (3, STARTUP, "own clock no time"))

    def test_audit_failure_reports_its_line(self):
        # The draw unbound during the last sleep: the audit cannot read it.
        pid, status, out, err = run(TOLVANE_CLOCK="virtual", TOLVANE_SABOTAGE=f"r:{CYCLES + 1}")
        self.assertEqual(status, 1)
        self.assertEqual(out.count(b"\r"), CYCLES)
        self.assertNotIn(REVEAL, out)
        self.assertTrue(err.endswith(b'File "tolvane", line 63, in init tolvane\n'
                                     b"NameError: name 'r' is not defined\n"), err[-400:])

    def test_cut_short_sleep_is_caught_at_the_next_check(self):
        seed = 11
        rng = random.Random(seed)
        draws = [rng.randint(1, 10) for _ in range(200)]
        # The first cycle from 40 on whose sleep, cut in half, comes more
        # than a second short; sleep 1 is the start-up test's, so cycle k
        # ends with sleep k + 2.
        cycle = next(k for k in range(40, 200) if draws[k] >= 4)
        pid, status, out, err = run(TOLVANE_CLOCK=f"short:{cycle + 2}",
                                    TOLVANE_RANDOM_SEED=str(seed))
        self.assertEqual((status, fired(support.past_floor(err, program=support.REHEARSAL))),
                         (3, "wait owes time"))
        self.assertEqual(out, header(pid) + b"".join(alarm(d) for d in draws[:cycle + 1]))


class Functions(unittest.TestCase):
    """The stand-in system libraries, check and on_cheat, in this interpreter."""

    @classmethod
    def setUpClass(cls):
        cls.tolvane = loaded.load()

    def test_libraries(self):
        t = self.tolvane
        self.assertEqual(t.kernel32.IsDebuggerPresent(), 0)
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            self.assertEqual(t.user32.MessageBoxW(None, "Wake up!", "tolvane", 0), 1)
        self.assertEqual(stderr.getvalue(), "Wake up!\n")
        with self.assertRaises(TypeError):
            t.user32.MessageBoxW(None, 3, "tolvane", 0)

    def call_check(self, names, modules={}):
        with loaded.virtual_time() as c, loaded.rebound(**names), \
                unittest.mock.patch.dict(sys.modules, modules):
            c.sleep(10)
            try:
                self.tolvane.check()
            except BaseException as exc:
                return exc
        self.fail("no exception")

    def test_check_failure_lines(self):
        # (case, rebound globals, modules, exception type, message, line in
        # tolvane.check). The rehearsal's clock is the time module's own.
        cases = [
            ("no monotonic clock", {}, dict(time=types.SimpleNamespace()), AttributeError, None,
             40),
            ("kernel32 unbound", dict(kernel32=None), {}, NameError,
             "name 'kernel32' is not defined", 41),
            ("r unbound", dict(r=None), {}, NameError, "name 'r' is not defined", 42),
        ]
        for case, names, modules, exc_type, message, line in cases:
            with self.subTest(case):
                raised = self.call_check(names, modules)
                self.assertIsInstance(raised, exc_type)
                if message is not None:
                    self.assertEqual(str(raised), message)
                self.assertEqual(last_entry(raised), ("tolvane.check", line))

    def test_cheats_found_by_check(self):
        tracer = types.SimpleNamespace(IsDebuggerPresent=lambda: 1)
        # (case, rebound globals, the rule). Rebinding on_cheat changes
        # nothing: check runs the reaction itself, after the guard's verdict.
        cases = [
            ("tracer reported, on_cheat unbound", dict(kernel32=tracer, on_cheat=None),
             "tracer attached"),
            ("tracer reported, on_cheat disarmed",
             dict(kernel32=tracer, on_cheat=lambda: None), "tracer attached"),
            ("draw not a number", dict(r="x"), "draw not ours"),
            ("draw a float", dict(r=5.0), "draw not ours"),
            ("draw 0", dict(r=0), "draw not ours"),
            ("draw 11", dict(r=11), "draw not ours"),
            ("draw huge", dict(r=2**100), "draw not ours"),
        ]
        for case, names, rule in cases:
            with self.subTest(case):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    raised = self.call_check(names)
                self.assertIsInstance(raised, SystemExit)
                self.assertEqual(raised.code, 3)
                self.assertEqual(fired(stderr.getvalue().encode()), rule)
                self.assertEqual(entries(raised)[-2:],
                                 [("tolvane.check", 43), ("tolvane.on_cheat", 37)])

    def test_kept_status_file_closed_or_replaced(self):
        # The stand-in keeps /proc/self/status open; code in the process may
        # close that number, and another file may take it.
        probe = self.tolvane.kernel32.IsDebuggerPresent

        def status_fd():
            probe()
            status = f"/proc/{os.getpid()}/status"
            found = []
            for name in os.listdir("/proc/self/fd"):
                with contextlib.suppress(OSError):
                    if os.readlink(f"/proc/self/fd/{name}") == status:
                        found.append(int(name))
            self.assertEqual(len(found), 1, found)
            return found[0]

        def another_file(fd):
            fake = os.memfd_create("status")
            os.write(fake, b"Name:\ttolvane\nTracerPid:\t4321\n")
            os.dup2(fake, fd)
            os.close(fake)

        for case, fault in [("closed", os.close), ("another file on its number", another_file)]:
            with self.subTest(case):
                fd = status_fd()
                fault(fd)
                try:
                    self.assertEqual(probe(), 0)
                finally:
                    if case != "closed":
                        os.close(fd)
                status_fd()  # exactly one status file open again: ours

    def test_tracer_found_whatever_kernel32_says(self):
        # A forked child asks to be traced by its parent, rebinds kernel32 to
        # say no, and runs check: our own probe finds the tracer, also when
        # the rebound function asks the genuine stand-in first.
        support.needs_reveal()  # the child loads the module: the whole run
        cases = [
            ("says no", "lambda: 0"),
            ("asks the stand-in, says no", "lambda: genuine.IsDebuggerPresent() and 0"),
        ]
        for case, liar in cases:
            with self.subTest(case):
                result = support.python(textwrap.dedent(f"""
                    import ctypes, os, sys, types
                    from harness import loaded
                    tolvane = loaded.load()
                    genuine = tolvane.kernel32
                    libc = ctypes.CDLL(None, use_errno=True)
                    pid = os.fork()
                    if pid == 0:
                        if libc.ptrace(0, 0, None, None) != 0:  # PTRACE_TRACEME
                            os._exit(7)
                        tolvane.kernel32 = types.SimpleNamespace(IsDebuggerPresent={liar})
                        with loaded.virtual_time() as clock:
                            clock.sleep(10)
                            try:
                                tolvane.check()
                            except SystemExit as exc:
                                sys.stderr.flush()
                                os._exit(exc.code)
                        os._exit(0)
                    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
                """), timeout=QUICK)
                if result.stdout == b"7\n":
                    self.skipTest("this system refuses ptrace")
                self.assertEqual((result.returncode, result.stdout, fired(result.stderr)),
                                 (0, b"3\n", "tracer attached"))

    def test_on_cheat(self):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            try:
                self.tolvane.on_cheat()
            except SystemExit as exc:
                raised = exc
        self.assertEqual(raised.code, 3)
        self.assertEqual(stderr.getvalue(), CHEAT + "\n")
        self.assertEqual(last_entry(raised), ("tolvane.on_cheat", 37))


if __name__ == "__main__":
    unittest.main()
