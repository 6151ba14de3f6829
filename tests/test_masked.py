"""The stored message out of reach until the wait is done: no file that is
built or packaged holds the stored values in the clear, and no Python
object or readable memory holds them before the reveal."""
import glob
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import unittest

from harness import loaded, reference, scan, support

SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"

# A player's start-up hook, over the virtual clock's own (loaded by path,
# since only one sitecustomize is imported). At the start-up test's sleep
# and after each alarm line, in the sleep that follows it, it looks through the module's dictionary; at the
# sleeps in DEEP also through every object that the collector tracks and
# what they hold, and every object reachable from the module; at those in
# MEMORY through all of the process's readable memory. Right at the reveal
# it wraps `encrypt`, so that the same searches, run on the reveal's own
# arguments, show that they do find the values when they exist. The values
# come as hexadecimal digits, never in the clear, and the bytes made from
# them are left out of the memory search by their address.
HOOK = r"""
import base64, ctypes, gc, importlib.util, json, os, sys, time

_spec = importlib.util.spec_from_file_location("_clock", os.path.join({clock!r}, "sitecustomize.py"))
_clock = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_clock)

NEEDLES = {{name: bytes.fromhex(h) for name, h in json.loads(os.environ["NEEDLES"]).items()}}
# The seed held only as it differs from a number of the hook's own, so that
# the hook holds no object equal to it; its needles it knows by identity.
APART = 0x5A5A5A5A5A5A5A5A
SEED_APART = int(NEEDLES["seed"]) ^ APART
OWN = {{id(n) for n in NEEDLES.values()}}
TEXTS = {{NEEDLES[n]: n for n in ("ciphertext", "key") if n in NEEDLES}}
RAW = {{NEEDLES[n]: n for n in ("decoded key", "decoded ciphertext") if n in NEEDLES}}
LAST = {cycles} + 1  # the start-up test sleeps once before the first alarm line
DEEP = {{1, 2, 1000, LAST // 2, LAST - 1, LAST}}
MEMORY = {{1, LAST // 2, LAST}}
# Mappings larger than this are reserved, not filled: the sanitizers' shadow
# memory, terabytes of zeros.
HUGE = 1 << 32
report = {{"sleeps": 0, "dict looks": 0, "deep looks": [], "objects": 0, "memory looks": [],
          "bytes read": 0, "found": [], "at the reveal": {{}}}}


def what(obj):
    # Which value `obj` is, or None; nothing here makes a copy of one.
    if id(obj) in OWN:
        return None
    if type(obj) is str and obj.isascii():
        return TEXTS.get(obj.encode("ascii"))
    if type(obj) is int:
        return "seed" if obj ^ APART == SEED_APART else None
    if type(obj) in (bytes, bytearray):
        return RAW.get(bytes(obj)) if len(obj) in (len(k) for k in RAW) else None
    if type(obj) is tuple:
        return next(filter(None, map(what, obj)), None)
    return None


def look_in(objects):
    found, seen = set(), 0
    for obj in objects:
        seen += 1
        for inner in [obj, *gc.get_referents(obj)]:
            name = what(inner)
            if name:
                found.add(name)
    return found, seen


def reachable(root):
    seen, todo = {{id(root)}}, [root]
    while todo:
        obj = todo.pop()
        yield obj
        for inner in gc.get_referents(obj):
            if id(inner) not in seen:
                seen.add(id(inner))
                todo.append(inner)


def own_ranges(buffer):
    spans = [(id(n), id(n) + sys.getsizeof(n)) for n in NEEDLES.values()]
    start = ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer))
    return spans + [(start, start + len(buffer))]


def look_in_memory(buffer=bytearray(1 << 24)):
    found, total = set(), 0
    skip = own_ranges(buffer)
    longest = max(map(len, NEEDLES.values()))
    with open("/proc/self/maps") as f:
        regions = [line.split() for line in f]
    fd = os.open("/proc/self/mem", os.O_RDONLY)
    try:
        for fields in regions:
            if not fields[1].startswith("r") or fields[-1] in ("[vvar]", "[vsyscall]"):
                continue
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if high - low > HUGE:
                continue
            at = low
            while at < high:
                size = min(len(buffer), high - at)
                try:
                    got = os.preadv(fd, [memoryview(buffer)[:size]], at)
                except OSError:
                    break
                total += got
                # Searched in place: a copy would leave what it read behind.
                for name, needle in NEEDLES.items():
                    hit = buffer.find(needle, 0, got)
                    while hit >= 0:
                        if not any(a <= at + hit < b for a, b in skip):
                            found.add(name)
                        hit = buffer.find(needle, hit + 1, got)
                if got < size or at + got >= high:
                    break
                at += got - longest
    finally:
        os.close(fd)
    return found, total


def look(number, module):
    report["dict looks"] += 1
    for name, value in list(vars(module).items()):
        hit = what(value)
        if hit:
            report["found"].append([number, "module dictionary", name, hit])
    if number in DEEP:
        found, seen = look_in(gc.get_objects())
        more, seen_more = look_in(reachable(module))
        report["deep looks"].append(number)
        report["objects"] += seen + seen_more
        report["found"] += [[number, "gc.get_objects", hit] for hit in sorted(found)]
        report["found"] += [[number, "reachable from the module", hit] for hit in sorted(more)]
    if number in MEMORY:
        found, total = look_in_memory()
        report["memory looks"].append(number)
        report["bytes read"] += total
        report["found"] += [[number, "memory", hit] for hit in sorted(found)]


def wrap_encrypt(module):
    real = module.encrypt

    def encrypt(*args):
        at = report["at the reveal"]
        at["arguments"] = [what(a) for a in args]
        at["gc.get_objects"] = sorted(look_in(gc.get_objects())[0])
        at["memory"] = sorted(look_in_memory()[0])
        return real(*args)

    module.encrypt = encrypt


_sleep = time.sleep


def hooked(seconds):
    report["sleeps"] += 1
    module = sys.modules["tolvane"]
    look(report["sleeps"], module)
    if report["sleeps"] == LAST:
        wrap_encrypt(module)
    _sleep(seconds)


time.sleep = hooked


def _write():
    with open(os.environ["REPORT"], "w") as f:
        json.dump(report, f)


import atexit
atexit.register(_write)
"""


def needles():
    # A short message's ciphertext stands anywhere by chance (a one-letter
    # message's decoded ciphertext is one byte): it is no needle. The key
    # and the seed always are.
    return {name: value.hex() for name, value in
            scan.plain_forms(*support.stored_constants()).items()
            if len(value) >= scan.TELLING}


class NothingInReachBeforeTheReveal(unittest.TestCase):
    """The hook finds no value before the reveal, in the program and in the
    module imported by a stock python3.10; the reveal still gets exactly
    the stored values and prints the exact message."""

    def looked(self, start):
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
                f.write(HOOK.format(clock=support.CLOCK, cycles=support.CYCLES))
            report = os.path.join(tmp, "report.json")
            env = support.child_env(TOLVANE_CLOCK="virtual", NEEDLES=json.dumps(needles()),
                                    REPORT=report)
            result = start(tmp, env)
            with open(report) as f:
                return result, json.load(f)

    def assert_out_of_reach(self, report):
        self.assertEqual(report["found"], [], json.dumps(report["found"]))
        # The hook ran at every alarm line, and deep where it was meant to.
        last = support.CYCLES + 1
        self.assertEqual((report["sleeps"], report["dict looks"]), (last, last))
        self.assertEqual(len(report["deep looks"]), 6)
        self.assertEqual(report["memory looks"], [1, last // 2, last])
        self.assertGreater(report["objects"], 10000)
        self.assertGreater(report["bytes read"], 10_000_000)
        # The same searches find the values at the reveal, where they exist.
        at = report["at the reveal"]
        searched = needles()
        arguments = [n if n in searched else None for n in ("ciphertext", "key", "seed")]
        self.assertEqual(at["arguments"], arguments)
        self.assertEqual(at["gc.get_objects"], [n for n in arguments if n])
        self.assertTrue({"ciphertext", "key"} & set(searched) <= set(at["memory"]), at["memory"])

    def test_program(self):
        message = reference.encrypt(*support.stored_constants()).decode()

        def start(tmp, env):
            env["PYTHONPATH"] = tmp
            return support.run(env=env, program=support.REHEARSAL,
                               timeout=support.RUN_TIMEOUT * 3)

        (pid, status, out, err), report = self.looked(start)
        self.assertEqual((status, err), (0, b""))
        self.assertTrue(out.startswith(support.header(pid)))
        self.assertTrue(out.endswith(f"\r\n {message}\n".encode()), out[-300:])
        self.assert_out_of_reach(report)
        sys.stderr.write(f"\n  program: {report['objects']} objects, "
                         f"{report['bytes read'] / 2**20:.0f} MiB of memory looked through\n")

    def test_imported_module(self):
        message = reference.encrypt(*support.stored_constants()).decode()
        code = "import tolvane, sys; sys.stdout.write(tolvane.flag)"

        def start(tmp, env):
            env["PYTHONPATH"] = os.pathsep.join([tmp, support.REHEARSAL_BUILD])
            return subprocess.run([sys.executable, "-c", code], capture_output=True, env=env,
                                  timeout=support.RUN_TIMEOUT * 3)

        result, report = self.looked(start)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.endswith(f"\r\n {message}\n{message}".encode()),
                        result.stdout[-300:])
        self.assert_out_of_reach(report)


def in_the_clear(ciphertext, key, seed):
    """The constants file as it would stand with the values in the clear."""
    return ('inline constexpr char ciphertext[] =\n    "{}";\n'
            'inline constexpr char key[] =\n    "{}";\n'
            'inline constexpr char seed[] = "{}";\n').format(ciphertext, key, seed).encode()


def built_files():
    """The program and the importable module, shipped and rehearsal."""
    return [support.SHIPPED, support.REHEARSAL,
            *glob.glob(os.path.join(support.SHIPPED_BUILD, "tolvane.cpython-*.so")),
            *glob.glob(os.path.join(support.REHEARSAL_BUILD, "tolvane.cpython-*.so"))]


class ScanOfTheFiles(loaded.TestCase):
    """What a player's scan of a file finds: not the stored values, and no
    combination of its Base64 runs and numbers that deciphers the message."""

    limit = 600

    def assert_nothing_found(self, files):
        stored = support.stored_constants()
        message = reference.encrypt(*stored)
        encrypt = loaded.load().encrypt
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            with self.subTest(os.path.basename(path)):
                for name, plain in scan.plain_forms(*stored).items():
                    # A short message's ciphertext stands anywhere by
                    # chance; the search below still looks for it.
                    if len(plain) >= scan.TELLING:
                        self.assertNotIn(plain, data, name)
                found, counts = scan.search(data, message, encrypt)
                if len(message) >= scan.TELLING:
                    self.assertEqual(found, [])
                yield path, counts

    def test_the_search_finds_values_stored_in_the_clear(self):
        # As the constants file would stand without its box, alone and inside the
        # program, for the message sealed here and for every kind of
        # message an author may seal: the search finds them, and nothing
        # else where the message is long enough to tell.
        with open(support.SHIPPED, "rb") as f:
            program = f.read()
        encrypt = loaded.load().encrypt
        with tempfile.TemporaryDirectory() as tmp:
            stored = support.stored_constants()
            sealed = [("the message sealed here", reference.encrypt(*stored), stored)]
            sealed += [(case, text.encode(), support.seal_message(text, tmp)[1])
                       for case, text in support.AUTHOR_MESSAGES]
            for case, message, stored in sealed:
                clear = in_the_clear(*stored)
                for where, data in [("alone", clear), ("in the program", program + clear)]:
                    with self.subTest(case, where=where):
                        found, counts = scan.search(data, message, encrypt)
                        self.assertIn(stored, found, counts)
                        if len(message) >= scan.TELLING:
                            self.assertEqual(found, [stored], counts)

    def test_built_program_and_module(self):
        files = built_files()
        self.assertEqual(len(files), 4)
        for path, counts in self.assert_nothing_found(files):
            sys.stderr.write(f"\n  {os.path.relpath(path, support.BUILD)}: {counts}")

    @unittest.skipIf(SANITIZED, "the sanitized build packages nothing for players")
    def test_unpacked_package(self):
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import test_package  # the package suite's own build of the package
        with tempfile.TemporaryDirectory() as tmp:
            with tarfile.open(test_package.built_package()) as tar:
                tar.extractall(tmp)
            files = sorted(os.path.join(d, n) for d, _, names in os.walk(tmp) for n in names
                           if not os.path.islink(os.path.join(d, n)))
            self.assertIn("tolvane", {os.path.basename(f) for f in files})
            totals = {}
            for _, counts in self.assert_nothing_found(files):
                for k, v in counts.items():
                    totals[k] = totals.get(k, 0) + v
            sys.stderr.write(f"\n  package, {len(files)} files: {totals}\n")


if __name__ == "__main__":
    unittest.main()
