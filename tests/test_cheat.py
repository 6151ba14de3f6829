"""Cheat detection: honest runs pass, the usual shortcuts end the program."""
import contextlib
import io
import shutil
import signal
import subprocess
import time
import types
import unittest

import loaded
import support
from support import BANNER, CHEAT, SCAN_START, alarm, header, run

CHEAT_LINE = (CHEAT + "\n").encode()
STARTUP = f"{BANNER}\n{SCAN_START}\n".encode()
REVEAL = b"\r\n "  # the reveal's newline after the last alarm line


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name, tb.tb_lineno


class Shortcuts(unittest.TestCase):
    def test_cheats_end_the_run(self):
        # (case, environment, what stdout holds when the program stops)
        cases = [
            ("no-op sleep, real clocks", dict(TOLVANE_CLOCK="nosleep"), "startup"),
            ("monotonic clock jumps during the start-up test", dict(TOLVANE_CLOCK="jump:1"),
             "startup"),
            ("monotonic clock sped up", dict(TOLVANE_CLOCK="ahead"), "cycles"),
            ("one cycle's sleep cut short", dict(TOLVANE_CLOCK="short:50"), "cycles"),
        ]
        for case, env, stage in cases:
            with self.subTest(case):
                pid, status, out, err = run(timeout=60, **env)
                self.assertEqual((status, err), (3, CHEAT_LINE))
                self.assertNotIn(REVEAL, out)
                if stage == "startup":
                    self.assertEqual(out, STARTUP)
                else:
                    self.assertTrue(out.startswith(header(pid)))
                    self.assertGreater(out.count(b"\r"), 0)
                    self.assertLess(out.count(b"\r"), 60)

    def test_cut_short_sleep_is_caught_at_the_next_check(self):
        # Sleep 50 ends cycle 49; the check of cycle 50 sees it.
        pid, status, out, err = run(TOLVANE_CLOCK="short:50")
        self.assertEqual(status, 3)
        self.assertEqual(out.count(b"\r"), 49)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_under_a_tracer(self):
        env = support.child_env()
        if "ASAN_OPTIONS" in env:  # LeakSanitizer cannot run under ptrace
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        proc = subprocess.run(["strace", "-f", "-o", "/dev/null", support.PROGRAM],
                              capture_output=True, env=env, timeout=support.TIMEOUT)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (3, STARTUP, CHEAT_LINE))


class HonestRuns(unittest.TestCase):
    def test_late_sleeps_and_a_wall_clock_moving_on(self):
        pid, status, out, err = run(TOLVANE_CLOCK="late")
        self.assertEqual((status, err), (0, b""))
        self.assertIn(REVEAL, out)

    def test_short_real_run_then_interrupt(self):
        # Seeded so that the first three draws are 1, 1 and 10 seconds: the
        # interrupt comes early in the third cycle's sleep.
        proc = subprocess.Popen([support.PROGRAM], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=support.child_env(PYTHONUNBUFFERED="1",
                                                      TOLVANE_RANDOM_SEED="1891"))
        try:
            seen = b""
            deadline = time.monotonic() + 30
            while seen.count(b"\r") < 3 and time.monotonic() < deadline:
                seen += proc.stdout.read1(4096)
            # The third alarm line is out; once blocked, it is in that sleep.
            support.wait_until_blocked(proc.pid, deadline)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
        self.assertEqual(seen + out, header(proc.pid) + alarm(1) * 2 + alarm(10))
        self.assertEqual(proc.returncode, 1)
        self.assertNotIn(CHEAT.encode(), err)
        self.assertTrue(err.endswith(b'File "tolvane", line 61, in init tolvane\n'
                                     b"KeyboardInterrupt\n"), err)


class Functions(unittest.TestCase):
    """The stand-in system libraries and on_cheat, in this interpreter."""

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

    def test_check_failure_lines(self):
        clock = loaded.virtual_time
        no_wall = types.SimpleNamespace(monotonic=lambda: loaded.CLOCK.mono)
        tracer = types.SimpleNamespace(IsDebuggerPresent=lambda: 1)
        # (case, rebound globals, exception type, message, line in tolvane.check)
        cases = [
            ("time unbound", dict(time=None), NameError, "name 'time' is not defined", 40),
            ("no monotonic clock", dict(time=types.SimpleNamespace()), AttributeError, None, 40),
            ("kernel32 unbound", dict(kernel32=None), NameError,
             "name 'kernel32' is not defined", 41),
            ("cheat without on_cheat", dict(kernel32=tracer, on_cheat=None), NameError,
             "name 'on_cheat' is not defined", 41),
            ("draw not a number", dict(r="x"), TypeError, "must be real number, not str", 42),
            ("no wall clock", dict(time=no_wall), AttributeError, None, 43),
        ]
        for case, names, exc_type, message, line in cases:
            with self.subTest(case), clock() as c, loaded.rebound(**names):
                c.sleep(10)
                try:
                    self.tolvane.check()
                except exc_type as exc:
                    raised = exc
                else:
                    self.fail("no exception")
                if message is not None:
                    self.assertEqual(str(raised), message)
                self.assertEqual(last_entry(raised), ("tolvane.check", line))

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
