"""Runs test modules as `python -m unittest` does, and records the cases
that skip.

    python -m harness.runner -v test_cheat

takes unittest's own command line and ends with its status. When
TOLVANE_SKIP_RECORDS names a folder (CTest sets it), the run's skipped
cases and their reasons go there for the summary that ends the CTest run
(harness.skips); without it, this is plain unittest.
"""
import os
import sys
import unittest

from harness import skips


def main(argv):
    program = unittest.main(module=None, argv=["python -m harness.runner", *argv], exit=False)
    folder = os.environ.get(skips.RECORDS)
    if folder:
        # Named as the suite that CTest runs: a module's, whichever of its
        # tests were asked for.
        modules = dict.fromkeys(name.split(".")[0] for name in program.testNames or ["all"])
        skips.write(folder, skips.suite_name(modules),
                    [(test.id(), reason) for test, reason in program.result.skipped])
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
