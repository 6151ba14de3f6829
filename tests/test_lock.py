"""The lock on the stored values, against answers worked out here.

A fixed puzzle whose result y comes from Python's own `pow`, its key from
HKDF-SHA256 written out with `hmac` (RFC 5869) and its box from nettle's
ChaCha20-Poly1305 through ctypes, with the bound data "T:c:N:x" made here:
the sealing tool must open it, so the key derivation, y's encoding and
the bound data that the seal and the program share are pinned, not merely
agreed on by both sides. And fresh floored seals, worked out the same way
from their trapdoor files: N made of two primes of 1024 bits, a nonce that
never repeats, and a header that holds neither y nor the key. And the
build's floored program as it waits: its work's thread alone at idle
priority.
"""
import base64
import ctypes
import ctypes.util
import hashlib
import hmac
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

from harness import reference, support

# The build's program sealed with a floor of an hour (tests/CMakeLists.txt),
# built on demand.
FLOORED = os.path.join(support.BUILD, "floored")
SCHED_IDLE = 5  # Linux's number for the policy

# What the box's key is derived with: HKDF-SHA256, an empty salt, this label.
LABEL = b"tolvane floor"
SALT = b""
MESSAGE = "Known answers: \u2713".encode()


def hkdf_sha256(secret, salt, info, length):
    """RFC 5869: extract, then expand."""
    prk = hmac.new(salt, secret, hashlib.sha256).digest()
    out, block = b"", b""
    for counter in range(1, -(-length // 32) + 1):
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
    return out[:length]


def encoded(y, modulus):
    """y big-endian, padded at the front to as many bytes as N takes."""
    return y.to_bytes((modulus.bit_length() + 7) // 8, "big")


def box_key(y, modulus, label=LABEL, salt=SALT, secret=None):
    return hkdf_sha256(encoded(y, modulus) if secret is None else secret, salt, label, 32)


def bound(squarings, check, modulus, base):
    """The bound data, from the header's own texts of N and x."""
    return f"{squarings}:{check}:{modulus}:{base}".encode()


class Nettle:
    """nettle's ChaCha20-Poly1305, through ctypes."""

    TAG = 16

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        size, data = ctypes.c_size_t, ctypes.c_char_p
        for name, args in (("set_key", [data]), ("set_nonce", [data]), ("update", [size, data]),
                           ("encrypt", [size, data, data]), ("decrypt", [size, data, data]),
                           ("digest", [size, data])):
            function = getattr(self.lib, "nettle_chacha_poly1305_" + name)
            function.argtypes, function.restype = [ctypes.c_void_p, *args], None
            setattr(self, name, function)

    def begin(self, key, nonce, data):
        context = (ctypes.c_uint64 * 128)()  # more than the context takes, aligned
        self.set_key(context, key)
        self.set_nonce(context, nonce)
        self.update(context, len(data), data)
        return context

    def close(self, key, nonce, data, plain):
        context = self.begin(key, nonce, data)
        out, tag = ctypes.create_string_buffer(len(plain)), ctypes.create_string_buffer(self.TAG)
        self.encrypt(context, len(plain), out, plain)
        self.digest(context, self.TAG, tag)
        return out.raw + tag.raw

    def open(self, key, nonce, data, box):
        """The plain text, or None when the tag does not match."""
        context = self.begin(key, nonce, data)
        size = len(box) - self.TAG
        out, tag = ctypes.create_string_buffer(size), ctypes.create_string_buffer(self.TAG)
        self.decrypt(context, size, out, box[:size])
        self.digest(context, self.TAG, tag)
        return out.raw if hmac.compare_digest(tag.raw, box[size:]) else None


def load_nettle():
    path = ctypes.util.find_library("nettle")
    return Nettle(path) if path else None


NETTLE = load_nettle()
needs_nettle = unittest.skipIf(NETTLE is None, "needs nettle's shared library (nettle-dev), "
                                               "to make and open boxes here")


def constants_file(squarings, check, modulus, base, nonce, box, key=""):
    """A header in the form that tolvane-seal writes."""
    return (f"namespace tolvane::sealed {{\n"
            f"inline constexpr std::uint64_t squarings = {squarings}ull;\n"
            f"inline constexpr std::uint64_t check = {check}ull;\n"
            f'inline constexpr char modulus[] = "{modulus}";\n'
            f'inline constexpr char base[] = "{base}";\n'
            f'inline constexpr char key[] = "{key}";\n'
            f'inline constexpr char nonce[] = "{base64.b64encode(nonce).decode()}";\n'
            f'inline constexpr char box[] =\n    "{base64.b64encode(box).decode()}";\n'
            f"}}\n")


def header_values(text):
    """T, c, N and x as numbers, and the header's texts of N and x, its
    nonce, box and key."""
    number = {name: int(re.search(rf"\b{name} = (\d+)ull;", text).group(1))
              for name in ("squarings", "check")}
    texts = {name: re.search(rf'\b{name}\[\] =\s*"([^"]*)";', text).group(1)
             for name in ("modulus", "base", "key", "nonce", "box")}
    return number, texts


def stored_values(message):
    """The three values that a seal of `message` stores, as the reveal
    passes them to encrypt, one a line."""
    key, seed = base64.b64encode(bytes(range(3, 67))).decode(), 5000000000
    ciphertext = base64.b64encode(reference.encrypt(base64.b64encode(message), key, seed))
    return f"{ciphertext.decode()}\n{key}\n{seed}".encode()


SMALL_PRIMES = [2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71]


def probably_prime(n):
    """Miller-Rabin with the first twenty primes as bases: for numbers that
    no one chose to fool it."""
    if n < 2 or any(n % p == 0 for p in SMALL_PRIMES):
        return n in SMALL_PRIMES
    odd, twos = n - 1, 0
    while odd % 2 == 0:
        odd, twos = odd // 2, twos + 1
    for witness in SMALL_PRIMES:
        x = pow(witness, odd, n)
        if x in (1, n - 1):
            continue
        for _ in range(twos - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def b64decode_run(run):
    """The bytes of a run of Base64 letters whose padding may be missing."""
    run = run[:len(run) // 4 * 4 + (len(run) % 4 > 1) * (len(run) % 4)]
    return base64.b64decode(run + "=" * (-len(run) % 4))


def seal(*args, stdin=None):
    return subprocess.run([support.SEAL, *args], input=stdin, capture_output=True,
                          env=support.child_env(), timeout=support.TIMEOUT)


class Generated(unittest.TestCase):
    """The 64-bit way's mulx kernel is written by tools/mont64_adx.py: the
    copy that is built is that script's output, not a hand-edited one."""

    def test_mulx_kernel_is_its_scripts_output(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        script = os.path.join(root, "tools", "mont64_adx.py")
        made = subprocess.run([sys.executable, script], capture_output=True, text=True,
                              timeout=60, check=True).stdout
        with open(os.path.join(root, "lock", "mont64_adx.inc"), encoding="utf-8") as built:
            self.assertEqual(made, built.read())
        # The code writes that many words at its scratch pointer, and no
        # sanitizer sees inside it: the array must be as large.
        with open(os.path.join(root, "lock", "mont64.cpp"), encoding="utf-8") as f:
            declared = re.search(r"constexpr int scratch = (\d+);", f.read())
        needed = re.search(r"^// Scratch: (\d+) words\.$", made, re.M)
        self.assertEqual(declared.group(1), needed.group(1))


class Reference(unittest.TestCase):
    """The transcriptions here give the published answers."""

    def test_hkdf_gives_rfc_5869s_answers(self):
        # Test cases 1 and 3 of RFC 5869: with salt and label, and with both empty.
        secret = bytes([0x0B]) * 22
        cases = [("salt and label", bytes(range(13)), bytes(range(0xF0, 0xFA)),
                  "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887"
                  "185865"),
                 ("both empty", b"", b"",
                  "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b6"
                  "1a96c8")]
        for case, salt, info, answer in cases:
            with self.subTest(case):
                self.assertEqual(hkdf_sha256(secret, salt, info, 42).hex(), answer)

    @needs_nettle
    def test_nettle_box_opens_only_as_it_was_closed(self):
        key, nonce = bytes(range(32)), bytes(range(12))
        box = NETTLE.close(key, nonce, b"1:2:3:4", b"plain")
        self.assertEqual(len(box), 5 + Nettle.TAG)
        self.assertEqual(NETTLE.open(key, nonce, b"1:2:3:4", box), b"plain")
        for case, args in [("other data", (key, nonce, b"1:2:3:5", box)),
                           ("other nonce", (key, bytes(12), b"1:2:3:4", box)),
                           ("other key", (bytes(32), nonce, b"1:2:3:4", box))]:
            with self.subTest(case):
                self.assertIsNone(NETTLE.open(*args))


@needs_nettle
class FixedPuzzle(unittest.TestCase):
    """A 2048-bit N of two 1024-bit primes, c a 30-bit prime, T = 3000; x is
    one whose y = x^(2^T) mod N has a zero byte in front, so that y's
    encoding at N's length and at its own give different keys."""

    # N's factors, for the trapdoor file.
    P = int(
        "d4aa4e719d3c7dec00a61f933d6c51e370eb9a0a96263ae6c5e818fac0433cbd7dabe929c4a334bfc6cd75"
        "e9bb049a79d7a7a3cc8c3d5f169293de8fc88b28756bad6be28e7aa6e99f19950499dd251de51214823929"
        "2d22e255accb1a466884f3f49249dc28ff90a5aec7978306d03bf38b2ffc80a4df5a51c9bc701e7ead43", 16)
    Q = int(
        "c9be9c1c8eb5140f16f4488157241955b91dddd91389b372a341738c837a7935bef7e268ffe976ab60581c"
        "cace1d62e05b4c8012ede7bd0cffb88309fadb890859001ac9406329bc65b00a2d35d148805071950eadec"
        "6f117d836e77af67d461e4163207d094499602f0ee99731c94521919e93ad11745ad498893101c593da9", 16)
    MODULUS = P * Q
    BASE = int(
        "74b83b1b5a51145e89089d062d44a2408d433abc7dc42402fcad4f2a3573db45edea9a8149316eff59da0c"
        "b1c211b8ccfb14d2d5b93c21aaa733859b4337ec5bba065c4581ecee6a098bcb20d81b429a69f0782cecaf"
        "f90644423acaf45e44a486a2b58197c14a77218bdf10c08b8c75a4f81e8282d9c0437b8acfcb33d7ae9175"
        "076f9365517f68f6562034e74573ea824eecbb710c9fa303b63e98734b7110b9cc769f6c6b09a7bc7bcca7"
        "896eb82aab1c6f266b75c7b533e8cdd032a286092cca9e86c190b33c4b29ed1754fb85537efc4aeab533d9"
        "fed52155a347c204a2352258d6f595d6db47687ab6d9bb8e4c54dfa95065f054c7a5ed154619ef35d1", 16)
    CHECK = 855540437
    SQUARINGS = 3000
    NONCE = bytes.fromhex("a1b2c3d4e5f60718293a4b5c")

    @classmethod
    def setUpClass(cls):
        cls.y = pow(cls.BASE, 1 << cls.SQUARINGS, cls.MODULUS)
        cls.plain = stored_values(MESSAGE)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.trapdoor = os.path.join(cls.tmp.name, "y.trapdoor")
        with open(cls.trapdoor, "w") as f:
            f.write(f"{cls.y:x}\n{cls.P:x}\n{cls.Q:x}\n")

    def header(self, key=None, data=None, nonce=None):
        """The fixed puzzle's header, its box closed here with the right key,
        bound data and nonce unless others are given."""
        modulus, base = f"{self.MODULUS:x}", f"{self.BASE:x}"
        key = key or box_key(self.y, self.MODULUS)
        data = data or bound(self.SQUARINGS, self.CHECK, modulus, base)
        box = NETTLE.close(key, nonce or self.NONCE, data, self.plain)
        return constants_file(self.SQUARINGS, self.CHECK, modulus, base, self.NONCE,
                              box).encode()

    def test_fixture_shows_the_encoding_length(self):
        self.assertEqual(self.MODULUS.bit_length(), 2048)
        self.assertTrue(probably_prime(self.P) and probably_prime(self.Q))
        self.assertLessEqual(self.y.bit_length(), 2040)
        self.assertTrue(0 < self.BASE < self.MODULUS and self.BASE % self.CHECK)
        self.assertTrue(probably_prime(self.CHECK) and self.CHECK < 2**30)

    def test_opens_with_the_answer_worked_out_here(self):
        # With the trapdoor, the tool derives the key itself; with the key
        # given, it checks the bound data and the box alone.
        key = base64.b64encode(box_key(self.y, self.MODULUS)).decode()
        for case, how in (("y from the trapdoor", ["--trapdoor", self.trapdoor]),
                          ("key given", ["--open-with", key])):
            with self.subTest(case):
                opened = seal("--open", "-", *how, stdin=self.header())
                self.assertEqual((opened.returncode, opened.stderr), (0, b""))
                self.assertEqual(opened.stdout, self.plain + b"\n")
                ciphertext, key, seed = opened.stdout.decode().split("\n")[:3]
                self.assertEqual(reference.encrypt(ciphertext, key, int(seed)), MESSAGE)

    def test_each_rule_of_the_lock_counts(self):
        # A box closed here with one rule changed never opens: so the known
        # answer pins every rule, y's zero byte in front among them.
        modulus, base = f"{self.MODULUS:x}", f"{self.BASE:x}"
        y_bytes = encoded(self.y, self.MODULUS)
        others = [
            ("another label", {"key": box_key(self.y, self.MODULUS, label=b"tolvane")}),
            ("a salt", {"key": box_key(self.y, self.MODULUS, salt=b"tolvane floor")}),
            ("y at its own length", {"key": box_key(self.y, self.MODULUS,
                                                    secret=y_bytes.lstrip(b"\0"))}),
            ("y one byte longer", {"key": box_key(self.y, self.MODULUS,
                                                  secret=b"\0" + y_bytes)}),
            ("bound data without T", {"data": f"{self.CHECK}:{modulus}:{base}".encode()}),
            ("bound data without c", {"data": f"{self.SQUARINGS}:{modulus}:{base}".encode()}),
            ("bound data without N", {"data": f"{self.SQUARINGS}:{self.CHECK}:{base}".encode()}),
            ("bound data without x", {"data": f"{self.SQUARINGS}:{self.CHECK}:{modulus}".encode()}),
            ("bound data in another order", {"data": bound(self.CHECK, self.SQUARINGS, modulus,
                                                           base)}),
            ("another nonce", {"nonce": bytes(12)}),
        ]
        for case, change in others:
            with self.subTest(case):
                opened = seal("--open", "-", "--trapdoor", self.trapdoor,
                              stdin=self.header(**change))
                self.assertEqual((opened.returncode, opened.stdout), (1, b""))
                self.assertIn(b"does not open", opened.stderr)


@needs_nettle
class Seals(unittest.TestCase):
    """Fresh seals with a floor of T = 2000 squarings (two seconds at the
    rate given), each checked against its trapdoor file: y, then N's
    factors, a line each."""

    COUNT = 3
    SQUARINGS = 2000

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.seals = []
        for k in range(cls.COUNT):
            header = os.path.join(cls.tmp.name, f"sealed{k}.h")
            done = seal("-o", header, "--floor", "2", "--rate", "1000", stdin=MESSAGE)
            if done.returncode != 0:
                raise AssertionError(done.stderr.decode())
            with open(header) as f:
                text = f.read()
            with open(header + ".trapdoor") as f:
                y, p, q = (int(line, 16) for line in f.read().split())
            cls.seals.append((text, *header_values(text), y, p, q))

    def test_n_is_two_balanced_primes(self):
        for text, numbers, texts, y, p, q in self.seals:
            with self.subTest(modulus=texts["modulus"][:16]):
                self.assertEqual(p * q, int(texts["modulus"], 16))
                self.assertEqual((p.bit_length(), q.bit_length()), (1024, 1024))
                self.assertTrue(probably_prime(p) and probably_prime(q))
                self.assertNotEqual(p, q)

    def test_result_and_box_worked_out_here(self):
        for text, numbers, texts, y, p, q in self.seals:
            with self.subTest(modulus=texts["modulus"][:16]):
                modulus, base = int(texts["modulus"], 16), int(texts["base"], 16)
                check = numbers["check"]
                self.assertEqual(numbers["squarings"], self.SQUARINGS)
                self.assertTrue(probably_prime(check) and check.bit_length() == 30)
                self.assertTrue(1 < base < modulus and base % check)
                self.assertEqual(y, pow(base, 1 << self.SQUARINGS, modulus))
                data = bound(self.SQUARINGS, check, texts["modulus"], texts["base"])
                plain = NETTLE.open(box_key(y, modulus), base64.b64decode(texts["nonce"]), data,
                                    base64.b64decode(texts["box"]))
                self.assertIsNotNone(plain)
                ciphertext, key, seed = plain.decode().split("\n")
                self.assertEqual(reference.encrypt(ciphertext, key, int(seed)), MESSAGE)

    def test_header_holds_neither_y_nor_the_key(self):
        # In any form that a header could hold them, or their first 24
        # bytes: hexadecimal in either case, decimal, or within the bytes
        # of a Base64 text.
        for text, numbers, texts, y, p, q in self.seals:
            with self.subTest(modulus=texts["modulus"][:16]):
                self.assertEqual(texts["key"], "")
                key = box_key(y, int(texts["modulus"], 16))
                secrets = [("y", y.to_bytes((y.bit_length() + 7) // 8, "big")), ("the key", key)]
                decoded = b"".join(map(b64decode_run, re.findall(r"[A-Za-z0-9+/]{4,}", text)))
                for name, raw in secrets:
                    forms = [("hexadecimal", raw[:24].hex() in text.lower()),
                             ("decimal", str(int.from_bytes(raw, "big"))[:48] in text),
                             ("Base64", raw[:24] in decoded)]
                    self.assertEqual([form for form, held in forms if held], [], name)

    def test_nonces_never_repeat(self):
        # Floored and not: every seal draws its own.
        nonces = [texts["nonce"] for _, _, texts, *_ in self.seals]
        for _ in range(self.COUNT):
            done = seal(stdin=MESSAGE)
            self.assertEqual(done.returncode, 0, done.stderr)
            nonces.append(header_values(done.stdout.decode())[1]["nonce"])
        self.assertEqual([len(base64.b64decode(n)) for n in nonces], [12] * len(nonces))
        self.assertEqual(len(set(nonces)), len(nonces), nonces)


def policies(pid):
    """The scheduling policy of each thread of the process, by thread id."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                # Field 41 of stat(5), counted after the command's name.
                found[int(tid)] = int(f.read().rsplit(")", 1)[1].split()[38])
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended
            continue
    return found


def read_until(proc, text, timeout):
    """The child's standard error up to `text`, or all it wrote in time."""
    got, deadline = b"", time.monotonic() + timeout
    while text not in got and time.monotonic() < deadline:
        if select.select([proc.stderr], [], [], deadline - time.monotonic())[0]:
            chunk = os.read(proc.stderr.fileno(), 4096)
            if not chunk:
                break
            got += chunk
    return got


@unittest.skipIf(os.environ.get("TOLVANE_SANITIZED") == "1",
                 "the plain build runs the floored program; here it would only repeat it")
class FlooredProgram(unittest.TestCase):
    """The shipped program with a floor, as it waits: the work takes only
    the time that the machine has no other use for."""

    @classmethod
    def setUpClass(cls):
        support.build_floored()

    def test_the_works_thread_alone_runs_at_idle_priority(self):
        env = support.child_env()
        env.pop("TOLVANE_TRAPDOOR", None)
        proc = subprocess.Popen([os.path.join(FLOORED, "tolvane")], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            said = read_until(proc, b"tolvane: the message is locked behind", support.TIMEOUT)
            self.assertIn(b"tolvane: the message is locked behind", said)
            # The thread starts after that line: given a few seconds to.
            deadline = time.monotonic() + 10
            while SCHED_IDLE not in policies(proc.pid).values() and time.monotonic() < deadline:
                time.sleep(0.05)
            for _ in range(10):  # and so it stays, over half a second of its work
                seen = policies(proc.pid)
                idle = [tid for tid, policy in seen.items() if policy == SCHED_IDLE]
                self.assertEqual(len(idle), 1, seen)
                self.assertNotEqual(idle[0], proc.pid)  # not the interpreter's thread
                time.sleep(0.05)
        finally:
            proc.kill()
            proc.wait()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
