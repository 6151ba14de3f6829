"""The sealing tool, and the program holding its message only enciphered."""
import base64
import contextlib
import functools
import glob
import hashlib
import math
import os
import pty
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import sysconfig
import tempfile
import time
import tty
import unittest

from harness import reference, scan, support

ROOT = support.ROOT
CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")

MESSAGE = "Good morning! Ünïcödé wakes up too: 日本語 ✓".encode()


# The cipher's work grows with the message: 8 MB take about 3 s of CPU in
# the plain build and 34 s under the sanitizers. The allowance per MB leaves
# room for a machine loaded several times over.
SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
SECONDS_PER_MB = 20 if SANITIZED else 2


def seal_timeout(size):
    return support.TIMEOUT + SECONDS_PER_MB * size / 1_000_000


def seal(*args, stdin=None, env=None, timeout=support.TIMEOUT, **popen):
    return subprocess.run([support.SEAL, *args], input=stdin, capture_output=True,
                          env=env or support.child_env(), timeout=timeout, **popen)


def b64(data):
    return base64.b64encode(data).decode()


def fingerprint(header):
    """What the tool prints for a header (bytes): the first 16 hexadecimal
    digits of its SHA-256."""
    return hashlib.sha256(header).hexdigest()[:16]


def reported(size, where, given, header):
    """The tool's report of an unfloored seal into `where` of `header` (bytes)."""
    return (f"tolvane-seal: sealed {size} bytes into {where} ({given})\n"
            f"tolvane-seal: fingerprint of the sealed header: {fingerprint(header)}\n"
            f"{UNFLOORED}\n").encode()


UNFLOORED = ("tolvane-seal: no floor: the message is hidden, not locked, for its key is stored "
             "beside it; seal with --floor DURATION to lock it behind work")


class Sealing(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.message = os.path.join(self.tmp.name, "message.txt")
        with open(self.message, "wb") as f:
            f.write(MESSAGE + b"\n")
        self.out = os.path.join(self.tmp.name, "sealed.h")

    def sealed(self, *args, env=None, given="key drawn, seed drawn", size=len(MESSAGE)):
        result = seal("-o", self.out, *args, self.message, env=env)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(self.out, "rb") as f:
            text = f.read().decode()
        self.assertEqual(result.stdout, reported(size, self.out, given, text.encode()))
        self.assertNotIn(MESSAGE.decode(), text)
        return support.parse_constants(text)

    def test_fresh_key_and_seed_round_trip(self):
        first = self.sealed()
        second = self.sealed()
        for ciphertext, key, seed in (first, second):
            self.assertEqual(reference.encrypt(ciphertext, key, seed), MESSAGE)
            self.assertEqual(len(base64.b64decode(key)), 64)
            self.assertTrue(4294967296 <= seed <= 8589934591)
        self.assertNotEqual(first[1], second[1])

    def test_given_key_and_seed(self):
        key = base64.b64encode(bytes(range(64))).decode()
        ciphertext, got_key, seed = self.sealed("--key", key, "--seed", "5000000000",
                                                given="key given, seed given")
        self.assertEqual((got_key, seed), (key, 5000000000))
        expected = reference.encrypt(base64.b64encode(MESSAGE), key, seed)
        self.assertEqual(base64.b64decode(ciphertext), expected)

    def test_seed_range_ends(self):
        # Both ends are accepted (the ones just outside are refused in
        # test_errors).
        for seed in (4294967296, 8589934591):
            with self.subTest(seed=seed):
                ciphertext, key, got = self.sealed("--seed", str(seed),
                                                   given="key drawn, seed given")
                self.assertEqual(got, seed)
                self.assertEqual(reference.encrypt(ciphertext, key, seed), MESSAGE)

    def test_option_forms(self):
        key = b64(bytes(range(100, 164)))
        cases = [
            ("separate values", ["--key", key, "--seed", "6000000000"]),
            ("with =", [f"--key={key}", "--seed=6000000000"]),
            ("-o=FILE", ["-o=" + self.out, "--key", key, "--seed=6000000000"]),
            ("--output=FILE", ["--output=" + self.out, f"--key={key}", "--seed", "6000000000"]),
            ("--output FILE", ["--output", self.out, f"--key={key}", "--seed", "6000000000"]),
        ]
        for case, args in cases:
            with self.subTest(case):
                os.path.exists(self.out) and os.unlink(self.out)
                self.assertEqual(self.sealed(*args, given="key given, seed given")[1:],
                                 (key, 6000000000))

    def test_key_as_other_tools_write_it(self):
        # GNU base64 wraps at 76 columns; blanks and line ends are ignored.
        raw = bytes(range(7, 71))
        wrapped = subprocess.run(["base64"], input=raw, capture_output=True,
                                 timeout=30).stdout.decode()
        self.assertIn("\n", wrapped.strip())
        cases = [("GNU base64", wrapped), ("CR LF and blanks", " " + b64(raw)[:40] + "\r\n\t"
                                           + b64(raw)[40:] + " \n")]
        for case, text in cases:
            with self.subTest(case):
                key = self.sealed("--key", text, given="key given, seed drawn")[1]
                self.assertEqual(key, b64(raw))

    def test_weak_key_warning(self):
        warning = ("tolvane-seal: warning: the key has only {} distinct byte value{}; a weak "
                   "key can leave the message readable in the ciphertext\n")
        cases = [("all zero", bytes(64), warning.format(1, "")),
                 ("15 values", bytes(i % 15 for i in range(64)), warning.format(15, "s")),
                 ("16 values", bytes(i % 16 for i in range(64)), ""),
                 # The last byte counts like any other.
                 ("16th value in the last byte", bytes(i % 15 for i in range(63)) + b"\x0f", ""),
                 ("2nd value in the last byte", bytes(63) + b"\x01", warning.format(2, "s"))]
        for case, key, expected in cases:
            with self.subTest(case):
                result = seal("-o", self.out, "--key", b64(key), self.message)
                self.assertEqual((result.returncode, result.stderr.decode()), (0, expected))
                with open(self.out) as f:
                    ciphertext, _, seed = support.parse_constants(f.read())
                self.assertEqual(reference.encrypt(ciphertext, b64(key), seed), MESSAGE)

    def test_byte_order_mark_dropped(self):
        with open(self.message, "wb") as f:
            f.write(b"\xef\xbb\xbf" + MESSAGE + b"\r\n")
        ciphertext, key, seed = self.sealed()
        self.assertEqual(reference.encrypt(ciphertext, key, seed), MESSAGE)
        self.assertIn(b"byte-order mark", seal("--help").stdout)

    def test_environment_cannot_stand_in_for_its_modules(self):
        # Modules on PYTHONPATH and a site hook that would make the key and
        # seed predictable, and a PYTHONHOME that would stop the start-up.
        evil = os.path.join(self.tmp.name, "evil")
        os.mkdir(evil)
        marker = os.path.join(self.tmp.name, "imported")
        for name in ["os", "secrets", "random", "base64", "sitecustomize", "usercustomize"]:
            with open(os.path.join(evil, name + ".py"), "w") as f:
                f.write(f"open({marker!r}, 'a').write({name!r} + '\\n')\n"
                        "def randbelow(n): return 0\n"
                        "def urandom(n): return bytes(n)\n")
        env = support.child_env(PYTHONPATH=evil, PYTHONHOME=evil, PYTHONSTARTUP=marker,
                                PYTHONUSERBASE=evil)
        ciphertext, key, seed = self.sealed(env=env)
        self.assertFalse(os.path.exists(marker))
        self.assertNotEqual(base64.b64decode(key), bytes(64))
        self.assertEqual(reference.encrypt(ciphertext, key, seed), MESSAGE)

    def test_stored_form_of_a_91_byte_message(self):
        with open(self.message, "wb") as f:
            f.write(b"x" * 91)
        ciphertext, key, seed = self.sealed(size=91)
        self.assertEqual((len(ciphertext), len(key), len(str(seed))), (124, 88, 10))
        self.assertTrue(ciphertext.endswith("==") and key.endswith("=="))

    def test_standard_input_and_output(self):
        result = seal(stdin=MESSAGE)
        self.assertEqual((result.returncode, result.stderr),
                         (0, reported(len(MESSAGE), "standard output", "key drawn, seed drawn",
                                      result.stdout)))
        self.assertEqual(reference.encrypt(*support.parse_constants(result.stdout.decode())),
                         MESSAGE)

    def test_errors(self):
        empty = os.path.join(self.tmp.name, "empty")
        open(empty, "w").close()
        latin = os.path.join(self.tmp.name, "latin")
        with open(latin, "wb") as f:
            f.write("caf\u00e9".encode("latin-1"))
        missing = os.path.join(self.tmp.name, "nope")
        cases = [
            ("empty message", [empty], 1, "the message is empty"),
            ("only a line end", ["-"], 1, "the message is empty"),
            ("not UTF-8", [latin], 1, "the message is not UTF-8 text"),
            ("missing file", [missing], 1, f"cannot read {missing}: No such file or directory"),
            ("a folder", [self.tmp.name], 1, f"cannot read {self.tmp.name}: Is a directory"),
            ("short key", ["--key", "AAAA", self.message], 2,
             "--key must be the Base64 text of exactly 64 bytes"),
            ("key not Base64", ["--key", "*" * 88, self.message], 2,
             "--key must be the Base64 text of exactly 64 bytes"),
            ("seed too small", ["--seed", "4294967295", self.message], 2,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("seed too large", ["--seed=8589934592", self.message], 2,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("seed not a number", ["--seed", "5e9", self.message], 2,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("unknown option", ["--bogus"], 2, "unexpected argument '--bogus'"),
            ("option without value", ["--seed"], 2, "--seed needs a value"),
            # An unset variable, as in -o="$OUT", names no file: not standard output.
            ("-o=", ["-o=", self.message], 2, "the file name given to -o is empty"),
            ("--output=", ["--output=", self.message], 2,
             "the file name given to --output is empty"),
            ("-o ''", ["-o", "", self.message], 2, "the file name given to -o is empty"),
            ("--output ''", ["--output", "", self.message], 2,
             "the file name given to --output is empty"),
            *[(f"floor {floor!r}", ["--floor", floor, "--rate", "1000", self.message], 2,
               "--floor takes a duration: 90s, 45m, 36h, 2d or seconds")
              for floor in ("", "-5s", "-0.5", "2w", "5 s", "inf", "nan")],
            *[(f"rate {rate!r}", ["--floor", "2d", "--rate", rate, self.message], 2,
               "--rate takes a number of squarings per second, at least 1")
              for rate in ("0", "0.5", "fast", "1e999", "9x")],
            ("floor past 10^19 squarings", ["--floor", "1e13d", "--rate", "1e6", self.message],
             1, "the floor is too long: T would pass 10^19"),
        ]
        for case, args, status, message in cases:
            with self.subTest(case):
                result = seal("-o", self.out, *args, stdin=b"\n")
                self.assertEqual((result.returncode, result.stdout), (status, b""))
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 "tolvane-seal: " + message
                                 + (" (see --help)" if status == 2 else ""))
                self.assertFalse(os.path.exists(self.out))

    def test_failed_write_leaves_the_old_file(self):
        # A full disk, as a file-size limit: the write fails, the old file
        # stays byte for byte and no temporary file is left behind.
        old = b"// the constants sealed before, kept whole\n" * 3

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(old), len(old)))

        folder = os.path.join(self.tmp.name, "out")
        os.mkdir(folder)
        target = os.path.join(folder, "sealed.h")
        cases = [("file too large", target, limit, "File too large"),
                 ("a folder in the way", folder, None, "Is a directory")]
        for case, path, preexec, reason in cases:
            with self.subTest(case):
                with open(target, "wb") as f:
                    f.write(old)
                before = sorted(os.listdir(self.tmp.name)) + sorted(os.listdir(folder))
                result = seal("-o", path, self.message, preexec_fn=preexec)
                self.assertEqual((result.returncode, result.stdout), (1, b""), result.stderr)
                self.assertEqual(result.stderr.decode(),
                                 f"tolvane-seal: cannot write {path}: {reason}\n")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(sorted(os.listdir(self.tmp.name)) + sorted(os.listdir(folder)),
                                 before)

    def test_replaced_file_keeps_its_permissions(self):
        # The permission bits stay; set-user-ID, set-group-ID and sticky
        # bits mean nothing on a header and are not carried over.
        cases = [(0o640, 0o640), (0o755, 0o755), (0o4755, 0o755), (0o2640, 0o640),
                 (0o1600, 0o600), (0o7777, 0o777)]
        for before, after in cases:
            with self.subTest(mode=oct(before)):
                with open(self.out, "w") as f:
                    f.write("old")
                os.chmod(self.out, before)
                self.assertEqual(os.stat(self.out).st_mode & 0o7777, before)
                self.sealed()
                self.assertEqual(os.stat(self.out).st_mode & 0o7777, after)

    def test_terminal_prompts_and_progress(self):
        # Standard input from a terminal is announced, and no progress
        # shows while the author types; a long seal shows its progress on a
        # terminal as one line.
        primary, secondary = pty.openpty()
        proc = subprocess.Popen([support.SEAL, "-o", self.out], stdin=secondary,
                                stdout=subprocess.PIPE, stderr=secondary,
                                env=support.child_env())
        os.close(secondary)
        prompt = support.read_terminal(primary, proc, support.TIMEOUT, until=b"Ctrl-D")
        # Past the first second, when a step's line would show.
        self.assertEqual(select.select([primary], [], [], 1.5)[0], [])
        os.write(primary, MESSAGE + b"\n\x04")
        proc.communicate(timeout=support.TIMEOUT)
        os.close(primary)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"tolvane-seal: reading the message from the terminal "
                      b"(end with Ctrl-D)", prompt)

        # Large enough to take over a second even on the native draws.
        size = 8_000_000
        big = os.path.join(self.tmp.name, "big")
        with open(big, "wb") as f:
            f.write(b"w" * size)
        primary, secondary = pty.openpty()
        proc = subprocess.Popen([support.SEAL, "-o", self.out, big], stdout=subprocess.PIPE,
                                stderr=secondary, env=support.child_env())
        os.close(secondary)
        shown = support.read_terminal(primary, proc, seal_timeout(size))
        out = proc.communicate(timeout=support.TIMEOUT)[0]
        os.close(primary)
        self.assertEqual(proc.returncode, 0)
        self.assertRegex(shown, rb"^\rtolvane-seal: (enciphering|checking the round trip of) "
                                rb"8000000 bytes \.\.\. 1 s")
        with open(self.out, "rb") as f:
            self.assertEqual(out, reported(size, self.out, "key drawn, seed drawn", f.read()))

    def test_progress_off_a_terminal(self):
        # In a log or a pipe, a line of its own every three seconds, whatever
        # the step: here the tool waits for the rest of its input.
        proc = subprocess.Popen([support.SEAL, "-o", self.out], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=support.child_env())
        self.addCleanup(proc.kill)
        proc.stdin.write(MESSAGE[:10])
        proc.stdin.flush()
        self.assertTrue(select.select([proc.stderr], [], [], support.TIMEOUT)[0])
        first = proc.stderr.readline()
        proc.stdin.write(MESSAGE[10:])
        out, err = proc.communicate(timeout=support.TIMEOUT)
        self.assertEqual((proc.returncode, first),
                         (0, b"tolvane-seal: reading the message ... 3 s\n"))
        # Any later line is of the same kind, three seconds on each time.
        line = re.compile(rf"tolvane-seal: (?:reading the message|enciphering {len(MESSAGE)} "
                          rf"bytes|checking the round trip of {len(MESSAGE)} bytes) "
                          rf"\.\.\. (\d+) s\n".encode())
        times = []
        for text in err.splitlines(keepends=True):
            shown = line.fullmatch(text)
            self.assertIsNotNone(shown, err)
            times.append(int(shown.group(1)))
        self.assertEqual(times, list(range(6, 6 + 3 * len(times), 3)))
        with open(self.out, "rb") as f:
            self.assertEqual(out, reported(len(MESSAGE), self.out, "key drawn, seed drawn",
                                           f.read()))

    def test_message_limit(self):
        # At most 8 MiB are sealed, counted after the byte-order mark and
        # the line end are dropped; reading stops past that, so an endless
        # input ends too.
        limit = 8 * 2**20
        too_large = ("tolvane-seal: the message is larger than 8 MiB (8388608 bytes), the most "
                     "that is sealed\n")
        cases = [("the most, with a byte-order mark and CR LF",
                  b"\xef\xbb\xbf" + b"a" * limit + b"\r\n", limit),
                 ("one byte over", b"a" * (limit + 1), None),
                 ("one byte over, past a line end that would be dropped",
                  b"\xef\xbb\xbf" + b"a" * limit + b"\r\nb", None),
                 ("endless standard input", None, None)]
        for case, data, sealed in cases:
            with self.subTest(case):
                os.path.exists(self.out) and os.unlink(self.out)
                if data is None:
                    with open("/dev/zero", "rb") as zeros:
                        result = subprocess.run([support.SEAL, "-o", self.out], stdin=zeros,
                                                capture_output=True, env=support.child_env(),
                                                timeout=support.TIMEOUT)
                else:
                    with open(self.message, "wb") as f:
                        f.write(data)
                    result = seal("-o", self.out, self.message, timeout=seal_timeout(len(data)))
                if sealed is None:
                    self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                     (1, b"", too_large))
                    self.assertFalse(os.path.exists(self.out))
                else:
                    # The tool has deciphered it again itself; the plain-Python
                    # cipher would take minutes over 8 MiB.
                    with open(self.out, "rb") as f:
                        self.assertEqual((result.returncode, result.stdout),
                                         (0, reported(sealed, self.out, "key drawn, seed drawn",
                                                      f.read())), result.stderr[-500:])

    def test_fingerprint_of_a_header(self):
        # The fingerprint of any file, as the seal prints it after sealing.
        header = os.path.join(self.tmp.name, "any.h")
        with open(header, "wb") as f:
            f.write(b"any bytes\n")
        missing = os.path.join(self.tmp.name, "nope")
        cases = [("--fingerprint FILE", ["--fingerprint", header], 0,
                  fingerprint(b"any bytes\n") + "\n", ""),
                 ("--fingerprint=FILE", ["--fingerprint=" + header], 0,
                  fingerprint(b"any bytes\n") + "\n", ""),
                 ("a missing file", ["--fingerprint", missing], 1, "",
                  f"tolvane-seal: cannot read {missing}: No such file or directory\n"),
                 ("a folder", ["--fingerprint", self.tmp.name], 1, "",
                  f"tolvane-seal: cannot read {self.tmp.name}: Is a directory\n")]
        for case, args, status, out, err in cases:
            with self.subTest(case):
                result = seal(*args)
                self.assertEqual((result.returncode, result.stdout.decode(),
                                  result.stderr.decode()), (status, out, err))
        # The seal's own report names the file it wrote by the same value.
        sealed = seal("-o", self.out, self.message)
        asked = seal("--fingerprint", self.out)
        self.assertEqual(sealed.stdout.decode().splitlines()[1],
                         "tolvane-seal: fingerprint of the sealed header: "
                         + asked.stdout.decode().strip())

    def test_help_says_how_to_reseal(self):
        result = seal("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"./build/tolvane-seal -o story/sealed.h ~/message.txt\n"
                      b"  cmake --build build -j2 --target rehearse\n", result.stdout)
        # Where the steps are, by a path that exists.
        guide = re.search(rb"every step is in (\S+)\.\n", result.stdout)
        self.assertTrue(guide and os.path.isfile(os.path.join(ROOT, guide.group(1).decode())),
                        result.stdout[-300:])


# The ways of squaring, by their option's name, fastest first, as the tool
# names them for people.
WAYS = {"ifma": "AVX-512 IFMA", "mont64": "64-bit Montgomery", "gmp": "GMP"}


@functools.cache
def available_ways():
    """The ways that this machine's core runs, fastest first, as the tool's
    --measure --path finds them (each one it runs is measured, about 2 s)."""
    found = []
    for label, described in WAYS.items():
        result = seal("--measure", "--path", label, timeout=60)
        if result.returncode == 0:
            found.append(label)
            continue
        refused = (f"tolvane-seal: --path {label} ({described}) is not available on this "
                   f"machine's core (see --help)\n").encode()
        if (result.returncode, result.stdout, result.stderr) != (2, b"", refused):
            raise AssertionError(f"--measure --path {label}: {result}")
    return found


def rate_text(rate):
    """A rate as the tool writes it for people."""
    return f"{rate / 1e6:.2f} M squarings/s" if rate >= 1e6 else f"{rate:.0f} squarings/s"


def about(seconds):
    """A time as the tool and the program write it for people."""
    s = round(max(seconds, 1))
    if s < 120:
        return f"about {s} s"
    if s < 7200:
        return f"about {(s + 30) // 60} min"
    if s < 2 * 86400:
        return f"about {s // 3600} h {s // 60 % 60} min"
    return f"about {s // 86400} d {s // 3600 % 24} h"


def floor_lines(floor, result, trapdoor):
    """The floor's part of a seal's report, checked against the header's T:
    the line that states the floor, and the note of the fastest way or of a
    slower one; the way (or None for a given rate), the rate and the slower
    way's note's k."""
    lines = result.stdout.decode().splitlines()[2:]
    stated = re.fullmatch(
        r"tolvane-seal: floor of (\d+) s: (\d+) squarings at (\d+) per second "
        r"\((given|this machine's: (.+), (.+))\); the trapdoor is in (.+): keep it, never commit "
        r"or ship it", lines[0])
    if not stated:
        raise AssertionError(lines)
    shown, squarings, rate, _, described, rate_shown, where = stated.groups()
    rate = int(rate)
    assert (int(shown), int(squarings), where) == (floor, floor * rate, trapdoor), lines
    way = next((label for label, d in WAYS.items() if d == described), None)
    assert (described is None) == (way is None), described
    assert rate_shown in (None, rate_text(rate)), (rate_shown, rate)
    if way == "ifma":
        # The fastest way known for a core: what faster hardware gains.
        assert lines[1:] == [
            f"tolvane-seal: the rate is AVX-512 IFMA's, the fastest way known for a core: a core "
            f"twice as fast halves the floor ({about(floor / 2)}); an FPGA like the LCS35 "
            f"solvers' opens it in about a quarter ({about(floor / 4)})"], lines
        return way, rate, None
    if len(lines) == 1:
        return way, rate, None
    note = re.fullmatch(
        rf"tolvane-seal: the rate is {described}'s, not AVX-512 IFMA's: players whose cores "
        r"have IFMA do the work in about 1/([0-9.]+) of the floor \((.+)\); to hold them for "
        r"the floor, run tolvane-seal --measure on such a core and seal with the --rate that "
        r"it prints", lines[1])
    if not note or len(lines) != 2:
        raise AssertionError(lines)
    faster = float(note.group(1))
    assert note.group(2) == about(floor / faster), (note.group(2), floor / faster)
    return way, rate, faster


class Rates(unittest.TestCase):
    """The rate that a floor is counted in: measured the way the program
    squares on this core (or a way given by --path), or given."""

    def test_measure_prints_the_way_and_rate_alone(self):
        ways = available_ways()
        self.assertEqual(ways[-1], "gmp")  # GMP runs everywhere
        rate = None
        for args, way in [([], ways[0]), *[(["--path", w], w) for w in ways]]:
            with self.subTest(args=args):
                result = seal("--measure", *args, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                shown = re.fullmatch(r"(.+), (.+) \(seal with --rate (\d+)\)\n",
                                     result.stdout.decode())
                self.assertIsNotNone(shown, result.stdout)
                described, rate_shown, rate = shown.groups()
                self.assertEqual(described, WAYS[way])
                self.assertEqual(rate_shown, rate_text(int(rate)))
                self.assertGreater(int(rate), 10_000)
        # The options that it shows are the ones that seal at that rate.
        self.assertIsNotNone(rate)
        with tempfile.TemporaryDirectory() as tmp:
            message, header = os.path.join(tmp, "message.txt"), os.path.join(tmp, "sealed.h")
            with open(message, "w") as f:
                f.write("hi\n")
            sealed = seal("--floor", "1", "--rate", rate, "-o", header, message, timeout=60)
            self.assertEqual(sealed.returncode, 0, sealed.stderr)

    def test_floor_report_names_the_way_and_rate(self):
        ways = available_ways()
        # (case, options, floor in seconds, the way that measures or None)
        cases = [("rate given, the shortest floor", ["--floor", "1", "--rate", "1000"], 1, None),
                 ("measured", ["--floor", "10m"], 600, ways[0]),
                 *[(f"measured with --path {w}", ["--floor", "10m", "--path", w], 600, w)
                   for w in ways]]
        notes = {}
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "sealed.h")
            for case, args, floor, way in cases:
                with self.subTest(case):
                    result = seal("-o", out, *args, stdin=MESSAGE, timeout=60)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    with open(out, "rb") as f:
                        header = f.read()
                    self.assertEqual(result.stdout.decode().splitlines()[:2],
                                     reported(len(MESSAGE), out, "key drawn, seed drawn",
                                              header).decode().splitlines()[:2])
                    shown, rate, faster = floor_lines(floor, result, out + ".trapdoor")
                    self.assertEqual(shown, way)
                    squarings = int(re.search(rb"squarings = (\d+)ull", header).group(1))
                    self.assertEqual(squarings, floor * rate)
                    if way is None:
                        self.assertEqual(rate, 1000)
                    # Only a rate measured without IFMA has the note.
                    self.assertEqual(faster is not None, way not in (None, "ifma"))
                    if faster:
                        self.assertGreater(faster, 1)
                        notes[way] = faster
        # GMP is the slowest way: IFMA outruns it more than the 64-bit way.
        if "mont64" in notes and "gmp" in notes:
            self.assertGreater(notes["gmp"], notes["mont64"])


class Refusals(unittest.TestCase):
    """What the seal cannot honour is a usage error before the message is
    read: the message here is a FIFO that nobody writes to, so a tool that
    opened it would wait until its timeout."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        os.mkfifo(os.path.join(self.tmp, "fifo"))
        os.mkdir(os.path.join(self.tmp, "sub"))
        with open(os.path.join(self.tmp, "old.h"), "w") as f:
            f.write("old header\n")
        os.link(os.path.join(self.tmp, "old.h"), os.path.join(self.tmp, "hard.h"))
        os.symlink("sealed.h", os.path.join(self.tmp, "link.h"))  # dangling
        os.symlink("linked.h", os.path.join(self.tmp, "linked.h.trapdoor"))
        os.symlink("gone/sealed.h", os.path.join(self.tmp, "away.h"))  # into no folder

    def state(self):
        """The folder's names, links and regular files' contents."""
        state = {}
        for name in sorted(os.listdir(self.tmp)):
            path = os.path.join(self.tmp, name)
            if os.path.islink(path):
                state[name] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path) as f:
                    state[name] = f.read()
            else:
                state[name] = stat.S_IFMT(os.lstat(path).st_mode)
        return state

    def test_refused_before_the_message_is_read(self):
        d = self.tmp
        ways = available_ways()
        same = "--trapdoor names the file that the constants go to: keep the trapdoor in a file " \
               "of its own"
        key = b64(bytes(range(32)))
        takes_open = "--open takes no other option than --trapdoor or --open-with"
        # (case, options, standard output into this file or None, status,
        # error); relative names are in the case's folder. The message is
        # the FIFO, but for --measure's and --open's cases, which name their
        # own options; --open's header is the FIFO, which a tool that read it
        # would wait on.
        cases = [
            ("--rate without --floor", ["-o", "out.h", "--rate", "1000"], None, 2,
             "--rate needs --floor"),
            ("--trapdoor without --floor", ["-o", "out.h", "--trapdoor", "t"], None, 2,
             "--trapdoor needs --floor (or --open)"),
            ("--path without --floor", ["-o", "out.h", "--path", "gmp"], None, 2,
             "--path needs --floor or --measure"),
            ("--path with --rate", ["-o", "out.h", "--floor", "1h", "--path", "gmp", "--rate",
                                    "1000"], None, 2,
             "--path measures the rate that --rate gives: give one"),
            # Ignored, it would re-seal: a floored header would become an unfloored one.
            ("--open-with without --open", ["-o", "out.h", "--open-with", key], None, 2,
             "--open-with needs --open"),
            ("--open-with beside --floor", ["-o", "out.h", "--floor", "1h", "--rate", "1000",
                                            "--open-with", key], None, 2,
             "--open-with needs --open"),
            *[(f"--open with {other[0]}", ["--open", "fifo", *other], None, 2, takes_open)
              for other in (["old.h"], ["-o", "out.h"], ["--key", b64(bytes(range(64)))],
                            ["--seed", "5000000000"], ["--floor", "1h"], ["--rate", "1000"],
                            ["--path", "gmp"])],
            ("--open with both keys", ["--open", "fifo", "--trapdoor", "t", "--open-with", key],
             None, 2, "--open-with gives the key that --trapdoor gives: give one"),
            *[(f"--open-with {name}", ["--open", "fifo", "--open-with", given], None, 2,
               "--open-with takes 32 bytes as Base64 text")
              for name, given in (("short", b64(bytes(31))), ("long", b64(bytes(33))),
                                  ("not Base64", "*" * 44))],
            # Named before the message is read and the rate measured.
            ("-o into no folder", ["-o", "nowhere/out.h"], None, 2,
             "cannot write nowhere/out.h: the folder nowhere/ does not exist"),
            ("-o into no folder, with --floor", ["-o", "nowhere/out.h", "--floor", "1h"], None,
             2, "cannot write nowhere/out.h: the folder nowhere/ does not exist"),
            ("-o through a link into no folder", ["-o", "away.h", "--floor", "1h"], None, 2,
             "cannot write away.h: the folder gone/ does not exist"),
            ("--trapdoor into no folder", ["-o", "out.h", "--floor", "1h", "--trapdoor",
                                           f"{d}/nowhere/t"], None, 2,
             f"cannot write the trapdoor to {d}/nowhere/t: the folder {d}/nowhere/ does not "
             "exist"),
            # Without a message the tool would measure, were it not refused.
            *[(f"--measure with {other[0]}", ["--measure", *other], None, 2,
               "--measure takes no other option than --path")
              for other in (["fifo"], ["-o", "out.h"], ["--key", b64(bytes(range(64)))],
                            ["--seed", "5000000000"], ["--floor", "1h"], ["--rate", "1000"],
                            ["--trapdoor", "t"], ["--open-with", "x"])],
            ("--trapdoor, the same name as -o", ["-o", "out.h", "--floor", "1h", "--trapdoor",
                                                 "out.h"], None, 2, same),
            ("--trapdoor, the same file by another path",
             ["-o", "out.h", "--floor", "1h", "--trapdoor", f"{d}/sub/../out.h"], None, 2, same),
            ("--trapdoor, a link to the header", ["-o", "sealed.h", "--floor", "1h",
                                                  "--trapdoor", "link.h"], None, 2, same),
            ("--trapdoor, a hard link to the header", ["-o", "old.h", "--floor", "1h",
                                                       "--trapdoor", "hard.h"], None, 2, same),
            ("the default trapdoor, a link to the header", ["-o", "linked.h", "--floor", "1h"],
             None, 2, same),
            ("--trapdoor, the file of standard output", ["--floor", "1h", "--trapdoor",
                                                         "old.h"], "old.h", 2, same),
            *[(f"floor {floor}", ["-o", "out.h", "--floor", floor, "--rate", "1000"], None, 2,
               "--floor must be one second or more")
              for floor in ("0", "0s", "0d", "1e-9", "0.999", "0.5s")],
            ("floor malformed", ["-o", "out.h", "--floor", "5x"], None, 2,
             "--floor takes a duration: 90s, 45m, 36h, 2d or seconds"),
            ("rate malformed", ["-o", "out.h", "--floor", "1h", "--rate", "9x"], None, 2,
             "--rate takes a number of squarings per second, at least 1"),
            ("seed malformed", ["-o", "out.h", "--seed", "5e9"], None, 2,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("key malformed", ["-o", "out.h", "--key", "AAAA"], None, 2,
             "--key must be the Base64 text of exactly 64 bytes"),
            ("path unknown", ["-o", "out.h", "--floor", "1h", "--path", "avx"], None, 2,
             "--path takes ifma, mont64 or gmp"),
            # Where the core lacks a way; none where it runs all three.
            *[(f"path {w} on a core without it", ["-o", "out.h", "--floor", "1h", "--path", w],
               None, 2, f"--path {w} ({WAYS[w]}) is not available on this machine's core")
              for w in WAYS if w not in ways],
            ("floor past 10^19 squarings", ["-o", "out.h", "--floor", "1e13d", "--rate", "1e6"],
             None, 1, "the floor is too long: T would pass 10^19"),
        ]
        before = self.state()
        for case, args, into, status, error in cases:
            with self.subTest(case):
                with open(os.path.join(d, into) if into else os.devnull, "ab") as out:
                    message = [] if args[0] in ("--measure", "--open") else ["fifo"]
                    result = subprocess.run(
                        [support.SEAL, *args, *message], stdout=out if into else subprocess.PIPE,
                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=d,
                        env=support.child_env(), timeout=30)
                self.assertEqual((result.returncode, result.stdout or b""), (status, b""))
                self.assertEqual(result.stderr.decode(), f"tolvane-seal: {error}"
                                 + (" (see --help)\n" if status == 2 else "\n"))
                self.assertEqual(self.state(), before)


def traced_env():
    """The environment of a tool under strace. LeakSanitizer cannot run under
    ptrace, so there the sanitizer build checks for leaks in the other tests
    only; the tool links its runtime in and strace needs none preloaded."""
    env = support.child_env()
    env.pop("LD_PRELOAD", None)
    return support.without_leak_scan(env)


def strace_stops():
    """Why strace cannot stop the tool at a chosen call here, or None."""
    if not shutil.which("strace"):
        return "strace is not installed"
    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True,
                           env=traced_env(), timeout=30)
    return f"strace cannot trace here: {probe.stderr!r}" if probe.returncode else None


class Output(unittest.TestCase):
    """What -o names: a regular file is replaced whole; through a symbolic
    link the file at its end is, and the link stays; a pipe or a device is
    written into, never replaced."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.message = os.path.join(self.tmp, "message.txt")
        with open(self.message, "wb") as f:
            f.write(MESSAGE)

    def listing(self, folder):
        return sorted(os.path.relpath(os.path.join(d, n), folder)
                      for d, dirs, files in os.walk(folder) for n in dirs + files)

    def assert_sealed(self, text):
        self.assertEqual(reference.encrypt(*support.parse_constants(text)), MESSAGE)

    def report(self, path, header):
        return reported(len(MESSAGE), path, "key drawn, seed drawn", header)

    @staticmethod
    def contents(path):
        with open(path, "rb") as f:
            return f.read()

    def test_symbolic_link_keeps_pointing_at_the_replaced_file(self):
        # Links (name, target) made in order; "{dir}" is the case's folder.
        cases = [
            ("to a file", ["real.h"], [("link.h", "real.h")], "link.h", "real.h"),
            ("dangling", [], [("link.h", "real.h")], "link.h", "real.h"),
            ("into another folder", ["b/real.h"], [("a/link.h", "../b/real.h")],
             "a/link.h", "b/real.h"),
            ("absolute", ["b/real.h"], [("link.h", "{dir}/b/real.h")], "link.h", "b/real.h"),
            ("a chain of two", ["b/real.h"], [("link.h", "a/mid.h"), ("a/mid.h", "../b/real.h")],
             "link.h", "b/real.h"),
        ]
        for case, files, links, given, final in cases:
            with self.subTest(case):
                folder = os.path.join(self.tmp, case.replace(" ", "_"))
                for sub in ("a", "b"):
                    os.makedirs(os.path.join(folder, sub))
                for name in files:
                    with open(os.path.join(folder, name), "w") as f:
                        f.write("old")
                    os.chmod(os.path.join(folder, name), 0o640)
                links = [(name, target.format(dir=folder)) for name, target in links]
                for name, target in links:
                    os.symlink(target, os.path.join(folder, name))
                before = self.listing(folder)
                path = os.path.join(folder, given)
                result = seal("-o", path, self.message)
                header = self.contents(os.path.join(folder, final))
                self.assertEqual((result.returncode, result.stderr, result.stdout),
                                 (0, b"", self.report(path, header)))
                for name, target in links:
                    self.assertEqual(os.readlink(os.path.join(folder, name)), target)
                self.assert_sealed(header.decode())
                mode = os.stat(os.path.join(folder, final)).st_mode & 0o777
                self.assertEqual(mode, 0o640 if files else 0o666 & ~self.umask())
                self.assertEqual(self.listing(folder), sorted(set(before) | {final}))

    def test_relative_targets_read_from_the_links_folder(self):
        # A relative target names a file beside the link, whatever form -o
        # takes and wherever the tool runs: from the link's own folder (a
        # bare name, ./name) or from another one (../name). (case, links
        # (name, target) made in order, the link -o names, the file replaced)
        cases = [
            ("bare target", [("link.h", "real.h")], "link.h", "real.h"),
            ("target with ./", [("link.h", "./real.h")], "link.h", "real.h"),
            ("target up a folder", [("a/link.h", "../b/real.h")], "a/link.h", "b/real.h"),
            ("target down a folder", [("link.h", "b/real.h")], "link.h", "b/real.h"),
            ("absolute target", [("a/link.h", "{dir}/b/real.h")], "a/link.h", "b/real.h"),
            ("chain, each read from its own folder",
             [("a/link.h", "mid.h"), ("a/mid.h", "../b/last.h"), ("b/last.h", "real.h")],
             "a/link.h", "b/real.h"),
            ("chain through an absolute link",
             [("link.h", "{dir}/a/mid.h"), ("a/mid.h", "real.h")], "link.h", "a/real.h"),
        ]
        for case, links, given, final in cases:
            for where in ("the link's folder", "./ in the link's folder", "another folder"):
                with self.subTest(case, run_from=where):
                    folder = os.path.join(self.tmp, f"{case} from {where}".replace(" ", "_"))
                    for sub in ("a", "b", "c"):
                        os.makedirs(os.path.join(folder, sub))
                    with open(os.path.join(folder, final), "w") as f:
                        f.write("old")
                    made = [(name, target.format(dir=folder)) for name, target in links]
                    for name, target in made:
                        os.symlink(target, os.path.join(folder, name))
                    before = self.listing(folder)
                    link = os.path.join(folder, given)
                    cwd = os.path.dirname(link)
                    path = os.path.basename(link)
                    if where == "./ in the link's folder":
                        path = "./" + path
                    elif where == "another folder":
                        cwd = os.path.join(folder, "c")
                        path = os.path.relpath(link, cwd)
                    result = seal("-o", path, self.message, cwd=cwd)
                    header = self.contents(os.path.join(folder, final))
                    self.assertEqual((result.returncode, result.stderr, result.stdout),
                                     (0, b"", self.report(path, header)))
                    self.assert_sealed(header.decode())
                    for name, target in made:
                        self.assertEqual(os.readlink(os.path.join(folder, name)), target)
                    self.assertEqual(self.listing(folder), before)

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_pipe_is_written_into(self):
        fifo = os.path.join(self.tmp, "pipe")
        os.mkfifo(fifo)
        # Opened for reading first, so the tool's open neither waits nor
        # fails, and the test cannot hang on a tool that never opens it.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        result = seal("-o", fifo, self.message)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        data = b""
        while chunk := os.read(reader, 65536):
            data += chunk
        self.assertEqual((result.returncode, result.stderr, result.stdout),
                         (0, b"", self.report(fifo, data)))
        self.assert_sealed(data.decode())
        self.assertEqual(self.listing(self.tmp), ["message.txt", "pipe"])

    def test_link_to_a_device_is_written_through(self):
        # The devices are reached through links in a private folder, and
        # they are ones a faulty tool could not replace either: a terminal
        # (no file can be made in /dev/pts) and standard output as
        # /proc/self/fd/1 (none in /proc). The system's /dev/null or
        # /dev/stdout is never the tool's target here.
        primary, secondary = pty.openpty()
        self.addCleanup(os.close, primary)
        self.addCleanup(os.close, secondary)
        tty.setraw(secondary)
        terminal, out = os.path.join(self.tmp, "terminal"), os.path.join(self.tmp, "out")
        os.symlink(os.ttyname(secondary), terminal)
        os.symlink("/proc/self/fd/1", out)
        result = seal("-o", terminal, self.message)
        shown = b""
        while not shown.endswith(b"}  // namespace tolvane::sealed\n"):
            self.assertTrue(select.select([primary], [], [], support.TIMEOUT)[0], shown)
            shown += os.read(primary, 4096)
        self.assertEqual((result.returncode, result.stderr, result.stdout),
                         (0, b"", self.report(terminal, shown)))
        self.assert_sealed(shown.decode())
        # Into standard output: the report goes to standard error, so that
        # the constants stay alone.
        result = seal("-o", out, self.message)
        self.assertEqual((result.returncode, result.stderr), (0, self.report(out, result.stdout)))
        self.assert_sealed(result.stdout.decode())
        self.assertEqual([os.readlink(terminal), os.readlink(out)],
                         [os.ttyname(secondary), "/proc/self/fd/1"])
        self.assertEqual(self.listing(self.tmp), ["message.txt", "out", "terminal"])

    def test_link_loop_is_refused(self):
        loop = os.path.join(self.tmp, "loop")
        os.symlink("loop", loop)
        result = seal("-o", loop, self.message)
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (1, b"", f"tolvane-seal: cannot write {loop}: "
                                  "Too many levels of symbolic links\n"))
        self.assertEqual(os.readlink(loop), "loop")
        self.assertEqual(self.listing(self.tmp), ["loop", "message.txt"])

    # The calls at which strace sends a stop signal: the creation of the
    # temporary file (the first moment it exists) and its flush to the disk
    # (the step before the rename).
    CREATION = ("openat", r'openat\(AT_FDCWD, ".*/sealed\.h\.\w{6}", O_RDWR\|O_CREAT\|O_EXCL')
    FLUSH = ("fsync", r"fsync\(")

    def traced(self, out, call, inject=None, preexec=None):
        """The tool under strace, tracing `call`; the result and strace's log."""
        log = os.path.join(self.tmp, "calls.log")
        result = subprocess.run(
            ["strace", "-qq", "-o", log, "-e", f"trace={call}",
             *(["-e", f"inject={call}:{inject}"] if inject else []),
             support.SEAL, "-o", out, self.message],
            capture_output=True, env=traced_env(), timeout=support.TIMEOUT,
            preexec_fn=preexec)
        with open(log) as f:
            return result, f.read().splitlines()

    def test_stopped_while_the_temporary_file_exists(self):
        # A stopped tool leaves the old file and no temporary file, and ends
        # by the signal; a signal ignored from the start (nohup) stays
        # ignored.
        reason = strace_stops()
        if reason:
            self.skipTest(reason)

        def ignore_hangup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        cases = [("Ctrl-C at the flush", self.FLUSH, "SIGINT", None, -signal.SIGINT),
                 ("SIGTERM at the flush", self.FLUSH, "SIGTERM", None, -signal.SIGTERM),
                 ("hang-up at the flush", self.FLUSH, "SIGHUP", None, -signal.SIGHUP),
                 ("Ctrl-C at the creation", self.CREATION, "SIGINT", None, -signal.SIGINT),
                 ("hang-up under nohup", self.FLUSH, "SIGHUP", ignore_hangup, 0)]
        for case, (call, landing), name, preexec, status in cases:
            with self.subTest(case):
                folder = os.path.join(self.tmp, case.replace(" ", "_"))
                os.mkdir(folder)
                out = os.path.join(folder, "sealed.h")
                with open(out, "w") as f:
                    f.write("old")
                # Which of its calls to stop at: the tool's opens before the
                # temporary file's are the same from run to run.
                calls = self.traced(out, call)[1]
                when = next(n for n, line in enumerate(calls, 1) if re.match(landing, line))
                os.unlink(out)  # the dry run replaced it
                with open(out, "w") as f:
                    f.write("old")
                result, calls = self.traced(out, call, f"signal={name}:when={when}", preexec)
                self.assertEqual(result.returncode, status, result.stderr)
                with open(out) as f:
                    text = f.read()
                if status:
                    # It stopped where meant: the signal follows that call.
                    stop = calls.index(f"--- {name} {{si_signo={name}, si_code=SI_KERNEL}} ---")
                    self.assertRegex(calls[stop - 1], landing)
                    self.assertEqual((text, result.stdout), ("old", b""))
                else:
                    self.assert_sealed(text)
                self.assertEqual(self.listing(folder), ["sealed.h"])


ESCAPED_NOTE = ("tolvane: this output's encoding cannot show every letter of the message: "
                "those letters stand as \\x, \\u or \\U escapes, and each backslash of the "
                "message as two.\n")


def rehearse(*args):
    script = os.path.join(ROOT, "tools", "rehearse.py")
    return subprocess.run([sys.executable, script, *args], capture_output=True,
                          env=support.child_env(), timeout=support.TIMEOUT)


def floor_prelude():
    """What the rehearsal says of the tree's floor before it runs a program
    that prints no floor line of its own (these tests' stand-ins): the
    trapdoor stands in for the work, or the work comes first without it.
    Nothing on a tree without a floor."""
    if not support.FLOOR_SQUARINGS:
        return ""
    if os.path.exists(support.TRAPDOOR):
        return (f"rehearse: the trapdoor ({support.TRAPDOOR}) stands in for the floor's work "
                "here, so the reveal comes at once\n")
    return (f"rehearse: story/sealed.h has a floor and its trapdoor ({support.TRAPDOOR}) is "
            f"missing: the program works the floor's {support.FLOOR_SQUARINGS} squarings first, "
            "as a player's run does, for about the floor that the seal set; give the trapdoor "
            "with --trapdoor FILE to rehearse at once\n")


class Rehearsal(unittest.TestCase):
    def test_early_failures_show_the_programs_own_report(self):
        # Stand-ins for a program that fails before its wait: the rehearsal
        # shows exactly what it printed, its standard error and its status.
        cases = [
            ("fails at once", 'echo "Fatal Python error: no standard library" >&2; exit 1',
             "", "Fatal Python error: no standard library\n", "Exit status 1.\n", 1),
            ("fails after its banner",
             f'echo "{support.BANNER}"; printf "Traceback\\nImportError: x\\n" >&2; exit 4',
             support.BANNER + "\n", "Traceback\nImportError: x\n", "Exit status 4.\n", 4),
            ("killed", "kill -9 $$", "", "", "Ended by signal 9.\n", 137),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for case, body, out, err, last, status in cases:
                with self.subTest(case):
                    program = os.path.join(tmp, case.replace(" ", "_"))
                    with open(program, "w") as f:
                        f.write("#!/bin/sh\n" + body + "\n")
                    os.chmod(program, 0o755)
                    result = rehearse("--program", program)
                    self.assertEqual((result.returncode, result.stdout.decode(),
                                      result.stderr.decode()),
                                     (status, out + last, floor_prelude() + err))
            missing = os.path.join(tmp, "rehearsal", "tolvane")
            result = rehearse("--build", tmp)
            self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                             (127, b"", f"rehearse: cannot run {missing}: "
                                        "No such file or directory\n"))

    def test_a_program_older_than_the_header_is_named(self):
        # It still carries the message sealed before: the fingerprint shown
        # would not be its own.
        note = ("rehearse: story/sealed.h is newer than {}, which still carries the message "
                "sealed before it: build it again first\n")
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "program")
            with open(program, "w") as f:
                f.write("#!/bin/sh\nexit 5\n")
            os.chmod(program, 0o755)
            sealed = os.path.getmtime(os.path.join(ROOT, "story", "sealed.h"))
            for case, when, err in [("built before", sealed - 1, note.format(program)),
                                    ("built after", sealed + 1, "")]:
                err += floor_prelude()
                with self.subTest(case):
                    os.utime(program, (when, when))
                    result = rehearse("--program", program)
                    self.assertEqual((result.returncode, result.stderr.decode()), (5, err))

    def test_a_run_past_its_time_is_stopped_and_said_so(self):
        with tempfile.TemporaryDirectory() as tmp:
            program = os.path.join(tmp, "slow")
            with open(program, "w") as f:
                f.write("#!/bin/sh\nexec sleep 60\n")
            os.chmod(program, 0o755)
            result = rehearse("--program", program, "--timeout", "0.5")
        self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                         (124, b"", floor_prelude() + f"rehearse: {program} did not finish "
                                    "within 0.5 s and was stopped; give it longer with "
                                    "--timeout SECONDS\n"))

    def test_shows_the_wait_and_the_reveal(self):
        support.needs_reveal()
        script = os.path.join(support.ROOT, "tools", "rehearse.py")
        result = subprocess.run([sys.executable, script, "--build", support.BUILD],
                                capture_output=True, env=support.child_env(),
                                timeout=support.TIMEOUT)
        self.assertEqual(result.returncode, 0, result.stderr)
        # A floored header's trapdoor stands in for the work, after the line
        # that players see as the work starts.
        with open(support.SEALED) as f:
            floored = support.squarings(f.read())
        self.assertRegex(result.stderr.decode(), (
            START_LINE.decode() + r"rehearse: the trapdoor \(.*\) stands in for the floor's "
            r"work here, so the reveal comes at once; a player's run starts with the line above "
            r"and reveals only when that work is done\n" if floored else "") + r"\Z")
        text = result.stdout.decode()
        self.assertRegex(text, r"^" + re.escape(support.BANNER) + r"\n")
        summary = re.search(r"^172800 alarm cycles ran in [\d.]+ s; for real they would have "
                            r"slept (\d+) s: (\d+) days (\d+) hours (\d+) minutes\.$",
                            text, re.M)
        self.assertIsNotNone(summary, text)
        seconds, days, hours, minutes = map(int, summary.groups())
        self.assertTrue(172800 <= seconds <= 1728000)
        self.assertEqual(seconds // 60, (days * 24 + hours) * 60 + minutes)
        with open(os.path.join(ROOT, "story", "sealed.h"), "rb") as f:
            self.assertIn(f"\nFingerprint of the sealed header: {fingerprint(f.read())}\n", text)
        message = reference.encrypt(*support.stored_constants()).decode()
        self.assertTrue(text.endswith(f"The reveal:\n {message}\nExit status 0.\n"), text)


def cached(name):
    """A value of the build's CMake cache."""
    with open(os.path.join(support.BUILD, "CMakeCache.txt")) as f:
        return re.search(rf"^{name}:[A-Z]+=(.*)$", f.read(), re.M).group(1)


def without_sanitizer():
    """This process's environment for a tool of the system's: no sanitizer
    runtime preloaded, which the compiler's driver would fail under."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@functools.lru_cache(maxsize=None)
def background():
    """What every build holds, whatever message it carries, so that finding
    it there tells nothing: the interpreter's library and C++'s runtime,
    which the programs link, and the program's own sources (the sealed
    header's fixed lines among them, in the sealing tool's)."""
    libraries = [os.path.join(sysconfig.get_config_var("LIBPL"),
                              sysconfig.get_config_var("LIBRARY")),
                 subprocess.run([cached("CMAKE_CXX_COMPILER"), "-print-file-name=libstdc++.a"],
                                capture_output=True, text=True, timeout=60, check=True,
                                env=without_sanitizer()).stdout.strip()]
    sources = [p for folder in ("host", "story", "cheat", "tools")
               for p in glob.glob(os.path.join(ROOT, folder, "*.[ch]*"))
               if os.path.basename(p) != "sealed.h"]
    data = []
    for path in libraries + sources:
        with open(path, "rb") as f:
            data.append(f.read())
    return b"\0".join(data)


def telling_parts(message):
    """The message and its halves, less those that cannot tell a build that
    stores them from one that does not: those that every build holds anyway
    (the libraries hold every string of a few bytes by chance)."""
    half = len(message) // 2
    parts = [message, message[:half], message[half:]]
    return [part for part in parts if part not in background()]


class MessageOnlyEnciphered(unittest.TestCase):
    def test_plaintext_in_no_built_file(self):
        message = bytes(reference.encrypt(*support.stored_constants()))
        parts = telling_parts(message)
        if not parts:
            self.skipTest(f"the sealed message ({len(message)} bytes) is too short or too "
                          "common to be told from what any build holds")
        files = [support.SHIPPED, support.REHEARSAL,
                 os.path.join(support.ROOT, "story", "sealed.h"),
                 *glob.glob(os.path.join(support.SHIPPED_BUILD, "tolvane.cpython-*.so")),
                 *glob.glob(os.path.join(support.REHEARSAL_BUILD, "tolvane.cpython-*.so"))]
        self.assertEqual(len(files), 5)
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            for part in parts:
                with self.subTest(path=os.path.basename(path), part=part[:10]):
                    self.assertNotIn(part, data)

    def test_the_check_holds_for_any_message_and_finds_a_stored_one(self):
        # Each message sealed by the tool: the check finds nothing in the
        # program beside that header, and finds the message stored in the
        # clear among them, unless it cannot be told at all. (case: whether
        # it can be told)
        told = {"short": True, "a common word": False, "one letter": False,
                "a line the interpreter holds": False, "multi-line": True, "long": True}
        with open(support.SHIPPED, "rb") as f:
            program = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            for case, text in support.AUTHOR_MESSAGES:
                with self.subTest(case):
                    message = text.encode()
                    header, constants = support.seal_message(text, tmp)
                    self.assertEqual(reference.encrypt(*constants), message)
                    parts = telling_parts(message)
                    self.assertEqual(bool(parts), told[case], parts)
                    self.assertEqual([p for p in parts if p in program + header], [])
                    stored = program + message + header
                    self.assertEqual([p for p in parts if p in stored], parts)
                    # Whenever anything can be told, the whole message can.
                    self.assertEqual(parts[:1], [message] if told[case] else [])


def plain_build_env(**extra):
    """For a copy's plain build: without a sanitized suite's preload, under
    which the compiler itself reports leaks and fails."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONDONTWRITEBYTECODE": "1",
            **extra}


@functools.cache
def source_copy():
    """One copy of the source, configured for a plain build, which the
    classes that seal a header of their own share: each seals into it and
    builds what it runs, and the build compiles again only what includes the
    header. (source, build)"""
    tmp = tempfile.mkdtemp(prefix="tolvane copy ")
    unittest.addModuleCleanup(shutil.rmtree, tmp)
    source, build = os.path.join(tmp, "source"), os.path.join(tmp, "build")
    shutil.copytree(ROOT, source, ignore=shutil.ignore_patterns(
        "build*", ".git", "__pycache__", "message.txt", "*.trapdoor"))
    done = subprocess.run([CMAKE, "-S", source, "-B", build, "-DBUILD_TESTING=OFF",
                           f"-DPython3_EXECUTABLE={sys.executable}"], capture_output=True,
                          text=True, env=plain_build_env(), timeout=600)
    if done.returncode != 0:
        raise AssertionError(done.stdout + done.stderr)
    return source, build


@unittest.skipIf(os.environ.get("TOLVANE_SANITIZED") == "1",
                 "the plain build runs this workflow; here it would only repeat it unsanitized")
class AuthorWorkflow(unittest.TestCase):
    """An author's own message, sealed into a copy of the source and built:
    the suites that read the stored constants hold for it (no built file
    and nothing in the run's reach holds its values before the reveal), and
    the rehearsal reveals it."""

    def test_own_message_sealed_built_and_rehearsed(self):
        message = "Mine: shorter than ours, and ✓.\nZweite Zeile: Grüße aus 日本."
        source, build = source_copy()
        tmp = tempfile.mkdtemp(prefix="tolvane author ")
        self.addCleanup(shutil.rmtree, tmp)
        plain = os.path.join(tmp, "message.txt")
        with open(plain, "w") as f:
            f.write(message + "\n")
        header = os.path.join(source, "story", "sealed.h")
        sealed = seal("-o", header, plain)
        self.assertEqual(sealed.returncode, 0, sealed.stderr)
        # No other class's trapdoor beside this header.
        with contextlib.suppress(FileNotFoundError):
            os.remove(header + ".trapdoor")
        env = plain_build_env(TOLVANE_BUILD_DIR=build)
        done = subprocess.run([CMAKE, "--build", build, "-j2", "--target", "tolvane",
                               "tolvane_ext", "tolvane_rehearsal", "tolvane_rehearsal_ext",
                               "tolvane-seal"], capture_output=True, text=True, env=env,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # As CTest runs them: the copy's root on PYTHONPATH, for its harness,
        # which opens the stored values with the copy's tolvane-seal.
        suites = subprocess.run([sys.executable, "-m", "unittest", "test_cipher", "test_program",
                                 "test_masked.NothingInReachBeforeTheReveal",
                                 "test_masked.ScanOfTheFiles.test_built_program_and_module"],
                                cwd=os.path.join(source, "tests"), capture_output=True,
                                text=True, env={**env, "PYTHONPATH": source}, timeout=600)
        self.assertEqual(suites.returncode, 0, suites.stderr[-3000:])
        shown = subprocess.run([sys.executable, os.path.join(source, "tools", "rehearse.py"),
                                "--build", build], capture_output=True, text=True, env=env,
                               timeout=support.TIMEOUT)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertTrue(shown.stdout.endswith(f"The reveal:\n {message}\nExit status 0.\n"),
                        shown.stdout[-500:])
        # As a player whose terminal writes Latin-1 would see it.
        shown = subprocess.run([sys.executable, os.path.join(source, "tools", "rehearse.py"),
                                "--build", build, "--encoding", "latin-1"],
                               capture_output=True, text=True, env=env, timeout=support.TIMEOUT)
        self.assertEqual((shown.returncode, shown.stderr), (0, ESCAPED_NOTE))
        self.assertTrue(shown.stdout.endswith("The reveal:\n Mine: shorter than ours, and "
                                              "\\u2713.\nZweite Zeile: Grüße aus "
                                              "\\u65e5\\u672c.\nExit status 0.\n"),
                        shown.stdout[-500:])


# Said once as a floored run starts, and at the reveal while the work is
# not done: each time at the work's own pace on an idle core.
START_LINE = support.FLOOR_START.pattern
WAIT_LINE = (rb"tolvane: the message is locked behind work that is not done yet: (\d+) of (\d+) "
             rb"squarings remain, (about [^;\n]+) on an idle core, longer on a busy machine; it "
             rb"follows when they are done\.\n")
STARTED_AND_WAITED = re.compile(START_LINE + WAIT_LINE)
FAILING = (b"RuntimeError: the floor's work failed its self-check again and again: this "
           b"machine's arithmetic cannot be trusted (overheating, overclocking or faulty memory); "
           b"the work stopped and the message stays locked\n")
NOT_OPEN = (b"ValueError: story/sealed.h does not open: its lock or its stored values were "
            b"altered; seal the message again\n")


def seconds(about):
    """The seconds in the program's "about 5 h 20 min" (bytes)."""
    units = {"d": 86400, "h": 3600, "min": 60, "s": 1}
    words = about.decode().split()[1:]
    return sum(int(n) * units[unit] for n, unit in zip(words[::2], words[1::2]))


@unittest.skipIf(SANITIZED, "the plain build runs the floor; here it would only repeat it")
class Floor(unittest.TestCase):
    """The source's copy sealed with a floor of a few seconds at this
    machine's own rate, and its rehearsal program built. The virtual clock
    forges every clock the run reads, so its cycles take no time: only the
    work holds the message back."""

    FLOOR = 12  # seconds: the rehearsal's cycles alone take 2 to 8

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.mkdtemp(prefix="tolvane floor ")
        cls.addClassCleanup(shutil.rmtree, tmp)
        cls.source, cls.build = source_copy()
        plain = os.path.join(tmp, "message.txt")
        with open(plain, "wb") as f:
            f.write(MESSAGE)
        cls.header = os.path.join(cls.source, "story", "sealed.h")
        cls.sealing = seal("-o", cls.header, "--floor", f"{cls.FLOOR}s", plain)
        if cls.sealing.returncode != 0:
            raise AssertionError(cls.sealing.stderr)
        with open(cls.header) as f:
            cls.text = f.read()
        cls.trapdoor = cls.header + ".trapdoor"
        cls.rebuild()
        cls.program = os.path.join(cls.build, "rehearsal", "tolvane")

    @classmethod
    def rebuild(cls):
        subprocess.run([CMAKE, "--build", cls.build, "-j2", "--target", "tolvane_rehearsal"],
                       capture_output=True, env=plain_build_env(), timeout=600, check=True)

    @staticmethod
    def env(**extra):
        """For this copy's program, on the virtual clock."""
        return support.copy_env(TOLVANE_CLOCK="virtual", **extra)

    def number(self, name):
        return int(re.search(rf"\b{name} = (\d+)ull;", self.text).group(1))

    def text_of(self, name):
        return re.search(rf'\b{name}\[\] =\s*"([^"]*)";', self.text).group(1)

    def rehearse(self, timeout=support.RUN_TIMEOUT + 4 * FLOOR, **extra):
        start = time.monotonic()
        _, status, out, err = support.run(env=self.env(**extra), program=self.program,
                                          timeout=timeout)
        return status, out, err, time.monotonic() - start

    def test_seal_reports_the_floor_it_set(self):
        self.assertEqual(self.sealing.stdout.decode().splitlines()[:2],
                         reported(len(MESSAGE), self.header, "key drawn, seed drawn",
                                  self.text.encode()).decode().splitlines()[:2])
        way, rate, _ = floor_lines(self.FLOOR, self.sealing, self.trapdoor)
        self.assertEqual(way, available_ways()[0])  # the way the program runs
        self.assertEqual(self.number("squarings"), self.FLOOR * rate)
        self.assertEqual(self.sealing.stderr, b"")
        self.assertEqual(stat.S_IMODE(os.stat(self.trapdoor).st_mode) & 0o077, 0)
        # A floor of more than half the average wait (11 days) is warned of.
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "sealed.h")
            for floor, warned in (("5d", False), ("6d", True), ("518400", True)):
                with self.subTest(floor=floor):
                    result = seal("-o", out, "--floor", floor, "--rate", "1000", stdin=MESSAGE)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(b"warning: the floor is more than half" in result.stderr,
                                     warned)

    def test_header_holds_no_factor_of_n_and_no_y(self):
        modulus = int(self.text_of("modulus"), 16)
        self.assertEqual(modulus.bit_length(), 2048)
        self.assertEqual(self.text_of("key"), "")
        with open(self.trapdoor) as f:
            y = int(f.readline(), 16)
        for form in (f"{y:x}", f"{y:X}", str(y)):
            self.assertNotIn(form[:40], self.text)
        numbers = {int(h, 16) for h in re.findall(r"[0-9a-fA-F]{16,}", self.text)}
        numbers |= {int(d) for d in re.findall(r"\d{6,}", self.text)}
        self.assertIn(modulus, numbers)
        for n in numbers:
            self.assertIn(math.gcd(n, modulus), (1, modulus), hex(n)[:20])

    def test_opens_with_the_trapdoor_alone(self):
        values = support.parse_constants(self.text, self.trapdoor)
        self.assertEqual(bytes(reference.encrypt(*values)), MESSAGE)
        with tempfile.TemporaryDirectory() as tmp:
            # Another y beside this N's factors.
            wrong = os.path.join(tmp, "wrong.trapdoor")
            with open(self.trapdoor) as f, open(wrong, "w") as w:
                w.write("1234abcd\n" + "".join(f.readlines()[1:]))
            # Another seal's trapdoor, and this one's y with another's factors.
            other = os.path.join(tmp, "other.h")
            sealed = seal("-o", other, "--floor", "1", "--rate", "1", stdin=MESSAGE)
            self.assertEqual(sealed.returncode, 0, sealed.stderr)
            with open(self.trapdoor) as f, open(other + ".trapdoor") as g:
                y, mixed = f.readline(), os.path.join(tmp, "mixed.trapdoor")
                factors = g.read().split("\n", 1)[1]
            with open(mixed, "w") as f:
                f.write(y + factors)
            not_this = "the trapdoor {} is not this header's (its factors do not multiply to N)"
            for trapdoor, error in ((None, "cannot read the trapdoor from -.trapdoor"),
                                    (wrong, "- does not open"),
                                    (other + ".trapdoor", not_this.format(other + ".trapdoor")),
                                    (mixed, not_this.format(mixed))):
                with self.subTest(trapdoor=trapdoor), self.assertRaises(ValueError) as caught:
                    support.parse_constants(self.text, trapdoor)
                self.assertIn(error, str(caught.exception))

    def test_no_key_that_the_files_hold_opens_the_box(self):
        # The build's own seal stores its key: the search finds it, in the
        # header and in the program. The floored seal's files hold none.
        with open(os.path.join(ROOT, "story", "sealed.h")) as f:
            stored = f.read()
        cases = [("key stored", stored, [support.SHIPPED], True),
                 ("floored", self.text, [self.program], False)]
        for case, header, programs, found in cases:
            with self.subTest(case):
                if found and support.squarings(header):
                    self.skipTest("story/sealed.h has a floor: the build stores no key")
                tried = scan.keys(header.encode())
                for path in programs:
                    with open(path, "rb") as f:
                        tried |= scan.keys(f.read())
                opened = [key for key in tried
                          if seal("--open", "-", "--open-with", key,
                                  stdin=header.encode()).returncode == 0]
                self.assertEqual(opened, [self.stored_key(header)] if found else [])
                sys.stderr.write(f"\n  {case}: {len(tried)} keys tried")

    @staticmethod
    def stored_key(header):
        return re.search(r'\bkey\[\] = "([^"]*)"', header).group(1)

    def test_forged_clocks_still_wait_for_the_work(self):
        status, out, err, took = self.rehearse()
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(f"\r\n {MESSAGE.decode()}\n".encode()), out[-300:])
        said = STARTED_AND_WAITED.fullmatch(err)
        self.assertIsNotNone(said, err)
        total, started, left, total_then, _ = said.groups()
        self.assertEqual(int(total), self.number("squarings"))
        self.assertEqual(int(total_then), self.number("squarings"))
        # The start line states the floor at the pace that the seal measured.
        self.assertTrue(self.FLOOR / 3 <= seconds(started) <= self.FLOOR * 3, started)
        # The seal measured this machine's rate: the work takes about the
        # floor, less only what a load during that measurement took off it.
        self.assertGreater(took, self.FLOOR / 3)

    def test_trapdoor_rehearses_at_once(self):
        status, out, err, _ = self.rehearse(TOLVANE_TRAPDOOR=self.trapdoor)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.endswith(f"\r\n {MESSAGE.decode()}\n".encode()), out[-300:])
        # Only the rehearsal build reads it: the shipped program is not built here.
        status, _, err, _ = self.rehearse(TOLVANE_TRAPDOOR=self.trapdoor + ".missing")
        self.assertEqual(status, 1)
        self.assertIn(b"cannot read the trapdoor", err)

    def test_stop_signals_during_the_work(self):
        for signum, status, last in ((signal.SIGINT, 1, b"KeyboardInterrupt\n"),
                                     (signal.SIGTERM, 143, b""), (signal.SIGHUP, 129, b"")):
            with self.subTest(signal=signum.name), tempfile.TemporaryFile() as out:
                proc = subprocess.Popen([self.program], stdout=out, stderr=subprocess.PIPE,
                                        env=self.env())
                lines = support.read_terminal(proc.stderr.fileno(), proc, support.RUN_TIMEOUT,
                                              until=b"done.\n")
                self.assertRegex(lines, STARTED_AND_WAITED)
                proc.send_signal(signum)
                try:
                    rest = proc.communicate(timeout=5)[1]
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()
                    raise
                self.assertEqual(proc.returncode, status)
                self.assertTrue(rest.endswith(last), rest)
                out.seek(0)
                self.assertNotIn(MESSAGE, out.read())
                self.assertFalse(os.path.exists(f"/proc/{proc.pid}"))

    def test_estimates_are_an_idle_cores_on_a_busy_one(self):
        # The program beside three busy loops on one core: it gets a quarter
        # of the core at most, and the work, at idle priority, all but none;
        # its estimates stay at the work's own pace.
        core = min(os.sched_getaffinity(0))
        one_core = functools.partial(os.sched_setaffinity, 0, {core})
        for _ in range(3):
            busy = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                    preexec_fn=one_core)
            self.addCleanup(busy.wait)
            self.addCleanup(busy.kill)
        proc = subprocess.Popen([self.program], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=self.env(), preexec_fn=one_core)
        try:
            lines = support.read_terminal(proc.stderr.fileno(), proc, 4 * support.RUN_TIMEOUT,
                                          until=b"done.\n")
        finally:
            proc.kill()
            proc.communicate()
        said = STARTED_AND_WAITED.fullmatch(lines)
        self.assertIsNotNone(said, lines)
        total, started, left, _, remaining = said.groups()
        # The core was busy: most of the work is still to do ...
        self.assertGreater(int(left), int(total) / 2)
        # ... and it takes about the floor, or its share of what is left, as
        # on an idle core: by the wall clock, four times that or more.
        share = self.FLOOR * int(left) / int(total)
        for said, expected in ((started, self.FLOOR), (remaining, share)):
            self.assertTrue(expected / 2 <= seconds(said) <= expected * 2, (said, expected))

    def test_failing_machine_ends_the_reveal(self):
        status, out, err, took = self.rehearse(TOLVANE_FAILING_MACHINE="1")
        self.assertEqual(status, 1)
        self.assertIsNotNone(re.match(START_LINE + rb"(" + WAIT_LINE + rb")?Traceback", err), err)
        self.assertTrue(err.endswith(FAILING), err[-300:])
        self.assertTrue(out.endswith(b"\r"), out[-300:])
        self.assertNotIn(MESSAGE, out)

    def test_altered_header_never_shows_a_message(self):
        squarings = self.number("squarings")
        box = self.text_of("box")
        flipped = box[:20] + ("A" if box[20] != "A" else "B") + box[21:]
        cases = [("fewer squarings", f"squarings = {squarings}ull",
                  f"squarings = {squarings // 4}ull"),
                 ("a letter of the box", box, flipped)]
        self.addCleanup(self.rebuild)
        self.addCleanup(self.restore)
        for case, old, new in cases:
            with self.subTest(case):
                with open(self.header, "w") as f:
                    f.write(self.text.replace(old, new))
                self.rebuild()
                status, out, err, _ = self.rehearse()
                self.assertEqual(status, 1)
                self.assertTrue(err.endswith(NOT_OPEN), err[-300:])
                self.assertTrue(out.endswith(b"\r"), out[-300:])

    def restore(self):
        with open(self.header, "w") as f:
            f.write(self.text)


if __name__ == "__main__":
    unittest.main()
