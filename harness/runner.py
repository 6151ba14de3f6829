"""Runs test modules as `python -m unittest` does, and records the cases
that skip.

    python -m harness.runner -v test_cheat
    python -m harness.runner --suite cheat --except test_cheat.Rehearsal -v test_cheat

takes unittest's own command line and ends with its status. When
TOLVANE_SKIP_RECORDS names a folder (CTest sets it), the run's skipped
cases and their reasons go there for the summary that ends the CTest run
(harness.skips); without it, this is plain unittest.

Options before unittest's: `--suite NAME`, the CTest name that the
record takes (else the modules', whichever of their tests were asked
for); `--except NAME`, again for each, leaves out a class or case that
another CTest entry runs (the quick loop's), so that the full run runs
each case once. A name left out that names nothing is an error: the case
would run twice.
"""
import os
import sys
import unittest

from harness import skips


def without(suite, names):
    """`suite` without the tests whose ids are one of `names` or lie under
    one (a module's, a class's), and the names that left nothing out."""
    unused = set(names)

    def keep(test):
        if isinstance(test, unittest.TestSuite):
            return unittest.TestSuite(filter(None, map(keep, test)))
        hit = {n for n in names if test.id() == n or test.id().startswith(n + ".")}
        unused.difference_update(hit)
        return None if hit else test

    return keep(suite), sorted(unused)


class Program(unittest.TestProgram):
    def __init__(self, left_out, **kwargs):
        self.left_out = left_out
        super().__init__(**kwargs)

    def createTests(self, *args, **kwargs):
        super().createTests(*args, **kwargs)
        self.test, unused = without(self.test, self.left_out)
        if unused:
            raise SystemExit(f"harness.runner: --except {', '.join(unused)}: no such test")


def options(argv):
    """(suite name or None, names left out, unittest's arguments)."""
    suite, left_out = None, []
    while argv[:1] in (["--suite"], ["--except"]) and len(argv) > 1:
        if argv[0] == "--suite":
            suite = argv[1]
        else:
            left_out.append(argv[1])
        argv = argv[2:]
    return suite, left_out, argv


def main(argv):
    suite, left_out, argv = options(argv)
    program = Program(left_out, module=None, argv=["python -m harness.runner", *argv],
                      exit=False)
    folder = os.environ.get(skips.RECORDS)
    if folder:
        modules = dict.fromkeys(name.split(".")[0] for name in program.testNames or ["all"])
        skips.write(folder, suite or skips.suite_name(modules),
                    [(test.id(), reason) for test, reason in program.result.skipped])
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
