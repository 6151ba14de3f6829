"""Rehearsal: the whole program, start to reveal, in a few seconds.

Runs the rehearsal build of the program (build/rehearsal/tolvane, whose
cheat detection lets a virtual clock stand in) under the harness's virtual
clock, so that its 172800 cycles sleep only virtually, and shows what a real run would show, with how
long the wait would really have taken. A run that fails shows the program's
own output, its standard error and its exit status, nothing else of its.

    cmake --build build --target rehearse
    (or, with the build's interpreter:
     tools/rehearse.py [--build DIR] [--program PATH] [--timeout SECONDS]
                       [--encoding NAME] [--trapdoor FILE])

TOLVANE_REHEARSE_OPTIONS holds options read before the command line's (so
that the command line wins), the way to give them to the CMake target:
TOLVANE_REHEARSE_OPTIONS="--timeout 9000" cmake --build build --target rehearse.

With --encoding the program writes in that encoding, as on a player's
terminal that uses it (latin-1, euc_jp, ascii): a message it cannot show
comes out escaped, with the program's note on standard error.

A message sealed with a floor opens at once with the author's trapdoor
file, which tolvane-seal wrote beside the header (story/sealed.h.trapdoor,
or the file that --trapdoor names); without it, the rehearsal says so first
and waits for the floor's work as a player's run does.

It allows the run 120 s and 5 s more per MiB of the program, which grows
with the sealed message; past that it stops the run and says so. The
program's own notes (its lines that begin "tolvane: ", such as how much of
a floor's work remains) are shown as they come; from that line it tells
how long the work takes at the pace so far and allows twice that and a
minute more, unless --timeout set the limit. Stopped itself (Ctrl-C,
SIGTERM, a closed terminal), it stops its program: the program runs in a
process group of its own, which the rehearsal ends whole.

With the wait it shows the fingerprint of story/sealed.h, which the build's
tolvane-seal computes, as it did when it sealed and as the package step
does, so that an author can tell which message a build carries.
"""
import argparse
import contextlib
import os
import re
import selectors
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import support  # noqa: E402

# The program that is rehearsed, inside the build folder.
PROGRAM = os.path.join("rehearsal", "tolvane")
# Where tolvane-seal -o story/sealed.h --floor leaves the author's trapdoor.
TRAPDOOR = support.TRAPDOOR
# Options read before the command line's: the CMake target's way to take them.
OPTIONS = "TOLVANE_REHEARSE_OPTIONS"
# The program's own notes, shown as they come; and the one that says how much
# of a floor's work remains, which the rehearsal times.
NOTE = b"tolvane: "
REMAINING = re.compile(r"\b(\d+) of (\d+) squarings remain\b")
# What ends the rehearsal and, with it, its program.
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


# The tests' allowance for a child, with the sealed message measured by the
# program that carries it: a program given with --program may carry another.
def time_limit(program):
    return 120 + support.SECONDS_PER_MIB * os.path.getsize(program) / 2**20


def as_days(seconds):
    days, rest = divmod(int(seconds), 86400)
    hours, rest = divmod(rest, 3600)
    return f"{days} days {hours} hours {rest // 60} minutes"


def as_time(seconds):
    """A span of a few seconds to days, to the minute: "1 h 52 min"."""
    seconds = int(seconds + 0.5)
    if seconds < 120:
        return f"{seconds} s"
    hours, minutes = divmod(seconds // 60, 60)
    return f"{hours} h {minutes} min" if hours else f"{minutes} min"


def floor_note(trapdoor):
    """What the rehearsal says before a floored header's run without the
    author's trapdoor: the work ahead and how to skip it. Nothing when the
    header has no floor or the trapdoor is given."""
    try:
        with open(support.SEALED) as f:
            work = support.squarings(f.read())
    except (OSError, ValueError):
        return ""
    if not work or trapdoor:
        return ""
    return (f"rehearse: story/sealed.h has a floor and its trapdoor ({TRAPDOOR}) is missing: "
            f"the program works the floor's {work} squarings first, as a player's run does, "
            "for about the floor that the seal set; give the trapdoor with --trapdoor FILE "
            "to rehearse at once\n")


def allowance(line, elapsed, given, started):
    """What the rehearsal says of the floor's work when the program says how
    much remains, and the new deadline (None: unchanged). Twice the time
    that the work takes at its pace so far, and a minute: the pace of an
    idle thread varies with the machine's load."""
    found = REMAINING.search(line)
    if not found:
        return "", None
    left, total = map(int, found.groups())
    done = total - left
    if done <= 0 or elapsed <= 0:
        return "", None
    rest = left * elapsed / done
    allowed = elapsed + 2 * rest + 60
    said = f"rehearse: the floor's work takes about {as_time(rest)} more at its pace so far"
    if given is None:
        return (f"{said}; allowed up to {as_time(allowed)} in all "
                "(--timeout SECONDS sets another limit)\n"), started + allowed
    if given < elapsed + rest:
        return (f"{said}; --timeout {given:g} stops it first: give --timeout "
                f"{int(allowed + 1)} to let it finish\n"), None
    return said + "\n", None


def fingerprint(build):
    """The sealed header's fingerprint, from the one tool that computes it;
    what stands in its place when that tool cannot answer."""
    seal = os.path.join(build, "tolvane-seal")
    sealed = os.path.join(support.ROOT, "story", "sealed.h")
    try:
        asked = subprocess.run([seal, "--fingerprint", sealed], capture_output=True, text=True,
                               env=support.child_env(), timeout=60)
    except OSError as e:
        return f"unknown ({seal}: {e.strerror})"
    return asked.stdout.strip() if asked.returncode == 0 else f"unknown ({asked.stderr.strip()})"


def older_than_the_header(program):
    """A note when story/sealed.h was written after the program was built:
    the program then still carries the message sealed before."""
    sealed = os.path.join(support.ROOT, "story", "sealed.h")
    if os.path.getmtime(sealed) > os.path.getmtime(program):
        return (f"rehearse: story/sealed.h is newer than {program}, which still carries the "
                "message sealed before it: build it again first\n")
    return ""


class Stopped(Exception):
    """The rehearsal itself was stopped by a signal."""


class Rehearsal:
    """The program run in a process group of its own, its notes on standard
    error shown as they come, the rest of its output kept for the end."""

    def __init__(self):
        self.signal = None  # the stop signal that came, if any
        for signum in STOPS:
            signal.signal(signum, self.stop)

    def stop(self, signum, frame):
        self.signal = signum

    def run(self, program, limit, given, encoding=None, trapdoor=None):
        """Runs the program; its result, the seconds it took and what it slept."""
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "sleeps")
            env = support.child_env(TOLVANE_CLOCK="virtual", TOLVANE_SLEEP_LOG=log,
                                    PYTHONIOENCODING=encoding, TOLVANE_TRAPDOOR=trapdoor)
            if not trapdoor:
                env.pop("TOLVANE_TRAPDOOR", None)
            self.check()
            start = time.monotonic()
            proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    env=env, start_new_session=True)
            try:
                out, err = self.follow(proc, start, start + limit, given, encoding or "utf-8")
                proc.wait()
            finally:
                if proc.returncode is None:
                    # Its whole group: whatever it started goes with it.
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            elapsed = time.monotonic() - start
            slept = []
            if os.path.exists(log):
                with open(log) as f:
                    slept = f.read().split()
        return subprocess.CompletedProcess([program], proc.returncode, out, err), elapsed, slept

    def check(self):
        if self.signal is not None:
            raise Stopped(self.signal)

    def follow(self, proc, start, deadline, given, encoding):
        """The program's output until it closes both streams; its notes shown
        on the way. Raises TimeoutExpired past the deadline, Stopped on a
        stop signal."""
        out, held, partial = [], [], b""
        streams = selectors.DefaultSelector()
        streams.register(proc.stdout, selectors.EVENT_READ)
        streams.register(proc.stderr, selectors.EVENT_READ)
        while streams.get_map():
            self.check()
            now = time.monotonic()
            if now > deadline:
                raise subprocess.TimeoutExpired([proc.args], deadline - start)
            # A short wait, so that a stop signal is answered at once.
            for key, _ in streams.select(min(deadline - now, 0.25)):
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    streams.unregister(key.fileobj)
                elif key.fileobj is proc.stdout:
                    out.append(chunk)
                else:
                    *lines, partial = (partial + chunk).split(b"\n")
                    for line in lines:
                        if not line.startswith(NOTE):
                            held.append(line + b"\n")
                            continue
                        text = line.decode(encoding, errors="replace") + "\n"
                        said, later = allowance(text, time.monotonic() - start, given, start)
                        sys.stderr.write(text + said)
                        sys.stderr.flush()
                        deadline = max(deadline, later or deadline)
        return b"".join(out), b"".join(held) + partial


def show_wait(out, elapsed, slept, print_of_header):
    """The start-up lines, a summary of the wait and the reveal, if any; False
    when the program never reached its wait."""
    startup, story, rest = out.partition(support.STORY + "\n")
    if not story or not slept:
        return False
    print(startup + support.STORY)
    print()
    draws = slept[1:]  # after the start-up timing test's sleep
    seconds = sum(int(float(d)) for d in draws)
    print(f"{len(draws)} alarm cycles ran in {elapsed:.1f} s; for real they would have "
          f"slept {seconds} s: {as_days(seconds)}.")
    print(f"Fingerprint of the sealed header: {print_of_header}")
    alarms, newline, reveal = rest.partition("\r\n")
    lines = [line for line in alarms.split("\r") if line]
    if lines:
        print(f"Last alarm line: {lines[-1]}")
    print()
    if newline:
        print("The reveal:")
        print(reveal, end="")
    return True


def status_of(returncode):
    return returncode if returncode >= 0 else 128 - returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=support.BUILD,
                        help="the build folder: its rehearsal program is run (unless "
                             "--program names another) and its tolvane-seal prints the sealed "
                             f"header's fingerprint (default: {support.BUILD})")
    parser.add_argument("--program", help=f"the program to rehearse (default: BUILD/{PROGRAM})")
    parser.add_argument("--timeout", type=float,
                        help="seconds to allow (default: 120, and 5 more per MiB of the "
                             "program, which carries the sealed message; with a floor's "
                             "work, twice what it takes at its pace)")
    parser.add_argument("--encoding", help="the encoding the program writes in, as on a "
                                           "player's terminal (default: UTF-8)")
    parser.add_argument("--trapdoor", help="the author's trapdoor file of a floored seal "
                                           f"(default: {TRAPDOOR}, if it exists)")
    args = parser.parse_args(shlex.split(os.environ.get(OPTIONS, "")) + sys.argv[1:])
    program = args.program or os.path.join(args.build, PROGRAM)
    trapdoor = args.trapdoor or (TRAPDOOR if os.path.exists(TRAPDOOR) else None)
    rehearsal = Rehearsal()
    try:
        limit = args.timeout or time_limit(program)
        sys.stderr.write(older_than_the_header(program) + floor_note(trapdoor))
        sys.stderr.flush()
        proc, elapsed, slept = rehearsal.run(program, limit, args.timeout, args.encoding,
                                             trapdoor)
    except OSError as e:
        sys.stderr.write(f"rehearse: cannot run {program}: {e.strerror}\n")
        return 127
    except subprocess.TimeoutExpired as e:
        sys.stderr.write(f"rehearse: {program} did not finish within {e.timeout:.1f} s and was "
                         f"stopped; give it longer with --timeout SECONDS\n")
        return 124
    except Stopped as e:
        try:
            sys.stderr.write(f"rehearse: stopped by {signal.Signals(e.args[0]).name}, and "
                             f"{program} with it\n")
            sys.stderr.flush()
        except OSError:  # a terminal that is gone
            pass
        # Ended as the signal ends a process, for the shell or make that waits.
        signal.signal(e.args[0], signal.SIG_DFL)
        os.kill(os.getpid(), e.args[0])
        return 128 + e.args[0]
    encoding = args.encoding or "utf-8"
    out = proc.stdout.decode(encoding, errors="replace")
    if not show_wait(out, elapsed, slept, fingerprint(args.build)):
        # It failed before its wait: exactly what it printed.
        sys.stdout.write(out)
    sys.stdout.flush()
    if proc.stderr:
        sys.stderr.write(proc.stderr.decode(encoding, errors="replace"))
        sys.stderr.flush()
    if proc.returncode < 0:
        print(f"Ended by signal {-proc.returncode}.")
    else:
        print(f"Exit status {proc.returncode}.")
    return status_of(proc.returncode)


if __name__ == "__main__":
    sys.exit(main())
