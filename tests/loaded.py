"""Imports the built extension module into this interpreter.

Importing runs the whole program (the wait included), so the import happens
once, under a virtual clock and with its output sent to /dev/null.
"""
import contextlib
import os
import sys
import time

import support

_saved = {}


def _virtual_time():
    now = [time.time(), time.monotonic()]

    def sleep(seconds):
        now[0] += seconds
        now[1] += seconds

    return {"sleep": sleep, "time": lambda: now[0], "monotonic": lambda: now[1],
            "perf_counter": lambda: now[1]}


def load():
    if "tolvane" in sys.modules:
        return sys.modules["tolvane"]
    if support.BUILD not in sys.path:
        sys.path.insert(0, support.BUILD)
    fakes = _virtual_time()
    saved = {name: getattr(time, name) for name in fakes}
    for name, fake in fakes.items():
        setattr(time, name, fake)
    try:
        with open(os.devnull, "w") as devnull, contextlib.redirect_stdout(devnull):
            import tolvane
    finally:
        for name, real in saved.items():
            setattr(time, name, real)
    return tolvane
