"""encrypt's native draws for the stock generator, and the draws through
rnd.randint that every other generator keeps: same bytes, same generator
state afterwards, and the native path taken only when nothing on the draw's
way differs from the standard library's."""
import _random
import base64
import contextlib
import gc
import operator
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

from harness import loaded, reference, support

encrypt = None


def setUpModule():
    # The load runs the whole program to its reveal: a floored one without
    # its trapdoor skips the module.
    global encrypt
    encrypt = loaded.load().encrypt

STOCK_RANDINT = random.Random.__dict__["randint"]
STOCK_RANDBELOW = random.Random.__dict__["_randbelow_with_getrandbits"]
C_GETRANDBITS = _random.Random.__dict__["getrandbits"]
KEY = base64.b64encode(bytes(range(7, 71))).decode()  # 64 bytes
VALGRIND_TIMEOUT = 120


class Sub(random.Random):
    pass


def b64(data):
    return base64.b64encode(bytes(data)).decode()


def message(n):
    return b64(random.Random(n).randbytes(n))


def replay(n, seed, gauss_next=None):
    """The cipher loop's draws on a Python-level generator: their number and
    the generator's state after them."""
    rnd = random.Random(seed)
    rnd.gauss_next = gauss_next
    return reference.visit_draws(rnd, n), rnd.getstate()


@contextlib.contextmanager
def randint_calls():
    """Counts runs of the stock randint's code, however it is reached. A
    profile hook is none of the things that decide the path."""
    code, calls = STOCK_RANDINT.__code__, [0]

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            calls[0] += 1

    sys.setprofile(profile)
    try:
        yield calls
    finally:
        sys.setprofile(None)


@contextlib.contextmanager
def patched(owner, name, value):
    had = name in vars(owner)
    saved = vars(owner).get(name)
    setattr(owner, name, value)
    try:
        yield
    finally:
        if had:
            setattr(owner, name, saved)
        else:
            delattr(owner, name)


@contextlib.contextmanager
def instances(extra=lambda rnd: None):
    """Records every random.Random made meanwhile; `extra` may change it.
    (__init__ is not on the draw's way, so the path stays as it was.)"""
    made, init = [], random.Random.__init__

    def recording(self, x=None):
        init(self, x)
        extra(self)
        made.append(self)

    with patched(random.Random, "__init__", recording):
        yield made


@contextlib.contextmanager
def replaced(fn, attribute, value):
    """A function's own attribute (its __code__, its __defaults__) replaced
    for a while."""
    saved = getattr(fn, attribute)
    setattr(fn, attribute, value)
    try:
        yield
    finally:
        setattr(fn, attribute, saved)


def reversed_randrange(self, start, stop=None, step=1):
    return stop - 1 - self._randbelow(stop - start)


def reversed_randint(self, a, b):
    return a + b - STOCK_RANDINT(self, a, b)


def flipped_bits(self, k):
    return C_GETRANDBITS(self, k) ^ ((1 << k) - 1)


def redirecting_getattribute(self, name):
    if name == "randint":
        return types.MethodType(reversed_randint, self)
    return object.__getattribute__(self, name)


class Table(loaded.TestCase):
    def test_lengths_and_seeds(self):
        for n in (0, 1, 2, 63, 64, 65, 4096):
            for seed in (0, -12345, 5314934940, 2**200 + 1):
                with self.subTest(n=n, seed=seed):
                    self.check(message(n), n, seed)

    def check(self, text, n, seed):
        expected = reference.encrypt(text, KEY, seed, counted=n > 100)
        draws, state = replay(n, seed, gauss_next=0.25)
        set_gauss = lambda rnd: setattr(rnd, "gauss_next", 0.25)  # noqa: E731
        with instances(set_gauss) as made, randint_calls() as calls:
            native = encrypt(text, KEY, seed)
        self.assertEqual((native, calls[0]), (expected, 0))
        self.assertEqual(made[0].getstate(), state)
        stand_in = types.SimpleNamespace(Random=Sub)
        with loaded.rebound(random=stand_in), instances(set_gauss) as made, \
                randint_calls() as calls:
            drawn = encrypt(text, KEY, seed)
        self.assertEqual((drawn, calls[0]), (expected, draws))
        self.assertEqual(made[0].getstate(), state)


class StateTransfer(loaded.TestCase):
    def test_python_level_getstate_and_setstate_play_no_part(self):
        # The draws through randint never call them, so neither may the
        # native path: a bogus getstate and a failing setstate change nothing.
        text = message(300)
        expected = reference.encrypt(text, KEY, 8)

        def failing(self, state):
            raise AssertionError("setstate called")

        with patched(random.Random, "getstate", lambda self: (3, (0,) * 624 + (624,), None)), \
                patched(random.Random, "setstate", failing), randint_calls() as calls:
            result = encrypt(text, KEY, 8)
        self.assertEqual((result, calls[0]), (expected, 0))


class SlowPath(loaded.TestCase):
    """Generators that the native path must leave alone."""

    N, SEED = 200, 11

    def setUp(self):
        self.text = message(self.N)
        self.stock = encrypt(self.text, KEY, self.SEED)

    def test_same_draws_other_way(self):
        # Each of these draws as the stock generator does, through randint.
        counted = [0]

        def counting_randint(self, a, b):
            counted[0] += 1
            return STOCK_RANDINT(self, a, b)

        randrange = random.Random.__dict__["randrange"]
        cases = [
            ("subclass", loaded.rebound(random=types.SimpleNamespace(Random=Sub))),
            ("factory", loaded.rebound(
                random=types.SimpleNamespace(Random=lambda seed: random.Random(seed)))),
            ("counting randint", patched(random.Random, "randint", counting_randint)),
            ("getrandbits on the class", patched(random.Random, "getrandbits", C_GETRANDBITS)),
            ("equal new defaults", replaced(randrange, "__defaults__", tuple(list(
                randrange.__defaults__)))),
            ("random._index rebound", patched(random, "_index", lambda v: operator.index(v))),
            ("randint on the instance", instances(
                lambda rnd: setattr(rnd, "randint", rnd.randint))),
            ("_randbelow on the instance", instances(
                lambda rnd: setattr(rnd, "_randbelow", rnd._randbelow))),
            ("__getattribute__", patched(random.Random, "__getattribute__",
                                         lambda self, name: object.__getattribute__(self, name))),
        ]
        draws, _ = replay(self.N, self.SEED)
        for case, context in cases:
            with self.subTest(case):
                counted[0] = 0
                with context, randint_calls() as calls:
                    result = encrypt(self.text, KEY, self.SEED)
                self.assertEqual((result, calls[0]), (self.stock, draws))
                if case == "counting randint":
                    self.assertEqual(counted[0], draws)

    def test_other_draws(self):
        # Each of these changes the positions; the cipher must follow it.
        randrange = random.Random.__dict__["randrange"]
        cases = [
            ("randint", patched(random.Random, "randint", reversed_randint)),
            ("randrange code", replaced(randrange, "__code__", reversed_randrange.__code__)),
            ("_randbelow", patched(random.Random, "_randbelow",
                                   lambda self, n: n - 1 - STOCK_RANDBELOW(self, n))),
            ("getrandbits on the class", patched(random.Random, "getrandbits", flipped_bits)),
            ("getrandbits of the C type", patched(_random.Random, "getrandbits", flipped_bits)),
            ("getrandbits on the instance", instances(
                lambda rnd: setattr(rnd, "getrandbits", types.MethodType(flipped_bits, rnd)))),
            ("__getattribute__", patched(random.Random, "__getattribute__",
                                         redirecting_getattribute)),
            ("a subclass's own draw", loaded.rebound(random=types.SimpleNamespace(
                Random=type("Reversed", (random.Random,), {"randint": reversed_randint})))),
        ]
        for case, context in cases:
            with self.subTest(case):
                with context:
                    result = encrypt(self.text, KEY, self.SEED)
                    expected = reference.encrypt(
                        self.text, KEY, self.SEED,
                        random_module=loaded.load().__dict__["random"])
                self.assertNotEqual(expected, self.stock)
                self.assertEqual(result, expected)


class CheckedWithoutPythonCode(loaded.TestCase):
    """Deciding the path runs no Python code: a dictionary key whose __eq__
    rebinds randint, met while the path is decided, must not leave the native
    draws in place of the rebound ones."""

    N, SEED = 200, 11

    def test_keys_that_rebind_randint_when_compared(self):
        # Where the key is planted, and the name whose lookups meet it.
        cases = [
            ("the instance's dictionary", None, "randint"),
            ("random's namespace", random, "_index"),
            ("the class's dictionary", random.Random, "_randbelow"),
            ("the C type's dictionary", _random.Random, "getrandbits"),
        ]
        text = message(self.N)
        stock = encrypt(text, KEY, self.SEED)
        for case, owner, name in cases:
            with self.subTest(case):
                results = [self.run_with_key(fn, text, owner, name)
                           for fn in (encrypt, reference.encrypt)]
                self.assertNotEqual(results[1], stock)
                self.assertEqual(results[0], results[1])

    def run_with_key(self, fn, text, owner, name):
        class Rebinding(str):
            armed = False  # planting compares it too

            def __hash__(self):
                return hash(name)

            def __eq__(self, other):
                if self.armed:
                    random.Random.randint = reversed_randint
                return False

        key = Rebinding("rebinding")
        with patched(random.Random, "randint", STOCK_RANDINT):
            planted = (instances(lambda rnd: vars(rnd).__setitem__(key, None)) if owner is None
                       else planted_before(owner, name, key))
            with planted:
                key.armed = True
                return fn(text, KEY, self.SEED)


@contextlib.contextmanager
def planted_before(owner, name, key):
    """`key` in the namespace of `owner`, where every lookup of `name` meets
    it first: `name` is taken out and put back after it, further along the
    probe sequence that their equal hashes share. Setting the attribute also
    drops what the interpreter cached of the type's lookups."""
    proxy = vars(owner)
    namespace = gc.get_referents(proxy)[0] if isinstance(owner, type) else proxy
    value = proxy[name]
    delattr(owner, name)
    namespace[key] = None
    setattr(owner, name, value)
    try:
        yield
    finally:
        del namespace[key]


class FirstSight(unittest.TestCase):
    def test_lookalike_in_place_before_first_use(self):
        # A wrapper that copies randint's name and module is in place before
        # the module first looks: it is not the stdlib's, so draws go through
        # it; once the original is back, the native path takes over.
        code = textwrap.dedent("""
            import functools, random, sys
            stock = random.Random.randint
            @functools.wraps(stock)
            def randint(self, a, b):
                return stock(self, a, b)
            random.Random.randint = randint
            from harness import loaded
            encrypt = loaded.load().encrypt
            def run():
                calls = [0]
                def profile(frame, event, arg):
                    if event == "call" and frame.f_code is stock.__code__:
                        calls[0] += 1
                sys.setprofile(profile)
                result = encrypt("QUJDREVGR0g=", "a2V5", 5)
                sys.setprofile(None)
                return result, calls[0]
            first, wrapped = run()
            random.Random.randint = stock
            second, native = run()
            print(wrapped, native, first == second)
        """)
        draws, _ = replay(8, 5)
        result = support.python(code, timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.stdout, result.stderr), (f"{draws} 0 True\n".encode(), b""))


@unittest.skipIf(os.environ.get("TOLVANE_SANITIZED") == "1", "valgrind does not run sanitized programs")
@unittest.skipUnless(shutil.which("valgrind"), "needs valgrind")
class Memcheck(unittest.TestCase):
    def test_sealing_round_trip(self):
        # The sealing tool enciphers and deciphers natively: a 5000-byte
        # message takes about 42000 draws over several twists of the state
        # (about 8 s under valgrind on an idle machine).
        with tempfile.TemporaryDirectory() as tmp:
            path, out = os.path.join(tmp, "message.txt"), os.path.join(tmp, "sealed.h")
            log = os.path.join(tmp, "valgrind.log")
            text = "".join(random.Random(3).choices("abcdefgh ", k=5000))
            with open(path, "w") as f:
                f.write(text)
            proc = subprocess.run(
                ["valgrind", "--error-exitcode=99", "--errors-for-leak-kinds=none",
                 "--leak-check=full", "--show-leak-kinds=definite", f"--log-file={log}",
                 support.SEAL, "--key", KEY, "--seed", "5314934940", "-o", out, path],
                capture_output=True, env=support.child_env(PYTHONMALLOC="malloc"),
                timeout=VALGRIND_TIMEOUT)
            with open(log) as f:
                report = f.read()
            with open(out) as f:
                ciphertext, _, seed = support.parse_constants(f.read())
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), report[-3000:])
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts")
        lost = re.search(r"definitely lost: ([\d,]+) bytes", report)
        self.assertEqual(lost and lost.group(1), "0", report[-3000:])
        self.assertEqual(reference.encrypt(ciphertext, KEY, seed, counted=True), text.encode())


if __name__ == "__main__":
    unittest.main()
