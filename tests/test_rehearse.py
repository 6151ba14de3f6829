"""The rehearsal script with a floored header: what it says of the work,
the program's notes as they come, the time it allows, its options from
the environment, and a stop that takes its program with it. Also the
harness's reading of a floored header, with and without its trapdoor.

Stand-in programs show the script's part in a second; the build's floored
pair (tests/CMakeLists.txt: a floor of an hour, its trapdoor beside it)
shows the real program's. Each runs in a tree of its own, a copy of the
script and the harness beside the header that it is to read.
"""
import contextlib
import io
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock

from harness import support

ROOT = support.ROOT
CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import rehearse  # noqa: E402

FLOORED = os.path.join(support.BUILD, "floored")
# What the script says before the run of a floored header without its trapdoor.
NOTE = ("rehearse: story/sealed.h has a floor and its trapdoor ({}) is missing: the program "
        "works the floor's {} squarings first, as a player's run does, for about the floor "
        "that the seal set; give the trapdoor with --trapdoor FILE to rehearse at once\n")
WORK_LINE = ("tolvane: the message is locked behind work that is not done yet: 900 of 1000 "
             "squarings remain, about 9 s on an idle core, longer on a busy machine; it follows "
             "when they are done.")
START_LINE = ("tolvane: the message is locked behind 1000 squarings, about 10 s of an idle core; "
              "they run at idle priority, in time the machine has no other use for, and need no "
              "action from you.")
PACE = ("rehearse: the floor's work takes about {} more at its own pace, as the program measures "
        "it (longer on a busy machine)")
ALLOWED = re.compile(re.escape(PACE.format("ZZ")).replace("ZZ", r"(\d+) s") +
                     r"; allowed up to (\d+) s in all \(--timeout SECONDS sets another limit\)\n")
# What the script says when the trapdoor stands in for the work.
STANDS_IN = ("rehearse: the trapdoor ({}) stands in for the floor's work here, so the reveal "
             "comes at once")
AFTER_LINE = "; a player's run starts with the line above and reveals only when that work is done"


def header_text(squarings):
    """The lines of a header that the harness and the script read."""
    return f"inline constexpr std::uint64_t squarings = {squarings}ull;\n"


def sealed(folder, name):
    """A real floored header of five squarings and its trapdoor, in `folder`:
    the script has the build's sealing tool open the one with the other."""
    header = os.path.join(folder, name)
    done = subprocess.run([support.SEAL, "-o", header, "--floor", "5", "--rate", "1"],
                          input=b"A message.", capture_output=True, env=support.child_env(),
                          timeout=support.TIMEOUT)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return header, header + ".trapdoor"


def tree(folder, header, trapdoor=None):
    """A source tree of the script and the harness in `folder`, with this
    header and, if given, the trapdoor beside it: texts, or files copied
    with their times (a header newer than its program is named)."""
    for part in ("tools", "harness"):
        shutil.copytree(os.path.join(ROOT, part), os.path.join(folder, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    os.makedirs(os.path.join(folder, "story"))
    sealed = os.path.join(folder, "story", "sealed.h")
    for path, given in ((sealed, header), (sealed + ".trapdoor", trapdoor)):
        if given is None:
            continue
        if os.path.isabs(given):
            shutil.copy2(given, path)
        else:
            with open(path, "w") as f:
                f.write(given)
    return folder


def stand_in(folder, body, name="program"):
    """A program that runs `body` (sh) in place of the rehearsal program."""
    program = os.path.join(folder, name)
    with open(program, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(program, 0o755)
    # Newer than any header: no note about an old build.
    later = time.time() + 60
    os.utime(program, (later, later))
    return program


def start(source, *args, env=None):
    """The tree's script, started with its standard error as it comes."""
    return subprocess.Popen([sys.executable, os.path.join(source, "tools", "rehearse.py"),
                             "--build", support.BUILD, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env or support.child_env())


def lines(proc, count, timeout=60):
    """The next `count` lines of the script's standard error, read a byte at
    a time so that none is taken from a later call."""
    got, line = [], b""
    deadline = time.monotonic() + timeout
    while len(got) < count:
        if not select.select([proc.stderr], [], [], max(deadline - time.monotonic(), 0))[0]:
            raise AssertionError(f"nothing more within {timeout} s after {got} {line!r}")
        byte = os.read(proc.stderr.fileno(), 1)
        if not byte:
            raise AssertionError(f"the script ended after {got} {line!r}")
        line += byte
        if byte == b"\n":
            got.append(line.decode())
            line = b""
    return got


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def ended(proc, timeout=30):
    try:
        return proc.communicate(timeout=timeout)
    finally:
        proc.kill()
        proc.wait()


class Allowance(unittest.TestCase):
    def test_time_allowed_from_the_works_pace(self):
        # (case, the program's line, seconds elapsed, --timeout, said,
        #  deadline from a start at 1000). The time is the program's, at the
        # work's own pace: never the wall clock's, which a slow start-up or
        # a busy machine stretches.
        left = WORK_LINE.replace("900 of 1000", "{} of {}").replace("about 9 s", "{}")
        started = START_LINE.replace("about 10 s", "{}")
        limit = "; allowed up to {} in all (--timeout SECONDS sets another limit)\n"
        cases = [
            ("as the work starts: twice its time and a minute", started.format("about 90 s"), 1,
             None, PACE.format("90 s") + limit.format("4 min"), 1000 + 1 + 180 + 60),
            ("at the reveal, what remains", left.format(900, 1000, "about 90 s"), 10, None,
             PACE.format("90 s") + limit.format("4 min"), 1000 + 10 + 180 + 60),
            ("minutes", left.format(900, 1000, "about 25 min"), 10, None,
             PACE.format("25 min") + limit.format("51 min"), 1000 + 10 + 3000 + 60),
            ("hours", left.format(7_200_000, 7_300_000, "about 2 h 0 min"), 100, None,
             PACE.format("2 h 0 min") + limit.format("4 h 2 min"), 1000 + 100 + 14400 + 60),
            ("days", started.format("about 3 d 4 h"), 5, None,
             PACE.format("76 h 0 min") + limit.format("152 h 1 min"), 1000 + 5 + 547200 + 60),
            # A minute of start-up for the first thousandth: by the wall
            # clock, 1000 minutes; the program says two hours.
            ("a slow start", left.format(7_192_800, 7_200_000, "about 2 h 0 min"), 60, None,
             PACE.format("2 h 0 min") + limit.format("4 h 2 min"), 1000 + 60 + 14400 + 60),
            ("a limit given that stops it first", left.format(900, 1000, "about 90 s"), 10, 50,
             PACE.format("90 s") + "; --timeout 50 stops it first: give --timeout 251 to let "
             "it finish\n", None),
            ("a limit given that lets it finish", left.format(900, 1000, "about 90 s"), 10, 100,
             PACE.format("90 s") + "\n", None),
            ("time not known yet", left.format(1000, 1000, "the time it takes is not known yet")
             .replace(" on an idle core, longer on a busy machine", ""), 10, None, "", None),
            ("another note", "tolvane: this output's encoding cannot show every letter", 10,
             None, "", None),
        ]
        for case, text, elapsed, given, said, deadline in cases:
            with self.subTest(case):
                self.assertEqual(rehearse.allowance(text, elapsed, given, 1000), (said, deadline))


class FloorWithStandIns(unittest.TestCase):
    """The script's part, with programs that say what a floored program
    says and then wait."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tolvane rehearse ")
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_says_the_trapdoor_is_missing_shows_the_work_and_stops_with_its_program(self):
        # The stand-in leaves a child of its own in its group, which must
        # end with it. (stop signal, how the script ends)
        source = tree(os.path.join(self.tmp, "source"), header_text(1000))
        program = stand_in(self.tmp, f'sleep 300 & echo "{WORK_LINE}" >&2; exec sleep 300')
        trapdoor = os.path.join(source, "story", "sealed.h.trapdoor")
        for signum in rehearse.STOPS:
            with self.subTest(signal=signum.name):
                proc = start(source, "--program", program)
                try:
                    said = lines(proc, 3)
                    self.assertEqual(said[:2], [NOTE.format(trapdoor, 1000), WORK_LINE + "\n"])
                    self.assertRegex(said[2], ALLOWED)
                    # Shown while the program still runs, in its own group.
                    [child] = children(proc.pid)
                    self.assertEqual((os.getpgid(child), len(support.live_in_groups({child}))),
                                     (child, 2))
                    proc.send_signal(signum)
                    out, err = ended(proc)
                finally:
                    proc.kill()
                self.assertEqual((proc.returncode, out, err.decode()),
                                 (-signum, b"", f"rehearse: stopped by {signum.name}, and "
                                                f"{program} with it\n"))
                self.assertEqual(support.live_in_groups({child}), [])

    def test_the_floors_note_only_without_the_trapdoor(self):
        # (case, header, trapdoor beside it, options, the trapdoor that
        # stands in: None for the note that it is missing, "" for no word)
        # A stand-in that prints no floor line: the script says no more.
        quick = stand_in(self.tmp, "exit 0")
        header, given = sealed(self.tmp, "given.h")
        cases = [
            ("floored, no trapdoor", header_text(5), None, [], None),
            ("floored, trapdoor beside it", header, given, [], "beside"),
            ("floored, trapdoor given", header, None, ["--trapdoor", given], given),
            ("no floor", header_text(0), None, [], ""),
        ]
        for number, (case, header, trapdoor, options, stands_in) in enumerate(cases):
            with self.subTest(case):
                source = tree(os.path.join(self.tmp, str(number)), header, trapdoor)
                proc = start(source, "--program", quick, *options)
                out, err = ended(proc)
                beside = os.path.join(source, "story", "sealed.h.trapdoor")
                said = (NOTE.format(beside, 5) if stands_in is None else
                        STANDS_IN.format(beside if stands_in == "beside" else stands_in) + "\n"
                        if stands_in else "")
                self.assertEqual((proc.returncode, err.decode()), (0, said))

    def test_a_trapdoor_that_does_not_open_the_header_stops_before_the_run(self):
        # The stand-in leaves a file if it runs. (case, trapdoor, reason)
        program = stand_in(self.tmp, f"touch '{self.tmp}/ran'")
        header, _ = sealed(self.tmp, "this.h")
        _, other = sealed(self.tmp, "other.h")
        missing = os.path.join(self.tmp, "missing.trapdoor")
        cases = [("another seal's", other, f"the trapdoor {other} is not this header's (its "
                                           "factors do not multiply to N)"),
                 ("missing", missing, f"cannot read the trapdoor from {missing}")]
        for number, (case, trapdoor, reason) in enumerate(cases):
            with self.subTest(case):
                source = tree(os.path.join(self.tmp, str(number)), header)
                proc = start(source, "--program", program, "--trapdoor", trapdoor)
                out, err = ended(proc)
                self.assertEqual((proc.returncode, out, err.decode()),
                                 (1, b"", f"rehearse: {reason}: the run could only fail at its "
                                          "reveal, so it is not started\n"))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "ran")))

    def test_with_the_trapdoor_the_players_floor_line_comes_first(self):
        # The stand-in says the floor's line without the trapdoor and waits,
        # as the program does; with it, it reveals. The start without it
        # ends at that line.
        pids = os.path.join(self.tmp, "pids")
        program = stand_in(self.tmp, f'echo $$ >> "{pids}"\n'
                                     f'if [ -z "$TOLVANE_TRAPDOOR" ]; then\n'
                                     f'  echo "{START_LINE}" >&2; exec sleep 300\nfi\necho out')
        header, trapdoor = sealed(self.tmp, "sealed.h")
        source = tree(os.path.join(self.tmp, "source"), header, trapdoor)
        proc = start(source, "--program", program)
        out, err = ended(proc)
        beside = os.path.join(source, "story", "sealed.h.trapdoor")
        self.assertEqual((proc.returncode, err.decode()),
                         (0, START_LINE + "\n" + STANDS_IN.format(beside) + AFTER_LINE + "\n"))
        with open(pids) as f:
            probe, run = map(int, f.read().split())
        self.assertEqual(support.live_in_groups({probe}), [])

    def test_its_program_dies_with_it_even_by_sigkill(self):
        # A kill that no handler sees: the system ends the program.
        source = tree(os.path.join(self.tmp, "source"), header_text(1000))
        program = stand_in(self.tmp, f'echo "{WORK_LINE}" >&2; exec sleep 300')
        proc = start(source, "--program", program)
        try:
            lines(proc, 3)
            [child] = children(proc.pid)
            proc.kill()
            proc.wait()
        finally:
            proc.kill()
        deadline = time.monotonic() + 10
        while support.live_in_groups({child}) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(support.live_in_groups({child}), [])

    def test_the_works_line_extends_a_default_limit(self):
        # A second's limit, as a default one: the line comes after half of
        # it, with a tenth of the work done, and the run ends after two.
        program = stand_in(self.tmp, f'sleep 0.5; echo "{WORK_LINE}" >&2; sleep 1.5; echo done')
        proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        start = time.monotonic()
        with contextlib.redirect_stderr(io.StringIO()) as said:
            out, err = rehearse.Rehearsal().follow(proc, start, start + 1, None, "utf-8")
        self.assertEqual((out, err), (b"done\n", b""))
        self.assertRegex(said.getvalue(), "^" + re.escape(WORK_LINE + "\n") + ALLOWED.pattern)

    def test_a_limit_given_is_kept_and_said_to_be_short(self):
        source = tree(os.path.join(self.tmp, "source"), header_text(1000))
        # A tenth of the work in a second: nine more to go.
        program = stand_in(self.tmp, f'sleep 1; echo "{WORK_LINE}" >&2; exec sleep 30')
        out, err = ended(start(source, "--program", program, "--timeout", "2"))
        self.assertRegex(err.decode(), "^" + re.escape(NOTE.format(
            os.path.join(source, "story", "sealed.h.trapdoor"), 1000) + WORK_LINE + "\n" +
            PACE.format("9 s")) + r"; --timeout 2 "
            r"stops it first: give --timeout \d+ to let it finish\n" +
            re.escape(f"rehearse: {program} did not finish within 2.0 s and was stopped; give "
                      "it longer with --timeout SECONDS\n") + "$")

    def test_options_from_the_environment_before_the_command_lines(self):
        source = tree(os.path.join(self.tmp, "source"), header_text(0))
        slow = stand_in(self.tmp, "exec sleep 30")
        stopped = (f"rehearse: {slow} did not finish within 0.5 s and was stopped; give it "
                   "longer with --timeout SECONDS\n")
        # (case, TOLVANE_REHEARSE_OPTIONS, command line, status, standard error)
        cases = [
            ("from the environment", f"--timeout 0.5 --program '{slow}'", [], 124, stopped),
            ("the command line wins", "--timeout 60 --program /nonexistent",
             ["--program", slow, "--timeout", "0.5"], 124, stopped),
            ("none", "", ["--program", "/nonexistent"], 127,
             "rehearse: cannot run /nonexistent: No such file or directory\n"),
        ]
        for case, options, args, status, err in cases:
            with self.subTest(case):
                env = support.child_env(TOLVANE_REHEARSE_OPTIONS=options)
                proc = start(source, *args, env=env)
                got = ended(proc)[1]
                self.assertEqual((proc.returncode, got.decode()), (status, err))


class HarnessReading(unittest.TestCase):
    """How the suites reach the reveal of a floored header: with the
    trapdoor beside it, or not at all, skipping."""

    def test_the_trapdoor_beside_a_floored_header(self):
        # (case, the header's squarings, a trapdoor beside it, what is given
        #  to the rehearsal runs, whether they skip)
        cases = [("no floor", 0, False, None, False),
                 ("floored, trapdoor beside it", 5, True, "trapdoor", False),
                 ("floored, none", 5, False, None, True)]
        with tempfile.TemporaryDirectory() as tmp:
            for case, squarings, beside, given, skips in cases:
                with self.subTest(case):
                    header = os.path.join(tmp, f"{case}.h")
                    with open(header, "w") as f:
                        f.write(header_text(squarings))
                    if beside:
                        with open(header + ".trapdoor", "w") as f:
                            f.write("ab\n")
                    trapdoor, why = support.authors_trapdoor(header)
                    self.assertEqual(trapdoor, header + ".trapdoor" if given else None)
                    self.assertEqual(why is not None, skips)
                    if skips:
                        self.assertIn("has a floor and its trapdoor", why)
                        self.assertIn(".trapdoor) is missing", why)

    def test_a_run_that_reaches_the_works_wait_skips(self):
        # A stand-in that says what the program says there, then would wait
        # for a minute. (case, TOLVANE_TRAPDOOR, whether it skips at once)
        with tempfile.TemporaryDirectory() as tmp:
            waits = stand_in(tmp, f'echo "{WORK_LINE}" >&2; exec sleep 60')
            said = stand_in(tmp, f'echo "{WORK_LINE}" >&2; echo out', "quick")
            cases = [("no trapdoor, waits", waits, None, True),
                     ("a trapdoor given", said, "x", False)]
            reason = "story/sealed.h has a floor and its trapdoor is missing"
            for case, program, trapdoor, skips in cases:
                with self.subTest(case), \
                        unittest.mock.patch.object(support, "NO_REVEAL", reason):
                    env = support.child_env(TOLVANE_TRAPDOOR=trapdoor)
                    if trapdoor is None:
                        env.pop("TOLVANE_TRAPDOOR", None)
                    if skips:
                        # Killed at the line: a wait for its end would time out.
                        with self.assertRaises(unittest.SkipTest) as caught:
                            support.run(env=env, program=program, timeout=30)
                        self.assertEqual(str(caught.exception), reason + ": the run reached it")
                    else:
                        _, status, out, err = support.run(env=env, program=program, timeout=30)
                        self.assertEqual((status, out, err), (0, b"out\n", WORK_LINE.encode()
                                                              + b"\n"))


class Help(unittest.TestCase):
    def test_every_option_is_described(self):
        done = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "rehearse.py"),
                               "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        options = done.stdout.partition("\noptions:\n")[2]
        # Each entry: the option and its value's name, then what it does
        # after two spaces or on the lines below.
        entries = re.split(r"\n  (?=-)", "\n" + options)[1:]
        named = {entry.split()[0].rstrip(","): re.split(r"\s{2,}", entry.strip(), 1)[1:]
                 for entry in entries}
        self.assertLessEqual({"--build", "--program", "--timeout", "--encoding", "--trapdoor"},
                             set(named) | {n for e in entries for n in re.findall(r"--\w+", e)})
        for option, described in named.items():
            with self.subTest(option=option):
                self.assertNotEqual(described, [], options)


class ThroughCMake(unittest.TestCase):
    def test_the_targets_options_come_from_the_environment(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "HOME": os.environ.get("HOME", "/root"),
               "TOLVANE_REHEARSE_OPTIONS": "--timeout 0.5"}
        done = subprocess.run([CMAKE, "--build", support.BUILD, "--target", "rehearse"],
                              capture_output=True, text=True, env=env, timeout=600)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(f"rehearse: {support.REHEARSAL} did not finish within 0.5 s and was "
                      "stopped; give it longer with --timeout SECONDS\n", done.stderr)


@unittest.skipIf(os.environ.get("TOLVANE_SANITIZED") == "1",
                 "the plain build runs the floored pair; here it would only repeat it")
class FlooredProgram(unittest.TestCase):
    """The build's floored pair: its header sealed with a floor of an hour."""

    @classmethod
    def setUpClass(cls):
        support.build_floored()
        cls.tmp = tempfile.mkdtemp(prefix="tolvane floored ")
        cls.addClassCleanup(shutil.rmtree, cls.tmp)
        cls.program = os.path.join(FLOORED, "rehearsal", "tolvane")
        cls.header = os.path.join(FLOORED, "story", "sealed.h")
        cls.trapdoor = cls.header + ".trapdoor"
        with open(os.path.join(FLOORED, "message.txt")) as f:
            cls.message = f.read().rstrip("\n")

    def test_with_the_trapdoor_beside_the_header_it_reveals_at_once(self):
        source = tree(os.path.join(self.tmp, "beside"), self.header, self.trapdoor)
        out, err = ended(start(source, "--program", self.program), timeout=support.TIMEOUT)
        # The floor's line that players see, then that the trapdoor stood in.
        squarings = self.squarings()
        self.assertRegex(err.decode(), rf"^tolvane: the message is locked behind {squarings} "
                                       rf"squarings, about [^;\n]+ of an idle core; [^\n]+\n" +
                         re.escape(STANDS_IN.format(os.path.join(source, "story",
                                                                 "sealed.h.trapdoor"))
                                   + AFTER_LINE + "\n") + "$")
        self.assertTrue(out.decode().endswith(f"The reveal:\n {self.message}\nExit status 0.\n"),
                        out[-500:])

    def squarings(self):
        with open(self.header) as f:
            return support.squarings(f.read())

    def test_without_it_the_work_shows_and_a_stop_ends_the_program(self):
        # (stop signal, the lines read before it, how the script ends)
        squarings = self.squarings()
        for signum, count in ((signal.SIGTERM, 5), (signal.SIGKILL, 3)):
            with self.subTest(signal=signum.name):
                source = tree(os.path.join(self.tmp, f"without {signum.name}"), self.header)
                proc = start(source, "--program", self.program)
                try:
                    said = lines(proc, count, timeout=support.RUN_TIMEOUT)
                    [child] = children(proc.pid)
                    proc.send_signal(signum)
                    out, err = ended(proc)
                finally:
                    proc.kill()
                self.assertEqual(said[0], NOTE.format(
                    os.path.join(source, "story", "sealed.h.trapdoor"), squarings))
                # The program's own lines as they come, each with the time
                # that the rest takes at the work's own pace: the work's size
                # at its start, then what remains of it at the reveal.
                allowed = (r"^rehearse: the floor's work takes about .* more at its own pace, as "
                           r"the program measures it \(longer on a busy machine\); allowed up to "
                           r".* in all \(--timeout SECONDS sets another limit\)\n$")
                self.assertRegex(said[1], rf"^tolvane: the message is locked behind {squarings} "
                                          rf"squarings, about .* of an idle core; ")
                self.assertRegex(said[2], allowed)
                if count == 5:
                    self.assertRegex(said[3], rf"^tolvane: the message is locked behind work "
                                              rf"that is not done yet: \d+ of {squarings} "
                                              rf"squarings remain, ")
                    self.assertRegex(said[4], allowed)
                    self.assertEqual(err.decode(), f"rehearse: stopped by SIGTERM, and "
                                                   f"{self.program} with it\n")
                self.assertEqual(proc.returncode, -signum)
                deadline = time.monotonic() + 10
                while support.live_in_groups({child}) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(support.live_in_groups({child}), [])


if __name__ == "__main__":
    unittest.main()
