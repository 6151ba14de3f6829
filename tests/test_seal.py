"""The sealing tool, and the program holding its message only enciphered."""
import base64
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

import reference
import support

MESSAGE = "Good morning! Ünïcödé wakes up too: 日本語 ✓".encode()


def seal(*args, stdin=None):
    return subprocess.run([support.SEAL, *args], input=stdin, capture_output=True,
                          env=support.child_env(), timeout=support.TIMEOUT)


class Sealing(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.message = os.path.join(self.tmp.name, "message.txt")
        with open(self.message, "wb") as f:
            f.write(MESSAGE + b"\n")
        self.out = os.path.join(self.tmp.name, "sealed.h")

    def sealed(self, *args):
        result = seal("-o", self.out, *args, self.message)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        with open(self.out) as f:
            text = f.read()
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
        ciphertext, got_key, seed = self.sealed("--key", key, "--seed", "5000000000")
        self.assertEqual((got_key, seed), (key, 5000000000))
        expected = reference.encrypt(base64.b64encode(MESSAGE), key, seed)
        self.assertEqual(base64.b64decode(ciphertext), expected)

    def test_stored_form_of_a_91_byte_message(self):
        with open(self.message, "wb") as f:
            f.write(b"x" * 91)
        ciphertext, key, seed = self.sealed()
        self.assertEqual((len(ciphertext), len(key), len(str(seed))), (124, 88, 10))
        self.assertTrue(ciphertext.endswith("==") and key.endswith("=="))

    def test_standard_input_and_output(self):
        result = seal(stdin=MESSAGE)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(reference.encrypt(*support.parse_constants(result.stdout.decode())),
                         MESSAGE)

    def test_errors(self):
        empty = os.path.join(self.tmp.name, "empty")
        open(empty, "w").close()
        latin = os.path.join(self.tmp.name, "latin")
        with open(latin, "wb") as f:
            f.write("caf\u00e9".encode("latin-1"))
        cases = [
            ("empty message", [empty], 1, "the message is empty"),
            ("only a line end", ["-"], 1, "the message is empty"),
            ("not UTF-8", [latin], 1, "the message is not UTF-8 text"),
            ("missing file", [os.path.join(self.tmp.name, "nope")], 1, "cannot read"),
            ("short key", ["--key", "AAAA", self.message], 1,
             "--key must be the Base64 text of exactly 64 bytes"),
            ("key not Base64", ["--key", "*" * 88, self.message], 1,
             "--key must be the Base64 text of exactly 64 bytes"),
            ("seed too small", ["--seed", "4294967295", self.message], 1,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("seed too large", ["--seed", "8589934592", self.message], 1,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("seed not a number", ["--seed", "5e9", self.message], 1,
             "--seed must be a whole number from 4294967296 to 8589934591"),
            ("unknown option", ["--bogus"], 2, "unexpected argument '--bogus'"),
            ("option without value", ["--seed"], 2, "--seed needs a value"),
        ]
        for case, args, status, message in cases:
            with self.subTest(case):
                result = seal("-o", self.out, *args, stdin=b"\n")
                self.assertEqual(result.returncode, status)
                self.assertTrue(result.stderr.decode().startswith("tolvane-seal: " + message),
                                result.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_help_says_how_to_reseal(self):
        result = seal("--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"tolvane-seal -o story/sealed.h message.txt && cmake --build build",
                      result.stdout)


class Rehearsal(unittest.TestCase):
    def test_shows_the_wait_and_the_reveal(self):
        script = os.path.join(support.HERE, os.pardir, "tools", "rehearse.py")
        result = subprocess.run([sys.executable, script, "--build", support.BUILD],
                                capture_output=True, env=support.child_env(),
                                timeout=support.TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        text = result.stdout.decode()
        self.assertRegex(text, r"^" + re.escape(support.BANNER) + r"\n")
        summary = re.search(r"^172800 alarm cycles ran in [\d.]+ s; for real they would have "
                            r"slept (\d+) s: (\d+) days (\d+) hours (\d+) minutes\.$",
                            text, re.M)
        self.assertIsNotNone(summary, text)
        seconds, days, hours, minutes = map(int, summary.groups())
        self.assertTrue(172800 <= seconds <= 1728000)
        self.assertEqual(seconds // 60, (days * 24 + hours) * 60 + minutes)
        message = reference.encrypt(*support.stored_constants()).decode()
        self.assertTrue(text.endswith(f"The reveal:\n {message}\nExit status 0.\n"), text)


class MessageOnlyEnciphered(unittest.TestCase):
    def test_plaintext_in_no_built_file(self):
        message = reference.encrypt(*support.stored_constants())
        halves = [message, message[:len(message) // 2], message[len(message) // 2:]]
        files = [support.SHIPPED, support.REHEARSAL,
                 os.path.join(support.HERE, os.pardir, "story", "sealed.h"),
                 *glob.glob(os.path.join(support.SHIPPED_BUILD, "tolvane.cpython-*.so")),
                 *glob.glob(os.path.join(support.REHEARSAL_BUILD, "tolvane.cpython-*.so"))]
        self.assertEqual(len(files), 5)
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            for part in halves:
                with self.subTest(path=os.path.basename(path), part=part[:10]):
                    self.assertNotIn(part, data)


if __name__ == "__main__":
    unittest.main()
