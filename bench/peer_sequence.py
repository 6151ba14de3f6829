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
import math
import os

# The repository root: the harness package.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import reference, support  # noqa: E402

encrypt = reference.encrypt
_status = open("/proc/self/status", "rb", buffering=0)


def debugger_present():
    _status.seek(0)
    text = _status.read(8192)
    return int(text.split(b"TracerPid:", 1)[1].split()[0]) != 0


def on_cheat():
    print("Cheat detected! The alarm will not ring for cheaters.", file=sys.stderr)
    raise SystemExit(3)


_drawn = _draws = _checks = 0
_debt = 0.0


def clock():
    # The rehearsal build's clock is time.monotonic too.
    return time.monotonic()


def settle(now, draw):
    """Each cycle's credit is at most its draw and a 1 ms grace."""
    global _settled, _debt
    _debt = max(0.0, _debt + draw - min(now - _settled, draw + 0.001))
    _settled = now


def account_draw(now):
    global _drawn, _draws
    if not isinstance(r, int) or not 1 <= r <= 10:
        on_cheat()
    _drawn += r
    _draws += 1
    settle(now, r)


def wait_broken():
    too_small = _draws >= 100 and _drawn < 5.5 * _draws - 8 * math.sqrt(99 / 12 * _draws)
    return _debt > 1 or too_small


def check():
    global _checks
    now = clock()
    if debugger_present():
        on_cheat()
    if _checks:
        account_draw(now)
    else:
        settle(now, 0)
    if wait_broken():
        on_cheat()
    _checks += 1


print("--- Infinite tolvane[windows, no tweaks]    | Level 2 ---")
print("Scanning for malicious attempts ...")
_settled = _start = clock()
time.sleep(0.2)
_now = clock()
settle(_now, 0.2)
if debugger_present() or _now - _start < 0.16 or wait_broken():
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
account_draw(clock())
if debugger_present() or _checks != 172800 or wait_broken():
    on_cheat()
flag = encrypt(*support.stored_constants()).decode()
print("\n", flag)
__test__ = {}
