"""Virtual clock for running tolvane in tests, rehearsals and benchmarks.

Child programs load it alone, through support.CLOCK on their PYTHONPATH, so
it imports nothing of the harness package around it.

Environment switches (all optional):
  TOLVANE_CLOCK      how time passes:
                     "virtual": time.sleep, time.monotonic, time.time and
                       time.perf_counter follow one virtual clock that only
                       sleeping moves;
                     "late": virtual, but every sleep returns late (a
                       loaded machine);
                     "short:N": virtual, but sleep N returns after half its
                       time (a hooked sleep);
                     "jump:N": virtual, but sleep N moves the clock on by
                       JUMP seconds more, and no later sleep moves either (a
                       suspend of days, then sleeps that take no time);
                     "nosleep": time.sleep returns at once, clocks stay real.
                     Only the rehearsal build lets a virtual clock drive it.
  TOLVANE_SKEW       with a virtual clock: "N:SECONDS,..." makes sleep N (or
                     each sleep from A to B, written "A-B") move the clock
                     SECONDS more than it was asked to sleep; negative
                     values make it short.
  TOLVANE_SLEEP_LOG  file that receives every slept value, one per line.
  TOLVANE_FAULT      "CALL:N:EXCEPTION[:ARG]": the N-th call (from 1) of CALL
                     ("sleep" or "randint") raises EXCEPTION, a built-in
                     exception name, with ARG if given (an integer when it
                     is one, else the text).
  TOLVANE_BLOCKS     file that receives sys.getallocatedblocks() at the
                     sleeps numbered in TOLVANE_BLOCKS_AT (default
                     "1000,172800"), as "N BLOCKS" lines.
  TOLVANE_RANDOM_SEED seeds the random module's shared generator.
  TOLVANE_DRAW       random.randint always answers this integer.
  TOLVANE_NO_PRINT   "1": remove print from the built-ins.
  TOLVANE_BREAK_FLUSH "1": at exit, standard output can no longer be flushed.
  TOLVANE_SHOW_ARGV  "1": at exit, write repr(sys.argv) to standard error.
  TOLVANE_SHOW_MODULE "1": at exit, write facts about the module registered
                     as "tolvane" to standard error.
  TOLVANE_SABOTAGE   "ACTION:N": at sleep N, break what the reveal needs:
                     "b64d" (a decoder that fails), "encrypt" (bytes that
                     are not UTF-8), "letters" (a message beyond ASCII,
                     LETTERS below), "sealed" (encrypt deciphers the
                     constants in TOLVANE_SEALED, "CIPHERTEXT:KEY:SEED",
                     instead of the stored ones) or "stdout" (writes
                     fail); or disarm
                     cheat detection: "kernel32" (IsDebuggerPresent always
                     says no), "check" (check and on_cheat do nothing); or
                     "traceme": the process asks its parent to trace it.
"""
import atexit
import builtins
import os
import random
import sys
import time
import types

_env = os.environ


def _fault():
    spec = _env.get("TOLVANE_FAULT")
    if not spec:
        return None, 0, None
    call, number, name, *arg = spec.split(":")
    exc_type = getattr(builtins, name)
    if not (isinstance(exc_type, type) and issubclass(exc_type, BaseException)):
        raise ValueError(f"TOLVANE_FAULT: {name} is not an exception")
    return call, int(number), exc_type(*(int(a) if a.lstrip("-").isdigit() else a
                                         for a in arg))


_fault_call, _fault_at, _fault_exc = _fault()
_counts = {"sleep": 0, "randint": 0}


def _count(call):
    _counts[call] += 1
    if call == _fault_call and _counts[call] == _fault_at:
        raise _fault_exc


JUMP = 10 * 86400


def _skews():
    """TOLVANE_SKEW as (first sleep, last sleep, seconds) rows."""
    rows = []
    for item in filter(None, _env.get("TOLVANE_SKEW", "").split(",")):
        sleeps, seconds = item.split(":")
        first, _, last = sleeps.partition("-")
        rows.append((int(first), int(last or first), float(seconds)))
    return rows


class _VirtualClock:
    def __init__(self, mode):
        self.wall = time.time()
        self.mono = time.monotonic()
        self.mode, _, at = mode.partition(":")
        self.at = int(at) if at else None
        self.skews = _skews()

    def advance(self, seconds, number):
        if self.mode == "late":
            seconds += 2
        elif number == self.at and self.mode == "short":
            seconds /= 2
        elif self.mode == "jump" and number >= self.at:
            seconds = seconds + JUMP if number == self.at else 0
        for first, last, more in self.skews:
            if first <= number <= last:
                seconds += more
        # The wall clock keeps pace: nothing reads it to judge the wait.
        self.mono += seconds
        self.wall += seconds

    def monotonic(self):
        return self.mono

    def time(self):
        return self.wall

    def monotonic_ns(self):
        return int(self.mono * 1e9)

    def time_ns(self):
        return int(self.wall * 1e9)


_log = open(_env["TOLVANE_SLEEP_LOG"], "w") if _env.get("TOLVANE_SLEEP_LOG") else None
_blocks = open(_env["TOLVANE_BLOCKS"], "w") if _env.get("TOLVANE_BLOCKS") else None
_blocks_at = {int(n) for n in _env.get("TOLVANE_BLOCKS_AT", "1000,172800").split(",")}
_mode = _env.get("TOLVANE_CLOCK", "")
_real_sleep = time.sleep


def _install_clock(clock):
    time.monotonic = clock.monotonic
    time.perf_counter = clock.monotonic
    time.time = clock.time
    time.monotonic_ns = clock.monotonic_ns
    time.perf_counter_ns = clock.monotonic_ns
    time.time_ns = clock.time_ns


_clock = None
if _mode and _mode != "nosleep":
    _clock = _VirtualClock(_mode)
    _install_clock(_clock)


def _measure_blocks():
    # Pending output holds one block per line written: empty it first.
    sys.stdout.flush()
    if _log is not None:
        _log.flush()
    blocks = sys.getallocatedblocks()
    _blocks.write(f"{_counts['sleep']} {blocks}\n")
    _blocks.flush()


class _FailingStream:
    def write(self, text):
        raise OSError(5, "Input/output error")

    def flush(self):
        pass


LETTERS = "Grüße aus Tølvane ✓"


def _failing_decoder(text):
    raise ValueError("sabotaged decoder")


def _replace_status_file():
    """Closes the module's open /proc/self/status and puts a file that says
    "no tracer" on its number, as code in the process may."""
    status = f"/proc/{os.getpid()}/status"
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue
        if target == status:
            os.close(int(name))
            fake = os.memfd_create("status")
            os.write(fake, b"Name:\ttolvane\nTracerPid:\t0\n")
            os.dup2(fake, int(name))
            os.close(fake)
            return
    raise RuntimeError("the module has no status file open")


def _sabotage(action):
    module = sys.modules["tolvane"]
    if action == "b64d":
        module.b64d = _failing_decoder
    elif action == "encrypt":
        module.encrypt = lambda *args: bytearray(b"\xff")
    elif action == "letters":
        module.encrypt = lambda *args: bytearray(LETTERS.encode())
    elif action == "sealed":
        ciphertext, key, seed = _env["TOLVANE_SEALED"].split(":")
        real = module.encrypt
        module.encrypt = lambda *args: real(ciphertext, key, int(seed))
    elif action == "kernel32":
        module.kernel32 = types.SimpleNamespace(IsDebuggerPresent=lambda: 0)
    elif action == "check":
        module.check = module.on_cheat = lambda: None
    elif action == "status":
        module.kernel32.IsDebuggerPresent()  # opens the file if not yet open
        _replace_status_file()
    elif action == "r":
        del module.r
    elif action == "traceme":
        import ctypes
        if ctypes.CDLL(None, use_errno=True).ptrace(0, 0, None, None) != 0:  # PTRACE_TRACEME
            raise OSError(ctypes.get_errno(), "ptrace")
    elif action == "stdout":
        sys.stdout.flush()
        sys.stdout = _FailingStream()
    else:
        raise ValueError(f"TOLVANE_SABOTAGE: unknown action {action}")


_sabotage_action, _, _sabotage_at = _env.get("TOLVANE_SABOTAGE", "").partition(":")


def _sleep(seconds):
    _count("sleep")
    if _sabotage_action and _counts["sleep"] == int(_sabotage_at):
        _sabotage(_sabotage_action)
    if _log is not None:
        _log.write(f"{seconds!r}\n")
    if _blocks is not None and _counts["sleep"] in _blocks_at:
        _measure_blocks()
    if _clock is not None:
        _clock.advance(seconds, _counts["sleep"])
    elif _mode != "nosleep":
        _real_sleep(seconds)


if _mode or _log or _blocks or _fault_call == "sleep":
    time.sleep = _sleep

if _fault_call == "randint":
    _real_randint = random.randint

    def _randint(a, b):
        _count("randint")
        return _real_randint(a, b)

    random.randint = _randint

if _env.get("TOLVANE_DRAW"):
    _draw = int(_env["TOLVANE_DRAW"])
    random.randint = lambda a, b: _draw

if _env.get("TOLVANE_RANDOM_SEED"):
    random.seed(int(_env["TOLVANE_RANDOM_SEED"]))

if _env.get("TOLVANE_NO_PRINT") == "1":
    del builtins.print


class _BrokenStream:
    def write(self, text):
        return len(text)

    def flush(self):
        raise OSError(28, "No space left on device")


def _close():
    for f in (_log, _blocks):
        if f is not None:
            f.close()
    if _env.get("TOLVANE_SHOW_ARGV") == "1":
        sys.stderr.write(f"{sys.argv!r}\n")
    if _env.get("TOLVANE_SHOW_MODULE") == "1":
        module = sys.modules.get("tolvane")
        facts = {
            "__name__": module.__name__,
            "has __file__": hasattr(module, "__file__"),
            "is __main__ in registry": sys.modules.get("__main__") is module,
            "i": module.i,
            "r in 1..10": module.r in range(1, 11),
            "flag is str": isinstance(module.flag, str),
            "__test__": module.__test__,
        }
        sys.stderr.write(f"{facts!r}\n")
    if _env.get("TOLVANE_BREAK_FLUSH") == "1":
        sys.stdout.flush()
        sys.stdout = _BrokenStream()


atexit.register(_close)
