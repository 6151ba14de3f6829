"""Where the build is, what the program prints, and running it as a child.

For the tests, the tools and the benchmarks alike: the build's paths
(TOLVANE_BUILD_DIR, else build/ at the repository root), the program's fixed
texts, the small fixed environment every child gets (`child_env`), and
running the program (`run`) or a stock python3.10 that imports the module
(`python`). Children get the virtual clock through CLOCK on their PYTHONPATH.
"""
import os
import random
import re
import select
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # the repository; `harness` is imported from here
CLOCK = os.path.join(HERE, "clock")  # holds only the virtual clock's sitecustomize.py
BUILD = os.environ.get("TOLVANE_BUILD_DIR", os.path.join(ROOT, "build"))
# What ships: the program and extension module in the build folder. Their
# cheat detection trusts no clock that Python or a preload shim can change,
# so the virtual clock gets them caught at once.
SHIPPED_BUILD = BUILD
SHIPPED = os.path.join(SHIPPED_BUILD, "tolvane")
# The rehearsal pair: the same code, but its clock is time.monotonic, so the
# virtual clock can drive a whole run. Tests use it wherever the virtual clock is on
# the child's path.
REHEARSAL_BUILD = os.path.join(BUILD, "rehearsal")
REHEARSAL = os.path.join(REHEARSAL_BUILD, "tolvane")
PROGRAM = REHEARSAL  # what the tests run by default
SEAL = os.path.join(BUILD, "tolvane-seal")
CYCLES = 172800
# The reveal deciphers the sealed message, so a child's allowance grows with
# it: 5 s per MiB, where deciphering takes under one.
SECONDS_PER_MIB = 5
SEALED_MIB = os.path.getsize(os.path.join(ROOT, "story", "sealed.h")) // 2**20
# Seconds for a child that does more than one whole run.
TIMEOUT = 120 + SECONDS_PER_MIB * SEALED_MIB
# For a child that runs the whole wait once (the program, or an import of
# the module): about 4 s on an idle machine, 8 s on a loaded one. The
# default of run() and python(): a child that hangs ends its test promptly.
RUN_TIMEOUT = 60 + SECONDS_PER_MIB * SEALED_MIB

BANNER = "--- Infinite tolvane[windows, no tweaks]    | Level 2 ---"
# The sealed header, and where the seal left the author's trapdoor beside
# it when it set a floor.
SEALED = os.path.join(ROOT, "story", "sealed.h")
TRAPDOOR = SEALED + ".trapdoor"

SCAN_START = "Scanning for malicious attempts ..."
SCAN_DONE = "Scanning done and Real time protection is turned on!"
STORY = "This is the story which happens every morning in the life of an engineer..."
CHEAT = "Cheat detected! The alarm will not ring for cheaters."
# The line after the cheat line: the rule of the guard that ended the run,
# the figures that broke it, and when.
RULE_LINE = re.compile(rb'tolvane: the rule "([^"]+)" fired '
                       rb'\(([^()\n]+); (at start-up|after \d+ cycles?)\)\n')


def fired(err):
    """The rule that standard error names after the cheat line, when it holds
    those two lines alone; else standard error itself, to show."""
    cheat = (CHEAT + "\n").encode()
    named = RULE_LINE.fullmatch(err[len(cheat):]) if err.startswith(cheat) else None
    return named.group(1).decode() if named else err


def squarings(text):
    """The floor's squarings that a header written by tolvane-seal sets (0:
    no floor)."""
    found = re.search(r"\bsquarings = (\d+)ull;", text)
    if not found:
        raise ValueError("no squarings in the header: not one that tolvane-seal wrote")
    return int(found.group(1))


def authors_trapdoor(header=SEALED):
    """How the reveal of a header's program is reached in seconds: (the
    trapdoor file to give the rehearsal build, or None when it needs none;
    why it cannot be, or None). A floored header without its trapdoor
    beside it leaves the reveal behind work of hours."""
    with open(header) as f:
        if not squarings(f.read()):
            return None, None
    trapdoor = header + ".trapdoor"
    if os.path.exists(trapdoor):
        return trapdoor, None
    return None, (f"{os.path.relpath(header, ROOT)} has a floor and its trapdoor "
                  f"({os.path.relpath(trapdoor, ROOT)}) is missing: its reveal comes only "
                  "after the floor's work")


# For the rehearsal runs of the tests, tools and benchmarks: the author's
# trapdoor of a floored header, which they take from TOLVANE_TRAPDOOR
# (child_env); NO_REVEAL, why a run cannot reach its reveal in seconds.
REVEAL_TRAPDOOR, NO_REVEAL = authors_trapdoor()
with open(SEALED) as _header:
    FLOOR_SQUARINGS = squarings(_header.read())  # the build's header's floor (0: none)

# Said first on standard error by a run that works a floor, as the work
# starts: its squarings, and how long they take an idle core once the first
# step has timed them (not when the thread's CPU clock cannot be read).
FLOOR_START = re.compile(
    rb"tolvane: the message is locked behind (\d+) squarings(?:, (about [^;\n]+) of an idle "
    rb"core)?; they run at idle priority, in time the machine has no other use for, and need "
    rb"no action from you\.\n")
# Why a check cannot be made on a program that works a floor: its thread
# runs from the start, and the kernel lets no multi-threaded process enter
# another time namespace (setns: EUSERS).
THREADED = ("the program works its floor in a thread of its own from the start, and the "
            "kernel lets no multi-threaded process enter a time namespace")


# How a rehearsal run says that it has reached its reveal and waits for the
# floor's work.
WORK_LINE = b"tolvane: the message is locked behind work"


def needs_reveal():
    """Skips the calling test, saying why, when the rehearsal's reveal lies
    behind a floor's work of hours."""
    if NO_REVEAL:
        raise unittest.SkipTest(NO_REVEAL)


def stored_constants():
    """The stored ciphertext, key and seed, as the reveal passes them to
    encrypt: out of story/sealed.h's box (with the author's trapdoor, for a
    floored one; a test skips without it)."""
    needs_reveal()
    with open(SEALED) as f:
        return parse_constants(f.read(), REVEAL_TRAPDOOR)


def parse_constants(text, trapdoor=None):
    """The ciphertext, key and seed of a constants file that tolvane-seal
    wrote, out of its box (`trapdoor` names the author's file, for a floored
    one): the one reader of that form for tests, tools and benchmarks (the
    program's own is story/cipher.cpp). The sealing tool opens it, with the
    program's own code."""
    args = [SEAL, "--open", "-"] + (["--trapdoor", trapdoor] if trapdoor else [])
    proc = subprocess.run(args, input=text.encode(), capture_output=True, timeout=60,
                          env=child_env())
    if proc.returncode != 0:
        raise ValueError(proc.stderr.decode(errors="replace").strip())
    ciphertext, key, seed = proc.stdout.decode().split("\n")[:3]
    return ciphertext, key, int(seed)


# Messages of every kind that an author may seal (case, text), for the
# tests of the checks that read the stored message: each check must hold
# for every one of them, and still find what it looks for.
def _long_message():
    words = "alarm morning coffee engineer build green patient wake ring hot".split()
    draw = random.Random(27)
    return "\n".join(" ".join(draw.choice(words) for _ in range(12)) for _ in range(200))


AUTHOR_MESSAGES = [
    ("short", "Short one."),
    ("a common word", "the"),
    ("one letter", "x"),
    ("a line the interpreter holds", "Traceback (most recent call last):"),
    ("multi-line", "Mine: shorter than ours, and \u2713.\nZweite Zeile: Gr\u00fc\u00dfe aus "
                   "\u65e5\u672c."),
    ("long", _long_message()),
]


def seal_message(text, folder):
    """`text` sealed by the sealing tool into a header in `folder`: the
    header's bytes and the stored constants, opened."""
    header = os.path.join(folder, "sealed.h")
    done = subprocess.run([SEAL, "-o", header], input=text.encode(), capture_output=True,
                          env=child_env(), timeout=TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode())
    with open(header, "rb") as f:
        data = f.read()
    return data, parse_constants(data.decode())


def live_in_groups(pgids):
    """Processes still running in these process groups: a zombie is dead,
    whoever has yet to reap it (a witness's last parent is init)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        state, pgid = fields[0], int(fields[2])
        if pgid in pgids and state not in ("Z", "X"):
            found.append(int(name))
    return found


def build_floored():
    """Builds the build's floored pair (build/floored/, its header sealed
    with a floor of an hour by the build's seal) for a suite's set-up,
    failing it with the build's output when the pair does not build. CMake
    and the compiler run without the sanitizer's runtime and settings."""
    built = subprocess.run([os.environ.get("TOLVANE_CMAKE", "cmake"), "--build", BUILD, "-j2",
                            "--target", "floored"],
                           capture_output=True, text=True, timeout=900,
                           env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                "HOME": os.environ.get("HOME", "/root")})
    if built.returncode != 0:
        raise AssertionError(built.stdout[-3000:] + built.stderr)


def child_env(**extra):
    """A small, fixed environment: the machine's own Python settings
    (PYTHONUNBUFFERED and the like) must not leak into the child."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": CLOCK,
           "PYTHONDONTWRITEBYTECODE": "1"}  # no __pycache__ in the source tree
    if REVEAL_TRAPDOOR:  # only the rehearsal build reads it
        env["TOLVANE_TRAPDOOR"] = REVEAL_TRAPDOOR
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update({k: str(v) for k, v in extra.items() if v is not None})
    return env


def copy_env(**extra):
    """child_env for a program built from a copy of the source that a test
    sealed itself: without the build's own trapdoor, which is not its
    header's (TOLVANE_TRAPDOOR only if given)."""
    env = child_env(**extra)
    if extra.get("TOLVANE_TRAPDOOR") is None:
        env.pop("TOLVANE_TRAPDOOR", None)
    return env


def without_leak_scan(env):
    """`env` for a sanitized child whose leak scan at exit cannot run: it
    stops the process's threads through ptrace and a thread of its own,
    which a tracer or a filter that refuses new processes prevents."""
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def preload(*paths):
    """LD_PRELOAD for a child that loads these libraries: after the
    sanitizer runtime, which must come first, when the suites run sanitized."""
    return ":".join(filter(None, [os.environ.get("LD_PRELOAD"), *paths]))


def has_clock(env):
    return CLOCK in env.get("PYTHONPATH", "").split(os.pathsep)


def program_for(env, program=None):
    """The program that a run under `env` starts: `program` if given, else
    the rehearsal one when the virtual clock is on the child's path, else
    SHIPPED."""
    if program is not None:
        return program
    return REHEARSAL if has_clock(env) else SHIPPED


def works_floor(env=None, program=None):
    """Whether a run of the build's `program` (as run() picks it) works the
    build's floor: every run of a floored header's program, but the
    rehearsal build's given a trapdoor (TOLVANE_TRAPDOOR), which takes it
    instead. The module imported from a build's folder counts as its
    program."""
    if not FLOOR_SQUARINGS:
        return False
    env = env if env is not None else child_env()
    program = os.path.abspath(program_for(env, program))
    rehearsal = os.path.commonpath([program, REHEARSAL_BUILD]) == REHEARSAL_BUILD
    return not (rehearsal and env.get("TOLVANE_TRAPDOOR"))


def past_floor(err, env=None, program=None):
    """A run's standard error after what a run that works the build's floor
    says first (its start line: exact, but for the time it gives); all of it
    for a run that works none. The floor line is missing or another
    header's: an AssertionError."""
    if not works_floor(env, program):
        return err
    said = FLOOR_START.match(err)
    if said is None or int(said.group(1)) != FLOOR_SQUARINGS:
        raise AssertionError(f"standard error does not start with the floor's line of "
                             f"{FLOOR_SQUARINGS} squarings: {err[:400]!r}")
    return err[said.end():]


def skip_if_threaded(env=None, program=None):
    """Skips the calling test when its check needs a program that can enter
    a time namespace, and this one works a floor in a second thread."""
    if works_floor(env, program):
        raise unittest.SkipTest(THREADED)


def run(args=(), env=None, cwd=None, program=None, timeout=RUN_TIMEOUT, **extra):
    """Runs the program to its end; stdout and stderr as bytes. The program is
    the rehearsal one when the virtual clock is on the child's path, else SHIPPED."""
    env = env if env is not None else child_env(**extra)
    program = program_for(env, program)
    proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=cwd)
    out, err = communicate(proc, env, timeout)
    return proc.pid, proc.returncode, out, err


def communicate(proc, env, timeout):
    """A child's stdout and stderr when it ends. One that reaches a reveal
    that waits for a floor's work of hours (no trapdoor in its environment)
    is killed there, and the calling test skips, saying why."""
    if not NO_REVEAL or env.get("TOLVANE_TRAPDOOR"):
        try:
            return proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
    deadline = time.monotonic() + timeout
    got = {proc.stdout.fileno(): [], proc.stderr.fileno(): []}
    open_ = set(got)
    try:
        while open_:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired(proc.args, timeout)
            for fd in select.select(list(open_), [], [], left)[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    open_.discard(fd)
                got[fd].append(chunk)
            if WORK_LINE in b"".join(got[proc.stderr.fileno()]):
                raise unittest.SkipTest(NO_REVEAL + ": the run reached it")
        proc.wait()
        return b"".join(got[proc.stdout.fileno()]), b"".join(got[proc.stderr.fileno()])
    finally:
        if proc.returncode is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def python(code, timeout=RUN_TIMEOUT, args=(), build=REHEARSAL_BUILD, **extra):
    """Runs code in a stock python3.10 that can import the built module, from
    the rehearsal folder unless `build` names another (SHIPPED_BUILD), and
    the harness package, under the virtual clock."""
    env = child_env(TOLVANE_BUILD_DIR=BUILD, **extra)
    env["PYTHONPATH"] = os.pathsep.join([build, ROOT, CLOCK])
    proc = subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = communicate(proc, env, timeout)
    if NO_REVEAL and f"unittest.case.SkipTest: {NO_REVEAL}\n".encode() in err:
        raise unittest.SkipTest(NO_REVEAL)  # the child's harness.loaded would not load
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def header(pid):
    return (f"{BANNER}\n{SCAN_START}\n{SCAN_DONE}\nMy process id:  {pid}\n{STORY}\n").encode()


def alarm(draw):
    return f"[Alarm rings...] I will wake up after {draw} second(s)\r".encode()


def read_terminal(primary, proc, timeout, until=None):
    """What a child writes to its terminal, up to `until` or until it closes
    the terminal; a child that takes longer than `timeout` is killed."""
    deadline = time.monotonic() + timeout
    shown = b""
    while until is None or until not in shown:
        if not select.select([primary], [], [], max(deadline - time.monotonic(), 0))[0]:
            proc.kill()
            proc.communicate()
            raise AssertionError(f"nothing more within {timeout} s after {shown!r}")
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # EIO: the child has closed its end
            break
        if not chunk:
            break
        shown += chunk
    return shown
