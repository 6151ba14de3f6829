"""The whole program, run as a subprocess under the virtual clock."""
import base64
import codecs
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from harness import reference, support
from harness.support import CYCLES, alarm, header, run
import sleep_watch

LAST_SLEEP = CYCLES + 1  # after the start-up timing test's sleep


def stored_message():
    """The message that the stored constants decipher to."""
    return reference.encrypt(*support.stored_constants()).decode()


def sealed(message, key=b"a key for the tests only", seed=5000000000):
    """Constants that decipher to `message`, made as the sealing tool makes
    them: encrypt applied to the message's Base64 text, then Base64."""
    key = base64.b64encode(key).decode()
    plain = base64.b64encode(message.encode()).decode()
    return base64.b64encode(reference.encrypt(plain, key, seed)).decode(), key, seed


def unescaped(text):
    """The message back from the reveal's escaped form, as a player would
    read it back: escapes and doubled backslashes are Python's own."""
    return codecs.decode(text.encode("latin-1", "backslashreplace"), "unicode_escape")


ESCAPE_NOTE = (b"tolvane: this output's encoding cannot show every letter of the message: "
               b"those letters stand as \\x, \\u or \\U escapes, and each backslash of "
               b"the message as two.\n")
UNFLUSHED = (b"Exception ignored in: <_io.TextIOWrapper name='<stdout>' mode='w' "
             b"encoding='utf-8'>\nOSError: [Errno 28] No space left on device\n")


class FullRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.log = os.path.join(cls.tmp, "sleeps")
        cls.blocks = os.path.join(cls.tmp, "blocks")
        cls.pid, cls.status, cls.out, cls.err = run(
            TOLVANE_CLOCK="virtual", TOLVANE_SLEEP_LOG=cls.log, TOLVANE_BLOCKS=cls.blocks,
            TOLVANE_BLOCKS_AT=f"1000,{CYCLES // 2},{LAST_SLEEP}")
        with open(cls.log) as f:
            # The start-up timing test sleeps first, then each cycle.
            cls.startup_sleep, *cycle_sleeps = f.read().split()
            cls.sleeps = [int(s) for s in cycle_sleeps]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_ends_cleanly(self):
        self.assertEqual(self.status, 0)
        self.assertEqual(self.err, b"")

    def test_output_byte_for_byte(self):
        self.assertEqual(self.startup_sleep, "0.2")
        self.assertEqual(len(self.sleeps), CYCLES)
        self.assertTrue(all(1 <= s <= 10 for s in self.sleeps))
        expected = (header(self.pid) + b"".join(alarm(s) for s in self.sleeps)
                    + f"\n {stored_message()}\n".encode())
        self.assertEqual(self.out, expected)

    def test_draws_cover_the_range(self):
        self.assertEqual(set(self.sleeps), set(range(1, 11)))

    def test_no_leak_per_cycle(self):
        with open(self.blocks) as f:
            blocks = dict(map(int, line.split()) for line in f)
        # A few blocks settle once after the first thousand cycles; from then
        # on the count stays flat.
        self.assertLessEqual(blocks[LAST_SLEEP], blocks[1000] + 16, blocks)
        self.assertLessEqual(blocks[LAST_SLEEP], blocks[CYCLES // 2] + 1, blocks)


class Suspend(unittest.TestCase):
    def test_suspended_machine(self):
        # A suspend shows as the boot and wall clocks moving on by hours
        # during one sleep (TOLVANE_SKEW "SLEEP:SECONDS"). The run goes on:
        # every one of its cycles sleeps its whole draw, none is taken for
        # a cheat, and the reveal comes after the last.
        cases = [
            ("ten hours during the start-up test", "1:36000"),
            ("a weekend, then a night, mid-wait", f"5000:{60 * 3600},90000:36000"),
            ("ten hours during the last sleep, which the audit settles",
             f"{LAST_SLEEP}:36000"),
        ]
        for case, skew in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "sleeps")
                pid, status, out, err = run(TOLVANE_CLOCK="virtual", TOLVANE_SKEW=skew,
                                            TOLVANE_SLEEP_LOG=log)
                self.assertEqual((status, err), (0, b""))
                with open(log) as f:
                    startup_sleep, *cycle_sleeps = f.read().split()
                sleeps = [int(s) for s in cycle_sleeps]
                self.assertEqual((startup_sleep, len(sleeps)), ("0.2", CYCLES))
                self.assertEqual(out, header(pid) + b"".join(alarm(s) for s in sleeps)
                                 + f"\n {stored_message()}\n".encode())


class Faults(unittest.TestCase):
    def test_fault_table(self):
        # (case, environment, status, stderr pattern or None for empty,
        #  number of alarm lines printed before the end). Sleep 1 is the
        #  start-up timing test's; sleep N + 1 ends cycle N.
        cases = [
            ("exception in a draw", dict(TOLVANE_FAULT="randint:1000:RuntimeError"), 1,
             rb'File "tolvane", line 59, in init tolvane\n(?:  .*\n)*RuntimeError\n$', 999),
            ("interrupt during sleep", dict(TOLVANE_FAULT="sleep:6:KeyboardInterrupt"), 1,
             rb'File "tolvane", line 61, in init tolvane\n(?:  .*\n)*KeyboardInterrupt\n$', 5),
            ("system exit", dict(TOLVANE_FAULT="sleep:6:SystemExit:7"), 7, None, 5),
            ("failing flush at shut-down", dict(TOLVANE_BREAK_FLUSH="1"), 2,
             rb"OSError: \[Errno 28\] No space left on device\n$", CYCLES),
        ]
        for case, env, status, stderr, alarms in cases:
            with self.subTest(case):
                pid, code, out, err = run(TOLVANE_CLOCK="virtual", **env)
                self.assertEqual(code, status, err)
                err = support.past_floor(err, program=support.REHEARSAL)
                if stderr is None:
                    self.assertEqual(err, b"")
                else:
                    self.assertRegex(err, b"^Traceback|^Exception ignored|^$")
                    self.assertRegex(err, stderr)
                self.assertTrue(out.startswith(header(pid)), out[:400])
                self.assertEqual(out.count(b"\r"), alarms)

    def test_reveal_failures(self):
        # Sabotage at the last sleep; (action, traceback lines that must end stderr)
        cases = [
            ("b64d", rb'File "tolvane", line 63, in init tolvane\n'
                     rb'  File "tolvane", line 10, in tolvane\.encrypt\n'
                     rb'(?:  .*\n)*ValueError: sabotaged decoder\n$'),
            ("encrypt", rb'File "tolvane", line 66, in init tolvane\n'
                        rb"UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff.*\n$"),
            ("stdout", rb'File "tolvane", line 68, in init tolvane\n'
                       rb'(?:  .*\n)*OSError: \[Errno 5\] Input/output error\n$'),
        ]
        for action, tail in cases:
            with self.subTest(action):
                pid, status, out, err = run(TOLVANE_CLOCK="virtual",
                                            TOLVANE_SABOTAGE=f"{action}:{LAST_SLEEP}")
                self.assertEqual(status, 1)
                self.assertRegex(err, b"^Traceback")
                self.assertRegex(err, tail)
                self.assertEqual(out.count(b"\r"), CYCLES)
                self.assertFalse(out.endswith(b"\n"))

    def test_message_beyond_ascii_in_any_locale(self):
        # In the C locale the interpreter switches to UTF-8, as python3.10
        # does, so a message with letters beyond ASCII still prints.
        letters = "Grüße aus Tølvane ✓"
        for case, settings in [("no locale set", {}), ("LC_ALL=C", {"LC_ALL": "C"}),
                               ("LANG=POSIX", {"LANG": "POSIX"}),
                               ("LANG=C.UTF-8", {"LANG": "C.UTF-8"})]:
            with self.subTest(case):
                env = support.child_env(TOLVANE_CLOCK="virtual",
                                        TOLVANE_SABOTAGE=f"letters:{LAST_SLEEP}")
                del env["LANG"]
                env.update(settings)
                pid, status, out, err = run(env=env)
                self.assertEqual((status, err), (0, b""), err[-600:])
                self.assertTrue(out.endswith(f"\r\n {letters}\n".encode()), out[-200:])

    def test_statuses_whatever_pythoninspect_says(self):
        # The program has no prompt to inspect at: PYTHONINSPECT, whatever
        # its value, changes no status and adds no traceback.
        # (case, environment, program, status, stderr; for a cheat, the rule
        # that the line after the cheat line names)
        cases = [
            ("cheat", {}, support.SHIPPED, 3, "start-up sleep short"),
            ("sys.exit(7)", dict(TOLVANE_FAULT="sleep:6:SystemExit:7"), None, 7, b""),
            ("sys.exit()", dict(TOLVANE_FAULT="sleep:6:SystemExit"), None, 0, b""),
            ("sys.exit(text)", dict(TOLVANE_FAULT="sleep:6:SystemExit:bye now"), None, 1,
             b"bye now\n"),
        ]
        for inspect in (None, "1", "yes"):
            for case, env, program, status, stderr in cases:
                with self.subTest(case, PYTHONINSPECT=inspect):
                    child = support.child_env(TOLVANE_CLOCK="virtual", PYTHONINSPECT=inspect,
                                              **env)
                    pid, code, out, err = run(env=child, program=program)
                    err = support.past_floor(err, child, program)
                    said = support.fired(err) if isinstance(stderr, str) else err
                    self.assertEqual((code, said), (status, stderr))

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_output_that_cannot_be_flushed_at_the_end(self):
        # The status that says how the run ended stands; only a run that
        # ended well turns into 2. (case, environment, program, status,
        # stderr before the failed flush's report; for a cheat, the rule that
        # the line after the cheat line names)
        cases = [
            ("cheat", {}, support.SHIPPED, 3, "start-up sleep short"),
            ("sys.exit(7)", dict(TOLVANE_FAULT="sleep:6:SystemExit:7"), support.REHEARSAL, 7,
             b""),
            ("sys.exit(0)", dict(TOLVANE_FAULT="sleep:6:SystemExit:0"), support.REHEARSAL, 2,
             b""),
            ("sys.exit(text)", dict(TOLVANE_FAULT="sleep:6:SystemExit:bye now"),
             support.REHEARSAL, 1, b"bye now\n"),
        ]
        for case, env, program, status, stderr in cases:
            with self.subTest(case), open("/dev/full", "wb") as full:
                child = support.child_env(TOLVANE_CLOCK="virtual", **env)
                proc = subprocess.run([program], stdout=full, stderr=subprocess.PIPE, env=child,
                                      timeout=support.TIMEOUT)
                err = support.past_floor(proc.stderr, child, program)
                err, unflushed = err.removesuffix(UNFLUSHED), err.endswith(UNFLUSHED)
                said = support.fired(err) if isinstance(stderr, str) else err
                self.assertEqual((proc.returncode, said, unflushed), (status, stderr, True))

    def test_module_under_the_entry(self):
        pid, status, out, err = run(TOLVANE_CLOCK="virtual", TOLVANE_SHOW_MODULE="1")
        self.assertEqual(status, 0)
        self.assertEqual(err.decode(), repr({
            "__name__": "__main__", "has __file__": False, "is __main__ in registry": False,
            "i": CYCLES - 1, "r in 1..10": True, "flag is str": True, "__test__": {},
        }) + "\n")

    def test_builtins_missing(self):
        # A usercustomize module (imported after the harness) removes the
        # built-in before the program's module runs.
        for name in ("print", "range"):
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                with open(os.path.join(tmp, "usercustomize.py"), "w") as f:
                    f.write(f"import builtins\ndel builtins.{name}\n")
                env = support.child_env(TOLVANE_CLOCK="virtual")
                env["PYTHONPATH"] = os.pathsep.join([support.CLOCK, tmp])
                pid, code, out, err = run(env=env)
                self.assertEqual(code, 1)
                self.assertEqual(out, b"")
                self.assertTrue(err.endswith(
                    b'  File "tolvane", line 1, in init tolvane\n'
                    + f"NameError: name '{name}' is not defined\n".encode()), err)

    def test_planted_modules_in_working_directory_are_never_imported(self):
        with tempfile.TemporaryDirectory() as cwd:
            for name in ("random", "base64", "os"):
                with open(os.path.join(cwd, name + ".py"), "w") as f:
                    f.write("import sys\nsys.stderr.write('planted\\n')\nsys.exit(99)\n")
            env = support.child_env(TOLVANE_CLOCK="virtual",
                                    TOLVANE_FAULT="sleep:3:SystemExit:0")
            env["PATH"] = os.path.abspath(support.REHEARSAL_BUILD) + os.pathsep + env["PATH"]
            pid, code, out, err = run(env=env, cwd=cwd, program="tolvane")
        self.assertEqual((code, support.past_floor(err, env, support.REHEARSAL)), (0, b""))
        self.assertTrue(out.startswith(header(pid)))

    def test_arguments_reach_sys_argv_unchanged(self):
        # The harness stops the run at the first sleep and shows sys.argv.
        pid, status, out, err = run(["héllo", "*", "--help"], TOLVANE_CLOCK="virtual",
                                    TOLVANE_FAULT="sleep:1:SystemExit:0",
                                    TOLVANE_SHOW_ARGV="1")
        self.assertEqual(status, 0)
        self.assertEqual(support.past_floor(err, program=support.PROGRAM).decode(),
                         f"{[support.PROGRAM, 'héllo', '*', '--help']!r}\n")


class RevealEncodings(unittest.TestCase):
    """The reveal in an output encoding that cannot hold every letter of the
    message: the message still arrives, in a form it can be read back from."""

    MESSAGE = "Grüße aus Tølvane ✓ 日本語, a written \\u2713 and a lone \\"

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.TemporaryDirectory()
        cls.made = set()
        if not shutil.which("localedef"):
            return
        for name, source, charmap in [("de_DE.ISO-8859-1", "de_DE", "ISO-8859-1"),
                                      ("ja_JP.EUC-JP", "ja_JP", "EUC-JP")]:
            done = subprocess.run(["localedef", "-i", source, "-f", charmap,
                                   os.path.join(cls.locales.name, name)],
                                  capture_output=True, timeout=support.TIMEOUT)
            if done.returncode == 0:
                cls.made.add(name)

    @classmethod
    def tearDownClass(cls):
        cls.locales.cleanup()

    def reveal(self, constants, **settings):
        env = support.child_env(TOLVANE_CLOCK="virtual", **settings)
        if constants is not None:
            env.update(TOLVANE_SABOTAGE=f"sealed:{LAST_SLEEP}",
                       TOLVANE_SEALED=":".join(map(str, constants)))
        pid, status, out, err = run(env=env)
        before, newline, shown = out.rpartition(b"\r\n ")
        self.assertTrue(newline and shown.endswith(b"\n"), out[-200:])
        return status, err, shown[:-1]

    def test_encoding_table(self):
        ours = sealed(self.MESSAGE)
        fits = "Grüße, ½ and a written \\xfc"  # every letter is latin-1's
        stored = stored_message()
        # (case, message, its constants (None: the stored ones), settings,
        #  the output's encoding, whether the message needs escapes there)
        cases = [
            ("UTF-8", self.MESSAGE, ours, {}, "utf-8", False),
            ("PYTHONIOENCODING=latin-1", self.MESSAGE, ours,
             {"PYTHONIOENCODING": "latin-1"}, "latin-1", True),
            ("latin-1 that asks to replace", self.MESSAGE, ours,
             {"PYTHONIOENCODING": "latin-1:replace"}, "latin-1", True),
            ("PYTHONIOENCODING=ascii", self.MESSAGE, ours,
             {"PYTHONIOENCODING": "ascii"}, "ascii", True),
            ("PYTHONIOENCODING=euc_jp", self.MESSAGE, ours,
             {"PYTHONIOENCODING": "euc_jp"}, "euc_jp", True),
            ("LANG=de_DE.ISO-8859-1", self.MESSAGE, ours,
             {"LANG": "de_DE.ISO-8859-1", "LOCPATH": self.locales.name}, "latin-1", True),
            ("LANG=ja_JP.EUC-JP", self.MESSAGE, ours,
             {"LANG": "ja_JP.EUC-JP", "LOCPATH": self.locales.name}, "euc_jp", True),
            ("latin-1 holds it", fits, sealed(fits),
             {"PYTHONIOENCODING": "latin-1"}, "latin-1", False),
            ("the stored message in ASCII", stored, None,
             {"PYTHONIOENCODING": "ascii"}, "ascii", not stored.isascii()),
        ]
        for case, message, constants, settings, encoding, escapes in cases:
            with self.subTest(case):
                if settings.get("LANG", "C.UTF-8") not in self.made | {"C.UTF-8"}:
                    self.skipTest(f"localedef cannot make {settings['LANG']} here")
                if constants is not None:
                    self.assertEqual(reference.encrypt(*constants).decode(), message)
                status, err, shown = self.reveal(constants, **settings)
                self.assertEqual((status, err), (0, ESCAPE_NOTE if escapes else b""))
                text = shown.decode(encoding)
                if escapes:
                    self.assertEqual(unescaped(text), message)
                    # Every letter the encoding holds is shown as itself.
                    self.assertEqual(shown, message.replace("\\", "\\\\").encode(
                        encoding, "backslashreplace"))
                else:
                    self.assertEqual(shown, message.encode(encoding))

    def test_backslashes_alone_would_be_ambiguous(self):
        # Two messages that plain backslash escapes would show alike; the
        # note on standard error tells the escaped form from the plain one.
        shown = []
        for message in ("✓ a ✓", "✓ a \\u2713"):
            status, err, text = self.reveal(sealed(message), PYTHONIOENCODING="ascii")
            self.assertEqual((status, err), (0, ESCAPE_NOTE))
            self.assertEqual(unescaped(text.decode("ascii")), message)
            shown.append(text)
        self.assertNotEqual(shown[0], shown[1])


class Stops(unittest.TestCase):
    """The real program, on the real clock, stopped by a signal during its
    first wait cycle while its output goes to a file (block-buffered)."""

    def test_signal_table(self):
        traceback = re.compile(rb'^Traceback \(most recent call last\):\n'
                               rb'  File "tolvane", line 61, in init tolvane\n(?:  .*\n)*'
                               rb'KeyboardInterrupt\n$')
        # (case, signals sent in turn, signal ignored when started, further
        #  environment, status, stderr before the exit handlers' line:
        #  bytes, or a pattern)
        cases = [
            ("terminate", [signal.SIGTERM], None, {}, 143, b""),
            ("hang up", [signal.SIGHUP], None, {}, 129, b""),
            ("hang-up ignored by the caller (nohup)", [signal.SIGHUP, signal.SIGTERM],
             signal.SIGHUP, {}, 143, b""),
            ("interrupt", [signal.SIGINT], None, {}, 1, traceback),
            ("terminate with PYTHONINSPECT=1", [signal.SIGTERM], None,
             {"PYTHONINSPECT": "1"}, 143, b""),
            ("hang up with PYTHONINSPECT=yes", [signal.SIGHUP], None,
             {"PYTHONINSPECT": "yes"}, 129, b""),
        ]
        for case, signals, ignored, env, status, stderr in cases:
            with self.subTest(case):
                code, out, err, pid, draw = self.stopped_run(signals, ignored, env)
                self.assertEqual(code, status, err)
                self.assertEqual(out, header(pid) + alarm(draw))
                self.assertTrue(err.endswith(b"exit handlers ran\n"), err)
                err = err[:-len(b"exit handlers ran\n")]
                if isinstance(stderr, re.Pattern):
                    self.assertRegex(err, stderr)
                else:
                    self.assertEqual(err, stderr)

    @unittest.skipUnless(os.path.exists("/dev/full"), "needs /dev/full")
    def test_stop_status_stands_when_output_cannot_be_flushed(self):
        for signum, status in [(signal.SIGTERM, 143), (signal.SIGHUP, 129)]:
            with self.subTest(signal.Signals(signum).name):
                code, out, err, pid, draw = self.stopped_run([signum], None, {}, "/dev/full")
                self.assertEqual((code, err), (status, b"exit handlers ran\n" + UNFLUSHED))

    def stopped_run(self, signals, ignored, env, output=None):
        with tempfile.TemporaryDirectory() as tmp, \
                open(output or os.path.join(tmp, "out"), "w+b") as out:
            watch = sleep_watch.SleepWatch(tmp)

            def ignore():
                # Whatever this test run inherited (nohup, say), the child
                # starts with the dispositions that the case names.
                for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                    signal.signal(signum, signal.SIG_DFL)
                if ignored is not None:
                    signal.signal(ignored, signal.SIG_IGN)

            child = watch.env(**env)
            proc = watch.popen([support.PROGRAM], stdout=out, stderr=subprocess.PIPE,
                               env=child, preexec_fn=ignore)
            try:
                draw = watch.first_whole_sleep(proc)
                for signum in signals:
                    proc.send_signal(signum)
                _, err = proc.communicate(timeout=support.TIMEOUT)
            finally:
                proc.kill()
                proc.wait()
                watch.close()
            out.seek(0)
            err = support.past_floor(err, child, support.PROGRAM)
            return proc.returncode, b"" if output else out.read(), err, proc.pid, draw


class SourceLines(unittest.TestCase):
    """A file that happens to be named "tolvane" is not the module's source:
    Python's own traceback formatting quotes none of its lines."""

    NOTES = "".join(f"line {n} of my notes\n" for n in range(1, 80))
    ENTRY = '  File "tolvane", line 61, in init tolvane\n  File "'

    def test_no_lines_from_a_file_named_tolvane(self):
        hook = "import sys, traceback\nsys.excepthook = traceback.print_exception\n"
        importer = ("import traceback\ntry:\n    import tolvane\n"
                    "except RuntimeError:\n    traceback.print_exc()\n")
        # (who formats the traceback, where the file lies)
        for who in ("the program, under a Python excepthook", "a python3.10 that imports it"):
            for where in ("working directory", "sys.path folder"):
                with self.subTest(who, where=where), tempfile.TemporaryDirectory() as tmp:
                    cwd, folder = os.path.join(tmp, "cwd"), os.path.join(tmp, "path")
                    os.mkdir(cwd)
                    os.mkdir(folder)
                    with open(os.path.join(cwd if where == "working directory" else folder,
                                           "tolvane"), "w") as f:
                        f.write(self.NOTES)
                    env = support.child_env(TOLVANE_CLOCK="virtual",
                                            TOLVANE_FAULT="sleep:3:RuntimeError")
                    if who.startswith("the program"):
                        with open(os.path.join(folder, "usercustomize.py"), "w") as f:
                            f.write(hook)
                        args = [support.PROGRAM]
                        paths = [support.CLOCK, folder]
                    else:
                        args = [sys.executable, "-c", importer]
                        paths = [support.REHEARSAL_BUILD, support.CLOCK, folder]
                    env["PYTHONPATH"] = os.pathsep.join(paths)
                    proc = subprocess.run(args, cwd=cwd, capture_output=True, env=env,
                                          timeout=support.TIMEOUT)
                    err = proc.stderr.decode()
                    self.assertIn(self.ENTRY, err)
                    self.assertNotIn("of my notes", err)
                    self.assertTrue(err.endswith("\nRuntimeError\n"), err)


class ChildEnvironment(unittest.TestCase):
    def test_children_write_no_bytecode(self):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "probe.py"), "w") as f:
                f.write("")
            env = support.child_env()
            env["PYTHONPATH"] = tmp
            subprocess.run([sys.executable, "-c", "import probe"], env=env, check=True,
                           timeout=support.TIMEOUT)
            self.assertEqual(os.listdir(tmp), ["probe.py"])


class FloorLine(unittest.TestCase):
    """What the tests expect first on a floored program's standard error:
    its start line, exact but for the time, from every run that works the
    floor (the header of the seal's Floor copy shows the program's own)."""

    LINE = (b"tolvane: the message is locked behind 1000 squarings%s; they run at idle priority, "
            b"in time the machine has no other use for, and need no action from you.\n")
    TIMED = LINE % b", about 3 min of an idle core"

    def test_past_floor(self):
        rest = b"Cheat detected! The alarm will not ring for cheaters.\n"
        with_trapdoor = {"TOLVANE_TRAPDOOR": "/t/sealed.h.trapdoor"}
        # (case, the header's squarings, env, program, stderr, what is left or None
        #  for an AssertionError)
        cases = [
            ("no floor", 0, {}, support.SHIPPED, rest, rest),
            ("shipped", 1000, with_trapdoor, support.SHIPPED, self.TIMED + rest, rest),
            ("shipped, its CPU clock unread", 1000, {}, support.SHIPPED, self.LINE % b"" + rest,
             rest),
            ("rehearsal without the trapdoor", 1000, {}, support.REHEARSAL, self.TIMED, b""),
            ("rehearsal with the trapdoor", 1000, with_trapdoor, support.REHEARSAL, rest, rest),
            ("the line missing", 1000, {}, support.SHIPPED, rest, None),
            ("the line after another", 1000, {}, support.SHIPPED, rest + self.TIMED, None),
            ("another header's squarings", 999, {}, support.SHIPPED, self.TIMED + rest, None),
        ]
        for case, squarings, env, program, err, left in cases:
            with self.subTest(case), unittest.mock.patch.object(support, "FLOOR_SQUARINGS",
                                                                squarings):
                if left is None:
                    with self.assertRaises(AssertionError):
                        support.past_floor(err, env, program)
                else:
                    self.assertEqual(support.past_floor(err, env, program), left)

    def test_no_hop_where_the_floor_runs(self):
        with unittest.mock.patch.object(support, "FLOOR_SQUARINGS", 1000):
            with self.assertRaises(unittest.SkipTest) as skipped:
                support.skip_if_threaded({}, support.SHIPPED)
            self.assertEqual(str(skipped.exception), support.THREADED)
            support.skip_if_threaded({"TOLVANE_TRAPDOOR": "x"}, support.REHEARSAL)
        with unittest.mock.patch.object(support, "FLOOR_SQUARINGS", 0):
            support.skip_if_threaded({}, support.SHIPPED)


if __name__ == "__main__":
    unittest.main()
