"""Cheat detection: honest runs pass, the usual shortcuts end the program."""
import contextlib
import io
import os
import random
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import types
import unittest

from harness import loaded, support
from harness.support import BANNER, CHEAT, CYCLES, SCAN_START, alarm, header, run
import sleep_watch

CHEAT_LINE = (CHEAT + "\n").encode()
STARTUP = f"{BANNER}\n{SCAN_START}\n".encode()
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


def run_with_hook(tmp, hook, **extra):
    """The shipped program on real clocks, with `hook` as its sitecustomize."""
    with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
        f.write(textwrap.dedent(hook))
    return run(env=support.child_env(PYTHONPATH=tmp, **extra), program=support.SHIPPED,
               timeout=QUICK)


class ShippedProgram(unittest.TestCase):
    """What ships, on real clocks: each shortcut ends in status 3, the cheat
    message and no reveal, within seconds."""

    def assert_caught(self, status, out, err, alarms, pid=None):
        self.assertEqual((status, err), (3, CHEAT_LINE), err[-2000:])
        self.assertNotIn(REVEAL, out)
        if alarms == 0:
            self.assertEqual(out, STARTUP)
        else:
            self.assertTrue(out.startswith(header(pid)), out[:400])
            self.assertEqual(out.count(b"\r"), alarms)
            self.assertFalse(out.endswith(b"\n"))

    def test_hooks(self):
        # (case, hook, alarm lines printed before the end: 0 for the start-up test)
        cases = [
            ("randint answers 0", RANDINT_ZERO, 1),
            ("every time clock 1000x, sleeps 1/1000 as long", CLOCKS_1000X, 0),
            ("check and on_cheat rebound, every sleep skipped", REBIND.format(keep=0), 0),
            # The start-up test passes; the wait runs through unchecked and
            # the audit before the reveal ends it.
            ("check and on_cheat rebound, every wait skipped", REBIND.format(keep=1), CYCLES),
        ]
        for case, hook, alarms in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                start = time.monotonic()
                pid, status, out, err = run_with_hook(tmp, hook)
                self.assert_caught(status, out, err, alarms, pid)
                self.assertLess(time.monotonic() - start, QUICK / 2)

    def test_test_virtual_clock(self):
        pid, status, out, err = run(program=support.SHIPPED, timeout=QUICK,
                                    TOLVANE_CLOCK="virtual")
        self.assert_caught(status, out, err, 0)

    @unittest.skipUnless(shutil.which("faketime"), "needs faketime")
    def test_faketime(self):
        env = support.child_env(PYTHONPATH="")
        proc = subprocess.run(["faketime", "-f", "+0 x1000", support.SHIPPED],
                              capture_output=True, env=env, timeout=QUICK)
        self.assert_caught(proc.returncode, proc.stdout, proc.stderr, 0)

    def test_stock_python_with_a_patched_sleep(self):
        result = support.python("import time\ntime.sleep = lambda s: None\nimport tolvane\n",
                                build=support.SHIPPED_BUILD, timeout=QUICK)
        self.assert_caught(result.returncode, result.stdout, result.stderr, 0)


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class Tracer(unittest.TestCase):
    def run_traced(self, program, preload=None, timeout=support.TIMEOUT, **extra):
        env = support.child_env(**extra)
        if "ASAN_OPTIONS" in env:  # LeakSanitizer cannot run under ptrace
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        if preload:
            env["LD_PRELOAD"] = ":".join(filter(None, [env.get("LD_PRELOAD"), preload]))
        return subprocess.run(["strace", "-f", "-o", "/dev/null", program],
                              capture_output=True, env=env, timeout=timeout)

    def test_caught_at_start_up(self):
        # A preload library that makes the C library's reads of the status
        # file say "no tracer" hides nothing: the file is read by our own
        # system calls.
        hide = os.path.join(support.BUILD, "hide_tracer.so")
        for case, preload in [("plain", None), ("tracer hidden from the C library", hide)]:
            with self.subTest(case):
                proc = self.run_traced(support.SHIPPED, preload=preload, timeout=QUICK)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                                 (3, STARTUP, CHEAT_LINE))

    def test_hidden_from_kernel32_caught_before_the_reveal(self):
        # kernel32 is rebound at the start-up sleep to say "no tracer"; the
        # wait runs through and the audit, which asks the system itself,
        # ends it.
        proc = self.run_traced(support.REHEARSAL, TOLVANE_CLOCK="virtual",
                               TOLVANE_SABOTAGE="kernel32:1")
        self.assertEqual((proc.returncode, proc.stderr), (3, CHEAT_LINE))
        self.assertEqual(proc.stdout.count(b"\r"), CYCLES)
        self.assertNotIn(REVEAL, proc.stdout)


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
            seen = b""
            deadline = time.monotonic() + 30
            while seen.count(b"\r") < 1 and time.monotonic() < deadline:
                seen += proc.stdout.read1(4096)
            if stop_for:
                proc.send_signal(signal.SIGSTOP)
                time.sleep(stop_for)
                proc.send_signal(signal.SIGCONT)
            while seen.count(b"\r") < 3 and time.monotonic() < deadline:
                seen += proc.stdout.read1(4096)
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


class Rehearsal(unittest.TestCase):
    """The rehearsal program under the virtual clock."""

    def test_honest_runs_complete(self):
        cases = [
            ("full run", {}),
            ("late sleeps, wall clock moving on", dict(TOLVANE_CLOCK="late")),
            ("wall clock set back two hours mid-run", dict(TOLVANE_CLOCK="wallback:5000")),
            ("wall clock set back during the start-up test", dict(TOLVANE_CLOCK="wallback:1")),
            ("every draw 10", dict(TOLVANE_DRAW="10")),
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
        # (case, environment, least and most alarm lines before the end)
        cases = [
            ("no-op sleep, real clocks", dict(TOLVANE_CLOCK="nosleep"), 0, 0),
            ("every draw 1", dict(TOLVANE_DRAW="1"), 100, 3000),
            ("every draw 0", dict(TOLVANE_DRAW="0"), 1, 1),
            ("every draw 11", dict(TOLVANE_DRAW="11"), 1, 1),
            # The wait itself is honest, but the genuine check never ran:
            # the audit before the reveal ends it.
            ("check and on_cheat disarmed", dict(TOLVANE_SABOTAGE="check:1"), CYCLES, CYCLES),
        ]
        for case, env, least, most in cases:
            with self.subTest(case):
                env.setdefault("TOLVANE_CLOCK", "virtual")
                pid, status, out, err = run(**env)
                self.assertEqual((status, err), (3, CHEAT_LINE))
                self.assertNotIn(REVEAL, out)
                if most == 0:
                    self.assertEqual(out, STARTUP)
                else:
                    self.assertTrue(out.startswith(header(pid)))
                    self.assertTrue(least <= out.count(b"\r") <= most, out.count(b"\r"))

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
        self.assertEqual((status, err), (3, CHEAT_LINE))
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

    def call_check(self, names):
        with loaded.virtual_time() as c, loaded.rebound(**names):
            c.sleep(10)
            try:
                self.tolvane.check()
            except BaseException as exc:
                return exc
        self.fail("no exception")

    def test_check_failure_lines(self):
        # (case, rebound globals, exception type, message, line in tolvane.check)
        cases = [
            ("time unbound", dict(time=None), NameError, "name 'time' is not defined", 40),
            ("no monotonic clock", dict(time=types.SimpleNamespace()), AttributeError, None, 40),
            ("kernel32 unbound", dict(kernel32=None), NameError,
             "name 'kernel32' is not defined", 41),
            ("r unbound", dict(r=None), NameError, "name 'r' is not defined", 42),
        ]
        for case, names, exc_type, message, line in cases:
            with self.subTest(case):
                raised = self.call_check(names)
                self.assertIsInstance(raised, exc_type)
                if message is not None:
                    self.assertEqual(str(raised), message)
                self.assertEqual(last_entry(raised), ("tolvane.check", line))

    def test_cheats_found_by_check(self):
        tracer = types.SimpleNamespace(IsDebuggerPresent=lambda: 1)
        # (case, rebound globals, line in tolvane.check). Rebinding on_cheat
        # changes nothing: check runs the reaction itself.
        cases = [
            ("tracer reported, on_cheat unbound", dict(kernel32=tracer, on_cheat=None), 41),
            ("tracer reported, on_cheat disarmed",
             dict(kernel32=tracer, on_cheat=lambda: None), 41),
            ("draw not a number", dict(r="x"), 42),
            ("draw a float", dict(r=5.0), 42),
            ("draw 0", dict(r=0), 42),
            ("draw 11", dict(r=11), 42),
            ("draw huge", dict(r=2**100), 42),
        ]
        for case, names, line in cases:
            with self.subTest(case):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    raised = self.call_check(names)
                self.assertIsInstance(raised, SystemExit)
                self.assertEqual(raised.code, 3)
                self.assertEqual(stderr.getvalue(), CHEAT + "\n")
                self.assertEqual(entries(raised)[-2:],
                                 [("tolvane.check", line), ("tolvane.on_cheat", 37)])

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
