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

With --encoding the program writes in that encoding, as on a player's
terminal that uses it (latin-1, euc_jp, ascii): a message it cannot show
comes out escaped, with the program's note on standard error.

A message sealed with a floor opens at once with the author's trapdoor
file, which tolvane-seal wrote beside the header (story/sealed.h.trapdoor,
or the file that --trapdoor names); without it, the rehearsal waits for the
floor's work as a player's run does.

It allows the run 120 s and 5 s more per MiB of the program, which grows
with the sealed message; past that it stops the run and says so.

With the wait it shows the fingerprint of story/sealed.h, which the build's
tolvane-seal computes, as it did when it sealed and as the package step
does, so that an author can tell which message a build carries.
"""
import argparse
import os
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
TRAPDOOR = os.path.join(support.ROOT, "story", "sealed.h.trapdoor")


# The tests' allowance for a child, with the sealed message measured by the
# program that carries it: a program given with --program may carry another.
def time_limit(program):
    return 120 + support.SECONDS_PER_MIB * os.path.getsize(program) / 2**20


def as_days(seconds):
    days, rest = divmod(int(seconds), 86400)
    hours, rest = divmod(rest, 3600)
    return f"{days} days {hours} hours {rest // 60} minutes"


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


def run(program, limit, encoding=None, trapdoor=None):
    """Runs the program; its result, the seconds it took and what it slept."""
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "sleeps")
        env = support.child_env(TOLVANE_CLOCK="virtual", TOLVANE_SLEEP_LOG=log,
                                PYTHONIOENCODING=encoding, TOLVANE_TRAPDOOR=trapdoor)
        start = time.perf_counter()
        proc = subprocess.run([program], capture_output=True, env=env, timeout=limit)
        elapsed = time.perf_counter() - start
        slept = []
        if os.path.exists(log):
            with open(log) as f:
                slept = f.read().split()
    return proc, elapsed, slept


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
    parser.add_argument("--build", default=support.BUILD)
    parser.add_argument("--program", help=f"the program to rehearse (default: BUILD/{PROGRAM})")
    parser.add_argument("--timeout", type=float,
                        help="seconds to allow (default: 120, and 5 more per MiB of the "
                             "program, which carries the sealed message)")
    parser.add_argument("--encoding", help="the encoding the program writes in, as on a "
                                           "player's terminal (default: UTF-8)")
    parser.add_argument("--trapdoor", help="the author's trapdoor file of a floored seal "
                                           f"(default: {TRAPDOOR}, if it exists)")
    args = parser.parse_args()
    program = args.program or os.path.join(args.build, PROGRAM)
    trapdoor = args.trapdoor or (TRAPDOOR if os.path.exists(TRAPDOOR) else None)
    try:
        limit = args.timeout or time_limit(program)
        sys.stderr.write(older_than_the_header(program))
        proc, elapsed, slept = run(program, limit, args.encoding, trapdoor)
    except OSError as e:
        sys.stderr.write(f"rehearse: cannot run {program}: {e.strerror}\n")
        return 127
    except subprocess.TimeoutExpired:
        sys.stderr.write(f"rehearse: {program} did not finish within {limit:.1f} s and was "
                         f"stopped; give it longer with --timeout SECONDS\n")
        return 124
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
