"""Imports the rehearsal extension module into this interpreter.

Importing runs the whole program (the wait included), so the import happens
once, under a virtual clock and with its output sent to /dev/null.
"""
import contextlib
import os
import sys
import time

from harness import support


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
    if "tolvane" in sys.modules:
        return sys.modules["tolvane"]
    if support.REHEARSAL_BUILD not in sys.path:
        sys.path.insert(0, support.REHEARSAL_BUILD)
    with virtual_time(), open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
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
