"""Imports the rehearsal extension module into this interpreter.

Importing runs the whole program (the wait included), so the import happens
once, under a virtual clock and with its output sent to /dev/null.

A call into the module that never returns (a loop in encrypt) cannot be
stopped from this interpreter's own thread: `deadline` ends the whole
process instead, after dumping every thread's stack, and `TestCase` puts
each test of a suite that calls the module in this interpreter under one.
"""
import contextlib
import faulthandler
import os
import sys
import time
import unittest

from harness import support

# Seconds that the import may take: the whole wait and the reveal, about
# 4 s on an idle machine; the reveal's share grows with the sealed message,
# as a child's allowance does.
LOAD_LIMIT = support.TIMEOUT

_deadline_armed = False


@contextlib.contextmanager
def deadline(seconds):
    """Ends this process with status 1, every thread's stack on standard
    error, if the block is still running after `seconds`. Within a block
    that already has one, the outer deadline stands."""
    global _deadline_armed
    if _deadline_armed:
        yield
        return
    faulthandler.dump_traceback_later(seconds, exit=True)
    _deadline_armed = True
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
        _deadline_armed = False


class TestCase(unittest.TestCase):
    """A test that calls the module in this interpreter: setUp, the test and
    tearDown run under a deadline of `limit` seconds. The longest such test
    takes about 5 s on an idle machine."""

    limit = 60

    def run(self, result=None):
        with deadline(self.limit):
            return super().run(result)


class _Clock:
    """One virtual clock, kept for the whole process: cheat detection
    remembers its readings from one use to the next."""

    def __init__(self):
        self.wall = time.time()
        self.mono = time.monotonic()

    def sleep(self, seconds):
        self.wall += seconds
        self.mono += seconds


CLOCK = _Clock()


@contextlib.contextmanager
def virtual_time():
    """Drives the time module's sleep and clocks from the virtual clock."""
    fakes = {"sleep": CLOCK.sleep, "time": lambda: CLOCK.wall,
             "monotonic": lambda: CLOCK.mono, "perf_counter": lambda: CLOCK.mono}
    saved = {name: getattr(time, name) for name in fakes}
    for name, fake in fakes.items():
        setattr(time, name, fake)
    try:
        yield CLOCK
    finally:
        for name, real in saved.items():
            setattr(time, name, real)


def load():
    """The rehearsal module, imported once: the whole run to its reveal, so
    the calling test skips when a floor's work of hours holds that back."""
    if "tolvane" in sys.modules:
        return sys.modules["tolvane"]
    support.needs_reveal()
    if support.REVEAL_TRAPDOOR:  # the module reads it from this process's environment
        os.environ["TOLVANE_TRAPDOOR"] = support.REVEAL_TRAPDOOR
    if support.REHEARSAL_BUILD not in sys.path:
        sys.path.insert(0, support.REHEARSAL_BUILD)
    with deadline(LOAD_LIMIT), virtual_time(), open(os.devnull, "w") as devnull, \
            contextlib.redirect_stdout(devnull):
        import tolvane
    return tolvane


@contextlib.contextmanager
def rebound(**names):
    """Rebinds globals of the loaded module for the duration; None unbinds."""
    namespace = vars(load())
    saved = {name: namespace[name] for name in names if name in namespace}
    try:
        for name, value in names.items():
            if value is None:
                namespace.pop(name, None)
            else:
                namespace[name] = value
        yield
    finally:
        for name in names:
            namespace.pop(name, None)
        namespace.update(saved)
