"""Where the build is, what the program prints, and running it as a child.

For the tests, the tools and the benchmarks alike: the build's paths
(TOLVANE_BUILD_DIR, else build/ at the repository root), the program's fixed
texts, the small fixed environment every child gets (`child_env`), and
running the program (`run`) or a stock python3.10 that imports the module
(`python`). Children get the virtual clock through CLOCK on their PYTHONPATH.
"""
import os
import re
import select
import subprocess
import sys
import time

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
TIMEOUT = 120

BANNER = "--- Infinite tolvane[windows, no tweaks]    | Level 2 ---"
SCAN_START = "Scanning for malicious attempts ..."
SCAN_DONE = "Scanning done and Real time protection is turned on!"
STORY = "This is the story which happens every morning in the life of an engineer..."
CHEAT = "Cheat detected! The alarm will not ring for cheaters."


def stored_constants():
    """The stored ciphertext, key and seed, as the program compiles them in."""
    with open(os.path.join(ROOT, "story", "sealed.h")) as f:
        return parse_constants(f.read())


def parse_constants(text):
    ciphertext, key, seed = re.findall(r'"([^"]*)"', text)
    return ciphertext, key, int(seed)


def child_env(**extra):
    """A small, fixed environment: the machine's own Python settings
    (PYTHONUNBUFFERED and the like) must not leak into the child."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": CLOCK,
           "PYTHONDONTWRITEBYTECODE": "1"}  # no __pycache__ in the source tree
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update({k: str(v) for k, v in extra.items() if v is not None})
    return env


def has_clock(env):
    return CLOCK in env.get("PYTHONPATH", "").split(os.pathsep)


def run(args=(), env=None, cwd=None, program=None, timeout=TIMEOUT, **extra):
    """Runs the program to its end; stdout and stderr as bytes. The program is
    the rehearsal one when the virtual clock is on the child's path, else SHIPPED."""
    env = env if env is not None else child_env(**extra)
    if program is None:
        program = REHEARSAL if has_clock(env) else SHIPPED
    proc = subprocess.Popen([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, cwd=cwd)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.pid, proc.returncode, out, err


def python(code, timeout=TIMEOUT, args=(), build=REHEARSAL_BUILD, **extra):
    """Runs code in a stock python3.10 that can import the built module, from
    the rehearsal folder unless `build` names another (SHIPPED_BUILD), and
    the harness package, under the virtual clock."""
    env = child_env(TOLVANE_BUILD_DIR=BUILD, **extra)
    env["PYTHONPATH"] = os.pathsep.join([build, ROOT, CLOCK])
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, env=env,
                          timeout=timeout)


def header(pid):
    return (f"{BANNER}\n{SCAN_START}\n{SCAN_DONE}\nMy process id:  {pid}\n{STORY}\n").encode()


def alarm(draw):
    return f"[Alarm rings...] I will wake up after {draw} second(s)\r".encode()


_SLEEP_WATCH = '''\
import atexit, os, sys, time

_fd = int(os.environ["TOLVANE_SLEEP_EVENTS"])
_sleep = time.sleep


def sleep(seconds):
    os.write(_fd, f"{seconds!r}\\n".encode())
    _sleep(seconds)


time.sleep = sleep
atexit.register(lambda: sys.stderr.write("exit handlers ran\\n"))
'''


class SleepWatch:
    """Lets a test see a child program begin each sleep: a usercustomize
    module (imported after the virtual clock) writes every slept value to a pipe
    just before it sleeps, and notes at exit that exit handlers ran."""

    def __init__(self, directory):
        with open(os.path.join(directory, "usercustomize.py"), "w") as f:
            f.write(_SLEEP_WATCH)
        self.directory = directory
        self.read_fd, self.write_fd = os.pipe()
        self.seen = b""

    def env(self, **extra):
        env = child_env(TOLVANE_SLEEP_EVENTS=self.write_fd, **extra)
        env["PYTHONPATH"] = os.pathsep.join([CLOCK, self.directory])
        return env

    def popen(self, args, **kwargs):
        """Starts the child with the pipe's write end, which then is its own."""
        try:
            return subprocess.Popen(args, pass_fds=(self.write_fd,), **kwargs)
        finally:
            os.close(self.write_fd)

    def first_whole_sleep(self, proc, timeout=30):
        """Waits until the child sleeps a whole number of seconds (a wait
        cycle's draw, not the start-up test's fraction) and is blocked in
        that sleep; returns the number."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.seen.splitlines(keepends=True):
                if line.endswith(b"\n") and line.strip().isdigit():
                    wait_until_blocked(proc.pid, deadline)
                    return int(line)
            if time.monotonic() > deadline:
                raise TimeoutError(f"no wait cycle began; slept {self.seen!r}")
            ready, _, _ = select.select([self.read_fd], [], [], 0.1)
            if ready:
                self.seen += os.read(self.read_fd, 4096)

    def close(self):
        os.close(self.read_fd)


def wait_until_blocked(pid, deadline):
    """Waits until the process is in an interruptible wait (state S): for a
    program that has just begun its sleep, the sleep itself."""
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        if state == "S":
            return
        time.sleep(0.001)
    raise TimeoutError(f"process {pid} never blocked")
