"""Memory and API-use checks: valgrind, development mode, reference counts."""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import loaded, support
from harness.support import header, run

SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
# For a child under valgrind: each takes 10 to 15 s on an idle machine.
VALGRIND_TIMEOUT = 120


@unittest.skipIf(SANITIZED, "valgrind does not run sanitized programs")
@unittest.skipUnless(shutil.which("valgrind"), "needs valgrind")
class Valgrind(unittest.TestCase):
    def memcheck(self, program, env, cycles):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "valgrind.log")
            proc = subprocess.run(
                ["valgrind", "--error-exitcode=99", "--errors-for-leak-kinds=none",
                 "--leak-check=full", "--show-leak-kinds=definite", "--num-callers=40",
                 f"--log-file={log}", program],
                capture_output=True, env=env, timeout=VALGRIND_TIMEOUT)
            with open(log) as f:
                report = f.read()
        self.assertEqual((proc.returncode, support.past_floor(proc.stderr, env, program)),
                         (0, b""), report[-3000:])
        self.assertEqual(proc.stdout.count(b"\r"), cycles)
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts")
        lost = re.search(r"definitely lost: ([\d,]+) bytes", report)
        self.assertIsNotNone(lost, report[-3000:])
        self.assertEqual(lost.group(1), "0", report[-3000:])

    def test_memcheck_on_a_cut_short_run(self):
        # Every object on the C heap, where memcheck can see it; the run
        # stops by SystemExit(0) at the end of cycle 3000.
        env = support.child_env(TOLVANE_CLOCK="virtual", PYTHONMALLOC="malloc",
                                TOLVANE_FAULT="sleep:3001:SystemExit:0")
        self.memcheck(support.PROGRAM, env, 3000)

    def test_memcheck_on_the_shipped_clocks(self):
        # Valgrind runs its guest without a vDSO: the system call alone
        # tells the time, and an honest wait passes. Seeded: the first two
        # draws are 1 s each; the run stops at the end of cycle 2.
        env = support.child_env(PYTHONMALLOC="malloc", TOLVANE_RANDOM_SEED="1891",
                                TOLVANE_FAULT="sleep:3:SystemExit:0")
        self.memcheck(support.SHIPPED, env, 2)

    def test_memcheck_on_the_function_objects(self):
        # A stock python3.10 imports the module, stopped at the 5th draw,
        # and keeps the module: it runs the functions' code objects, and
        # asks a weak reference after a function's end.
        code = textwrap.dedent("""
            import importlib.util, os, sys, types, weakref
            spec = importlib.util.find_spec("tolvane")
            module = importlib.util.module_from_spec(spec)
            sys.stdout = open(os.devnull, "w")
            try:
                spec.loader.exec_module(module)
            except RuntimeError:
                pass
            sys.stdout = sys.__stdout__
            for name in ("encrypt", "check", "on_cheat"):
                code = getattr(module, name).__code__
                try:
                    types.FunctionType(code, {})(*[None] * code.co_argcount)
                except Exception as e:
                    print(name, type(e).__name__)
            probe = weakref.ref(module.on_cheat)
            del module.on_cheat
            print(probe())
        """)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "valgrind.log")
            env = support.child_env(TOLVANE_CLOCK="virtual", PYTHONMALLOC="malloc",
                                    TOLVANE_FAULT="randint:5:RuntimeError")
            env["PYTHONPATH"] = os.pathsep.join([support.REHEARSAL_BUILD, support.CLOCK])
            proc = subprocess.run(
                ["valgrind", "--error-exitcode=99", "--errors-for-leak-kinds=none",
                 "--num-callers=40", f"--log-file={log}", sys.executable, "-c", code],
                capture_output=True, env=env, timeout=VALGRIND_TIMEOUT)
            with open(log) as f:
                report = f.read()
        err = support.past_floor(proc.stderr, env, support.REHEARSAL_BUILD)
        self.assertEqual((proc.returncode, err), (0, b""), report[-3000:])
        self.assertEqual(proc.stdout.decode().splitlines(), [
            "encrypt NotImplementedError", "check NotImplementedError",
            "on_cheat NotImplementedError", "None"])
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts")


class DevelopmentMode(unittest.TestCase):
    def test_full_run_warns_nothing(self):
        pid, status, out, err = run(TOLVANE_CLOCK="virtual", PYTHONDEVMODE="1",
                                    timeout=support.RUN_TIMEOUT)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(header(pid)))
        self.assertIn(b"\r\n ", out)

    def test_import_path_warns_nothing(self):
        code = textwrap.dedent("""
            import sys, warnings
            from harness import loaded
            assert sys.flags.dev_mode
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                tolvane = loaded.load()
                tolvane.encrypt("QUJD", "a2V5", 1)
            print(tolvane.__name__)
        """)
        result = support.python(code, PYTHONDEVMODE="1", timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"tolvane\n", b""))


class ReferenceDiscipline(loaded.TestCase):
    """Many calls of the module's functions leave no object behind."""

    @classmethod
    def setUpClass(cls):
        cls.tolvane = loaded.load()

    def flat(self, burst):
        burst()
        blocks = sys.getallocatedblocks()
        burst()
        self.assertLessEqual(sys.getallocatedblocks(), blocks + 4)

    def test_check_every_cycle(self):
        check = self.tolvane.check
        namespace = vars(self.tolvane)
        # Uniform draws, each slept: check judges the draws as a whole.
        draws = random.Random(5).choices(range(1, 11), k=5000)
        with loaded.virtual_time() as clock:
            def burst():
                for draw in draws:
                    namespace["r"] = draw
                    clock.sleep(draw)
                    check()
            self.flat(burst)

    def test_lookups_that_fail(self):
        namespace = vars(self.tolvane)
        saved = namespace.pop("b64d")
        try:
            def burst():
                for _ in range(3000):
                    try:
                        self.tolvane.encrypt("QUJD", "a2V5", 1)
                    except NameError:
                        pass
            self.flat(burst)
        finally:
            namespace["b64d"] = saved

    def test_encrypt_arguments_keep_their_counts(self):
        message, key, seed = "QUJDREVGR0g=", "a2V5", 2**70 + 9
        before = [sys.getrefcount(x) for x in (message, key, seed)]
        for _ in range(1000):
            self.tolvane.encrypt(message, key, seed)
            self.tolvane.encrypt(message=message, key=key, seed=seed)
        self.assertEqual([sys.getrefcount(x) for x in (message, key, seed)], before)


if __name__ == "__main__":
    unittest.main()
