"""The cipher `encrypt`, called directly in this interpreter."""
import base64
import binascii
import builtins
import contextlib
import ctypes
import random
import sys
import textwrap
import types
import unittest

from harness import loaded, reference, support

tolvane = encrypt = None


def setUpModule():
    # The load runs the whole program to its reveal: a floored one without
    # its trapdoor skips the module.
    global tolvane, encrypt
    tolvane = loaded.load()
    encrypt = tolvane.encrypt

M, K, S = "QUJD", "a2V5", 7  # b"ABC", b"key"


def b64(data):
    return base64.b64encode(bytes(data)).decode()


def failure(call):
    """Calls `call`, which must fail; returns the exception and the (file,
    line) of each traceback entry that names the cipher. (assertRaises drops
    the traceback, so this catches it itself.)"""
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - every kind is under test
        return exc, encrypt_entries(exc.__traceback__)
    raise AssertionError("no exception raised")


def encrypt_entries(tb):
    entries = []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == "tolvane.encrypt":
            entries.append((code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def generator_module(randint):
    """A stand-in `random` whose Random(seed).randint is the given function."""
    class Random:
        def __init__(self, seed):
            self.rnd = random.Random(seed)

        def randint(self, a, b):
            return randint(self.rnd, a, b)

    return types.SimpleNamespace(Random=Random)


class Shifty:
    """A draw whose __index__ answers from a list, one answer per use."""

    def __init__(self, *answers):
        self.answers = iter(answers)

    def __index__(self):
        return next(self.answers)


class Twisted(bytes):
    """Decoded bytes whose items, as iteration gives them, are not their
    stored bytes: only exact bytes may be read as stored."""

    def __iter__(self):
        return (b ^ 0x55 for b in bytes.__iter__(self))


def draws_first(*objects):
    """A stand-in `random` that draws the given objects first, then as usual."""
    pending = iter(objects)
    return generator_module(lambda rnd, a, b: next(pending, None) or rnd.randint(a, b))


class Binding(loaded.TestCase):
    def test_binding_table(self):
        ok = reference.encrypt(M, K, S)
        taken = "encrypt() takes exactly 3 positional arguments ({} given)"
        cases = [
            ("three positional", (M, K, S), {}, ok),
            ("seed by name", (M, K), dict(seed=S), ok),
            ("all by name", (), dict(message=M, key=K, seed=S), ok),
            ("names in any order", (), dict(seed=S, message=M, key=K), ok),
            ("message by position only", (M,), dict(key=K, seed=S), ok),
            ("none", (), {}, taken.format(0)),
            ("two", (M, K), {}, taken.format(2)),
            ("four", (M, K, S, 1), {}, taken.format(4)),
            ("four with a keyword", (M, K, S, 1), dict(seed=S), taken.format(4)),
            ("empty keywords", (M, K), {}, taken.format(2)),
            ("message missing", (), dict(key=K, seed=S), taken.format(0)),
            ("key missing", (M,), dict(seed=S), taken.format(1)),
            ("missing seed before repeated key", (M, K), dict(key=K), taken.format(2)),
            ("missing seed before unknown keyword", (M, K), dict(key=K, bogus=1),
             taken.format(2)),
            ("repeated key", (M, K, S), dict(key=K),
             "encrypt() got multiple values for keyword argument 'key'"),
            ("repeated message after seed", (M, K), dict(seed=S, message=M),
             "encrypt() got multiple values for keyword argument 'message'"),
            ("unknown keyword", (M, K, S), dict(bogus=1),
             "encrypt() got an unexpected keyword argument 'bogus'"),
            ("unknown keyword after seed", (M, K), dict(seed=S, bogus=1),
             "encrypt() got an unexpected keyword argument 'bogus'"),
        ]
        for case, args, kwargs, expected in cases:
            with self.subTest(case):
                if isinstance(expected, str):
                    exc, entries = failure(lambda: encrypt(*args, **kwargs))
                    self.assertIs(type(exc), TypeError)
                    self.assertEqual(str(exc), expected)
                    self.assertEqual(entries, [("tolvane", 9)])
                else:
                    self.assertEqual(encrypt(*args, **kwargs), expected)

    def test_keyword_that_is_not_text(self):
        # Only the C API can pass a keyword dictionary with such a key.
        call = ctypes.pythonapi.PyObject_Call
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object] * 3
        for args, kwargs in [((M, K, S), {1: 2, "seed": S}), ((M, K), {"seed": S, 1: 2})]:
            with self.subTest(len(args)):
                with self.assertRaises(TypeError) as cm:
                    call(encrypt, args, kwargs)
                self.assertEqual(str(cm.exception), "encrypt() keywords must be strings")


class Fidelity(loaded.TestCase):
    def test_against_the_transcription(self):
        rng = random.Random(20261213)
        seeds = [0, -1, -(2**70), 2**100 + 3, 4294967296, 8589934591, 1]
        for length in list(range(0, 12)) + [rng.randrange(12, 160) for _ in range(90)]:
            for key_length in {1, 2, 64, length + rng.randrange(1, 9)}:
                message = rng.randbytes(length)
                key = rng.randbytes(key_length)
                seed = rng.choice(seeds + [rng.getrandbits(33), rng.getrandbits(200)])
                with self.subTest(length=length, key_length=key_length, seed=seed):
                    self.assertEqual(encrypt(b64(message), b64(key), seed),
                                     reference.encrypt(b64(message), b64(key), seed))

    def test_stored_constants_decipher(self):
        stored = support.stored_constants()
        result = tolvane.encrypt(*stored)
        self.assertEqual(result, reference.encrypt(*stored))
        self.assertEqual(result.decode(), tolvane.flag)
        # As long as the message that the stored ciphertext holds.
        self.assertEqual(len(result), len(base64.b64decode(stored[0])))

    def test_properties(self):
        key = b"K3y!"
        for seed in [0, 5, 2**33 - 1]:
            with self.subTest(seed=seed):
                self.assertEqual(encrypt("", b64(key), seed), bytearray())
                self.assertEqual(encrypt(b64(b"\x5a"), b64(key), seed),
                                 bytearray([0x5A ^ key[0]]))
                msg = bytes(range(40))
                one = encrypt(b64(msg), b64(b"\x0f"), seed)
                self.assertEqual(one, bytes(b ^ 0x0F for b in msg))
                long_key = bytes(range(100, 200))
                self.assertEqual(encrypt(b64(msg), b64(long_key), seed),
                                 encrypt(b64(msg), b64(long_key[:40] + b"\0" * 60), seed))
                sealed = encrypt(b64(msg), b64(key), seed)
                self.assertEqual(encrypt(b64(sealed), b64(key), seed), msg)
                other = bytes(range(100, 140))
                stream = bytes(a ^ b for a, b in zip(sealed, msg))
                self.assertEqual(encrypt(b64(other), b64(key), seed),
                                 bytes(a ^ b for a, b in zip(other, stream)))

    def test_visit_order_gives_key_bytes_in_turn(self):
        # With a zero message the result is the key stream: position p holds
        # the key byte j mod K of its place j in the visit order.
        n, key = 50, bytes(range(1, 8))
        stream = encrypt(b64(bytes(n)), b64(key), 99)
        rnd, order = random.Random(99), []
        while len(order) < n:
            i = rnd.randint(0, n - 1)
            if i not in order:
                order.append(i)
        self.assertEqual(stream, bytearray(key[order.index(p) % len(key)] for p in range(n)))

    def test_shared_generator_untouched(self):
        random.seed(3)
        state = random.getstate()
        first = encrypt(b64(bytes(30)), K, 1)
        self.assertEqual(random.getstate(), state)
        random.random()
        self.assertEqual(encrypt(b64(bytes(30)), K, 1), first)

    def test_bytes_and_rebound_globals_agree_with_transcription(self):
        mirror = generator_module(lambda rnd, a, b: rnd.randint(a, b) - (b + 1))

        def odd_negative(rnd, a, b):
            v = rnd.randint(a, b)
            return v - (b + 1) if v % 2 else v

        # Seed 0 draws four even positions first, then an odd one that comes out
        # negative: the run changes form midway.
        midway = generator_module(odd_negative)

        def twisted(text):
            return Twisted(base64.b64decode(text))

        def key_twisted(text):
            return twisted(text) if text == K else base64.b64decode(text)
        cases = [
            ("bytes arguments", {}, {}, (b"QUJDRA==", b"a2V5", 3)),
            ("decoder giving a list", dict(b64d=lambda s: list(base64.b64decode(s))),
             dict(b64d=lambda s: list(base64.b64decode(s))), (M, K, 3)),
            ("negative positions", dict(random=mirror), dict(random_module=mirror),
             ("QUJDREVGR0g=", K, 11)),
            ("negative positions midway", dict(random=midway), dict(random_module=midway),
             (b64(bytes(range(60))), K, 0)),
            ("decoder giving a bytes subclass", dict(b64d=twisted), dict(b64d=twisted),
             (b64(bytes(range(40))), K, 3)),
            ("bytes subclass for the key only", dict(b64d=key_twisted),
             dict(b64d=key_twisted), (b64(bytes(range(40))), K, 3)),
        ]
        for case, globals_, ref_kwargs, args in cases:
            with self.subTest(case):
                with loaded.rebound(**globals_):
                    got = encrypt(*args)
                self.assertEqual(got, reference.encrypt(*args, **ref_kwargs))


class Failures(loaded.TestCase):
    def test_failure_lines(self):
        def draws(value):
            return generator_module(lambda rnd, a, b: value)

        cases = [
            ("bad message", (M[:-1], K, S), {}, binascii.Error, None, 10),
            ("bad key", (M, K[:-1], S), {}, binascii.Error, None, 11),
            ("both bad", (M[:-1], K[:-1], S), {}, binascii.Error, None, 10),
            ("bad seed", (M, K, []), {}, TypeError, None, 13),
            ("bad seed, empty message", ("", K, []), {}, TypeError, None, 13),
            ("bad key, empty message", ("", "A", S), {}, binascii.Error, None, 11),
            ("b64d unbound", (M, K, S), dict(b64d=None), NameError,
             "name 'b64d' is not defined", 10),
            ("b64d not callable", (M, K, S), dict(b64d=3), TypeError,
             "'int' object is not callable", 10),
            ("b64d gives no sequence", (M, K, S), dict(b64d=lambda s: 5), TypeError,
             "'int' object is not iterable", 10),
            ("random unbound", (M, K, S), dict(random=None), NameError,
             "name 'random' is not defined", 13),
            ("random without Random", (M, K, S), dict(random=types.SimpleNamespace()),
             AttributeError, None, 13),
            ("empty key", (M, "", S), {}, ValueError, "key must not be empty", 19),
            # One position, one draw of randint(0, 0): nothing else would stop
            # the combining step from taking a key byte modulo 0.
            ("empty key, one-byte message", ("QQ==", "", S), {}, ValueError,
             "key must not be empty", 19),
            ("empty key, one-byte message, decoded to lists", ("QQ==", "", S),
             dict(b64d=lambda s: list(base64.b64decode(s))), ValueError,
             "key must not be empty", 19),
            ("draw fails", (M, K, S), dict(random=generator_module(
                lambda rnd, a, b: 1 // 0)), ZeroDivisionError, None, 24),
            ("draw out of range", (M, K, S), dict(random=draws(3)), IndexError,
             "list index out of range", 25),
            ("draw not an index", (M, K, S), dict(random=draws("x")), TypeError,
             "list indices must be integers or slices, not str", 25),
            ("draw an empty slice", (M, K, S), dict(random=draws(slice(0, 0))), TypeError,
             "can only assign an iterable", 26),
            ("values that do not combine", (M, K, S), dict(b64d=lambda s: ["a", "b", "c"]),
             TypeError, None, 27),
            # The second draw marks position 0 again but combines position 1:
            # position 1 is still unmarked when the key runs out.
            ("draw that indexes differently on each use", ("QUI=", "AQI=", S),
             dict(random=draws_first(Shifty(0, 0, 0, 0), Shifty(1, 0, 1, 1))), IndexError,
             "list index out of range", 27),
            ("values that are not bytes", (M, K, S), dict(b64d=lambda s: [300, 1, 2] if s == M else [1]),
             ValueError, "byte must be in range(0, 256)", 30),
        ]
        for case, args, globals_, exc_type, message, line in cases:
            with self.subTest(case):
                with loaded.rebound(**globals_):
                    exc, entries = failure(lambda: encrypt(*args))
                self.assertIsInstance(exc, exc_type)
                if message is not None:
                    self.assertEqual(str(exc), message)
                self.assertEqual(entries, [("tolvane", line)])


class BuiltinsFallback(loaded.TestCase):
    """A global bound nowhere in the module is looked up among the built-ins
    as Python's own global lookup does: in their dictionary, never through
    a module __getattr__."""

    @contextlib.contextmanager
    def builtins_with(self, **names):
        namespace = vars(builtins)
        saved = {name: namespace[name] for name in names if name in namespace}
        namespace.update(names)
        try:
            yield
        finally:
            for name in names:
                del namespace[name]
            namespace.update(saved)

    def test_builtins_dictionary_only(self):
        def any_name(name):
            return base64.b64decode

        cases = [
            ("bound among the built-ins", dict(b64d=base64.b64decode), None),
            ("a __getattr__ of the builtins module", dict(__getattr__=any_name), NameError),
        ]
        for case, names, error in cases:
            with self.subTest(case):
                with loaded.rebound(b64d=None), self.builtins_with(**names):
                    if error is None:
                        self.assertEqual(encrypt(M, K, S), reference.encrypt(M, K, S))
                        continue
                    exc, entries = failure(lambda: encrypt(M, K, S))
                self.assertIs(type(exc), error)
                self.assertEqual(str(exc), "name 'b64d' is not defined")
                self.assertEqual(entries, [("tolvane", 10)])


class References(loaded.TestCase):
    limit = 2 * support.RUN_TIMEOUT  # a child that imports the module, and bursts

    def test_keyword_values_outlive_their_dictionary(self):
        # A C caller's keyword dictionary, emptied by the decoder mid-call,
        # held the only references to key and seed. Development mode fills
        # freed memory, so a value used after its release shows.
        result = support.python(textwrap.dedent("""
            import base64, ctypes
            from harness import loaded, reference
            tolvane = loaded.load()
            call = ctypes.pythonapi.PyObject_Call
            call.restype = ctypes.py_object
            call.argtypes = [ctypes.py_object] * 3

            def emptying(kwargs):
                def b64d(text):
                    kwargs.clear()
                    return base64.b64decode(text)
                return b64d

            for trial in range(3):
                kwargs = {"message": "QUJDREVG", "key": "".join(["S2V5", "IQ=="]),
                          "seed": int("1" * 30) + trial}
                expected = reference.encrypt("QUJDREVG", "S2V5IQ==", int("1" * 30) + trial)
                with loaded.rebound(b64d=emptying(kwargs)):
                    print(call(tolvane.encrypt, (), kwargs) == expected, kwargs)
        """), PYTHONDEVMODE="1", TOLVANE_CLOCK="virtual", timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"True {}\n" * 3, b""))

    def test_no_leak_and_arguments_untouched(self):
        message, key, seed = b64(bytes(range(60))), "S2V5IQ==", 2**40 + 1
        before_refs = [sys.getrefcount(x) for x in (message, key, seed)]

        def burst():
            for _ in range(2000):
                encrypt(message, key, seed)
                with contextlib.suppress(binascii.Error):
                    encrypt(message[:-1], key, seed)
                with contextlib.suppress(TypeError):
                    encrypt(message, key, seed=seed, extra=1)

        burst()
        blocks = sys.getallocatedblocks()
        burst()
        self.assertLessEqual(sys.getallocatedblocks(), blocks + 4)
        self.assertEqual([sys.getrefcount(x) for x in (message, key, seed)], before_refs)


if __name__ == "__main__":
    unittest.main()
