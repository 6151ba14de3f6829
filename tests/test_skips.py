"""The list of skipped cases that ends every ctest run: the suites' records
(harness.runner, GoogleTest's report) and the summary (harness.skips)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import skips, support

CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")
CTEST = os.path.join(os.path.dirname(CMAKE), "ctest") if os.path.isabs(CMAKE) else "ctest"
SCRIPT = os.path.join(support.ROOT, "harness", "skips.py")

# A suite with every kind of skip unittest has, a case that passes, one that
# fails as expected (a known limit, not a skip) and one that may be made to
# fail.
MIXED = """
    import os
    import unittest

    class Plain(unittest.TestCase):
        def test_passes(self):
            pass

        @unittest.skip("needs a thing")
        def test_decorated(self):
            pass

        def test_table(self):
            for case in ("here", "elsewhere", "there"):
                with self.subTest(case):
                    if case == "elsewhere":
                        self.skipTest("not here")

        @unittest.expectedFailure
        def test_known_limit(self):
            self.fail("known")

        def test_may_fail(self):
            self.assertNotIn("FAIL", os.environ)

    class FixtureSkips(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            raise unittest.SkipTest("no bare system: debootstrap is not installed")

        def test_a(self):
            pass

    @unittest.skipIf(True, "sanitized")
    class Sanitized(unittest.TestCase):
        def test_a(self):
            pass

        def test_b(self):
            pass

        def test_c(self):
            pass
"""
MIXED_SUMMARY = (
    "Skipped: 6 cases, and why:\n"
    "  mixed: FixtureSkips (the whole class): no bare system: debootstrap is not installed\n"
    "  mixed: Plain.test_decorated: needs a thing\n"
    "  mixed: Plain.test_table [elsewhere]: not here\n"
    "  mixed: Sanitized, 3 cases: sanitized\n")

PLAIN = """
    import unittest

    class Plain(unittest.TestCase):
        def test_passes(self):
            pass
"""

# What GoogleTest 1.12 writes for --gtest_output=xml: with one skipped case:
# the skip's place, a line feed, then the message.
UNIT_REPORT = """\
<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="0" disabled="0" errors="0" time="0" name="AllTests">
  <testsuite name="Vdso" tests="2" failures="0" disabled="0" skipped="1" errors="0" time="0">
    <testcase name="Finds" file="t.cpp" line="2" status="run" result="skipped" classname="Vdso">
      <skipped message="t.cpp:32&#x0A;no vDSO (valgrind?)"><![CDATA[t.cpp:32
no vDSO (valgrind?)]]></skipped>
    </testcase>
    <testcase name="Reads" file="t.cpp" line="3" status="run" result="completed" classname="Vdso" />
  </testsuite>
</testsuites>
"""


def write_module(folder, name, source):
    with open(os.path.join(folder, name + ".py"), "w") as f:
        f.write(textwrap.dedent(source))


def env(folder, records, **extra):
    result = {"PATH": "/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE": "1",
              "PYTHONPATH": os.pathsep.join([support.ROOT, folder]), **extra}
    if records is not None:
        result[skips.RECORDS] = records
    return result


class Records(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.records = os.path.join(self.tmp, "records")
        write_module(self.tmp, "test_mixed", MIXED)
        write_module(self.tmp, "test_plain", PLAIN)

    def run_suite(self, module, records, **extra):
        return subprocess.run([sys.executable, "-m", "harness.runner", "-v", module],
                              capture_output=True, cwd=self.tmp,
                              env=env(self.tmp, records, **extra), timeout=60)

    def summary(self, *notes):
        done = subprocess.run([sys.executable, "-I", SCRIPT, "summary", self.records, *notes],
                              capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        return done.stdout.decode()

    def test_each_kind_of_skip_named_with_its_reason(self):
        done = self.run_suite("test_mixed", self.records)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        # unittest's own report is left as it was.
        self.assertIn(b"test_decorated (test_mixed.Plain) ... skipped 'needs a thing'",
                      done.stderr)
        self.assertTrue(done.stderr.endswith(b"OK (skipped=6, expected failures=1)\n"))
        self.assertEqual(self.summary(), "\n" + MIXED_SUMMARY)

    def test_a_failing_suite_fails_and_still_records(self):
        done = self.run_suite("test_mixed", self.records, FAIL="1")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"FAILED (failures=1, skipped=6, expected failures=1)", done.stderr)
        self.assertEqual(self.summary(), "\n" + MIXED_SUMMARY)

    def test_no_skips_says_none(self):
        done = self.run_suite("test_plain", self.records)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(self.summary(), "\nSkipped: none.\n")

    def test_a_rerun_replaces_the_suites_record(self):
        self.run_suite("test_mixed", self.records)
        write_module(self.tmp, "test_mixed", PLAIN)
        self.run_suite("test_mixed", self.records)
        self.assertEqual(self.summary(), "\nSkipped: none.\n")

    def test_without_a_records_folder_it_is_plain_unittest(self):
        done = self.run_suite("test_mixed", None)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertFalse(os.path.exists(self.records))
        self.assertEqual(self.summary(), "")

    def test_unit_report_and_notes(self):
        self.run_suite("test_mixed", self.records)
        with open(os.path.join(self.records, skips.UNIT_REPORT), "w") as f:
            f.write(UNIT_REPORT)
        self.assertEqual(self.summary("the C++ unit tests: GoogleTest was not found"),
                         "\n" + MIXED_SUMMARY.replace("6 cases", "7 cases")
                         + "  unit: Vdso.Finds: no vDSO (valgrind?)\n"
                         "Not run: the C++ unit tests: GoogleTest was not found\n")

    def test_a_quick_part_and_the_rest(self):
        # The quick loop's entry runs some cases under a name of its own; the
        # suite's entry leaves them out: each case once, each record kept.
        quick = self.run_suite_with(["--suite", "mixed-quick", "-v", "test_mixed.Plain",
                                     "test_mixed.FixtureSkips.test_a"])
        rest = self.run_suite_with(["--suite", "mixed", "--except", "test_mixed.Plain",
                                    "--except", "test_mixed.FixtureSkips.test_a", "-v",
                                    "test_mixed"])
        for done in (quick, rest):
            self.assertEqual(done.returncode, 0, done.stderr.decode())
        ran = [set(re.findall(rb"^(test_\w+) \((test_mixed\.\w+)\)", d.stderr, re.M))
               for d in (quick, rest)]
        self.assertEqual(ran[0] & ran[1], set())
        self.assertEqual({c for _, c in ran[0]}, {b"test_mixed.Plain"})
        self.assertEqual({c for _, c in ran[1]}, {b"test_mixed.Sanitized"})
        self.assertEqual(sorted(os.listdir(self.records)), ["mixed-quick.json", "mixed.json"])
        self.assertEqual(self.summary(),
                         "\nSkipped: 6 cases, and why:\n"
                         "  mixed: Sanitized, 3 cases: sanitized\n"
                         "  mixed-quick: Plain.test_decorated: needs a thing\n"
                         "  mixed-quick: Plain.test_table [elsewhere]: not here\n"
                         "  mixed-quick: FixtureSkips (the whole class): no bare system: "
                         "debootstrap is not installed\n")

    def test_leaving_out_a_test_that_is_not_there_fails(self):
        for name in ("test_mixed.Plane", "test_mixed.Plain.test_pass", "test_plain.Plain"):
            with self.subTest(name):
                done = self.run_suite_with(["--except", name, "test_mixed"])
                self.assertEqual((done.returncode, done.stderr),
                                 (1, f"harness.runner: --except {name}: no such "
                                     f"test\n".encode()))

    def run_suite_with(self, args):
        return subprocess.run([sys.executable, "-m", "harness.runner", *args],
                              capture_output=True, cwd=self.tmp,
                              env=env(self.tmp, self.records), timeout=60)

    def test_nothing_recorded(self):
        # (case, records folder exists, notes, expected)
        cases = [("no folder", False, (), ""), ("an empty folder", True, (), ""),
                 ("a note only", True, ("memory: valgrind",), "\nNot run: memory: valgrind\n")]
        for case, exists, notes, expected in cases:
            with self.subTest(case):
                shutil.rmtree(self.records, ignore_errors=True)
                if exists:
                    os.makedirs(self.records)
                self.assertEqual(self.summary(*notes), expected)


class CTestRun(unittest.TestCase):
    """A small CMake project wired as this one is: its ctest run ends with
    the list, which holds this run's skips only."""

    PROJECT = """
        cmake_minimum_required(VERSION 3.25)
        project(toy NONE)
        enable_testing()
        include("{script}")
        set(records ${{CMAKE_BINARY_DIR}}/Testing/skips)
        foreach(suite mixed plain)
          add_test(NAME ${{suite}} COMMAND "{python}" -m harness.runner -v test_${{suite}}
                   WORKING_DIRECTORY "{folder}")
          set_tests_properties(${{suite}} PROPERTIES ENVIRONMENT
            "PYTHONPATH={path};TOLVANE_SKIP_RECORDS=${{records}};PYTHONDONTWRITEBYTECODE=1")
        endforeach()
        tolvane_skip_summary("{python}" ${{records}} "the C++ unit tests: GoogleTest was not found")
    """

    def test_list_ends_the_run(self):
        with tempfile.TemporaryDirectory(prefix="skip summary ") as tmp:
            write_module(tmp, "test_mixed", MIXED)
            write_module(tmp, "test_plain", PLAIN)
            source, build = os.path.join(tmp, "source"), os.path.join(tmp, "build")
            os.makedirs(source)
            with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
                f.write(textwrap.dedent(self.PROJECT).format(
                    script=os.path.join(support.ROOT, "tests", "skip_summary.cmake"),
                    python=sys.executable, folder=tmp, path=support.ROOT))
            configured = subprocess.run([CMAKE, "-S", source, "-B", build],
                                        capture_output=True, timeout=120)
            self.assertEqual(configured.returncode, 0, configured.stderr.decode())
            note = "Not run: the C++ unit tests: GoogleTest was not found\n"
            # (case, ctest arguments, how its output must end)
            cases = [
                ("every suite", [], "\n" + MIXED_SUMMARY + note),
                # The records of the run before are gone.
                ("one suite without skips", ["-R", "^plain$"], "\nSkipped: none.\n" + note),
            ]
            for case, args, ending in cases:
                with self.subTest(case):
                    done = subprocess.run([CTEST, "--test-dir", build, "--output-on-failure",
                                           *args], capture_output=True, timeout=120)
                    out = done.stdout.decode()
                    self.assertEqual((done.returncode, done.stderr), (0, b""), out)
                    self.assertIn("100% tests passed", out)
                    self.assertTrue(out.endswith(ending), out)


if __name__ == "__main__":
    unittest.main()
