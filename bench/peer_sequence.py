"""Benchmark peer: the program's main sequence written in plain Python.

Not product code: it is what the program would be as a Python script, run by
python3.10 under the same virtual-clock harness, so that bench/whole_run.py
can set the two side by side. It does the same work per cycle, the
debugger check through /proc/self/status included.
"""
from base64 import b64decode as b64d
import random
import time
import sys
import ctypes
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
import reference  # noqa: E402
import support  # noqa: E402

encrypt = reference.encrypt
_status = open("/proc/self/status", "rb", buffering=0)


def debugger_present():
    _status.seek(0)
    text = _status.read(8192)
    return int(text.split(b"TracerPid:", 1)[1].split()[0]) != 0


def on_cheat():
    print("Cheat detected! The alarm will not ring for cheaters.", file=sys.stderr)
    raise SystemExit(3)


_previous = None


def check():
    global _previous
    now = time.monotonic()
    if debugger_present():
        on_cheat()
    if _previous is not None and now - _previous < r - 0.25:
        on_cheat()
    if now - _start_mono > (time.time() - _start_wall) * 1.05 + 60:
        on_cheat()
    _previous = now


print("--- Infinite tolvane[windows, no tweaks]    | Level 2 ---")
print("Scanning for malicious attempts ...")
_start_mono, _start_wall = time.monotonic(), time.time()
time.sleep(0.2)
if debugger_present() or time.monotonic() - _start_mono < 0.19:
    on_cheat()
print("Scanning done and Real time protection is turned on!")
print("My process id: ", os.getpid())
print("This is the story which happens every morning in the life of an engineer...")
i = 0
while True:
    check()
    r = random.randint(1, 10)
    print(f"[Alarm rings...] I will wake up after {r} second(s)", end="\r")
    time.sleep(r)
    i += 1
    if i == 172800:
        break
i = 172799
flag = encrypt(*support.stored_constants()).decode()
print("\n", flag)
__test__ = {}
