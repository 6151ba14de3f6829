"""Watching a child program sleep, for the tests that signal it mid-wait."""
import os
import select
import subprocess
import time

from harness import support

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
        env = support.child_env(TOLVANE_SLEEP_EVENTS=self.write_fd, **extra)
        env["PYTHONPATH"] = os.pathsep.join([support.CLOCK, self.directory])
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
                    wait_until_asleep(proc.pid, deadline)
                    return int(line)
            if time.monotonic() > deadline:
                raise TimeoutError(f"no wait cycle began; slept {self.seen!r}")
            ready, _, _ = select.select([self.read_fd], [], [], 0.1)
            if ready:
                self.seen += os.read(self.read_fd, 4096)

    def close(self):
        os.close(self.read_fd)


def read_alarms(proc, count, deadline, seen=b""):
    """Reads the child's standard output, a pipe, after `seen` until `count`
    alarm lines are out; fails the test when the child ends or `deadline`
    passes first."""
    while (lines := seen.count(b"\r")) < count:
        if time.monotonic() > deadline or proc.poll() is not None:
            err = proc.stderr.read() if proc.poll() is not None and proc.stderr else b""
            raise AssertionError(f"{lines} alarm lines: {seen[-300:]!r} {err!r}")
        seen += proc.stdout.read1(4096)
    return seen


# The system calls in which time.sleep waits, by machine.
SLEEP_CALLS = {"x86_64": {"23", "35", "230", "270"}, "aarch64": {"72", "101", "115"}}


def wait_until_asleep(pid, deadline):
    """Waits until the process is blocked (state S) in a system call that
    time.sleep waits in (where the machine's calls are known), so that a
    signal lands in the sleep and not in the print before it."""
    calls = SLEEP_CALLS.get(os.uname().machine)
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rpartition(")")[2].split()[0]
        with open(f"/proc/{pid}/syscall") as f:
            call = f.read().split()[0]
        if state == "S" and (calls is None or call in calls):
            return
        time.sleep(0.001)
    raise TimeoutError(f"process {pid} never blocked in a sleep")
