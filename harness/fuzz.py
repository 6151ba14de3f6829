"""Differential fuzzing of `encrypt` against the plain-Python transcription.

Each case is a random call: Base64 texts valid and invalid, as str or bytes;
keys of every length; seeds of every kind; positional and keyword shapes.
Both sides must give the same bytes, or raise the same type with the same
message. `encrypt` runs on one of three paths: the stock generator, drawn
natively; a subclass of it, drawn through rnd.randint; or the stock one
with random.Random.randint wrapped to count its calls, which must be one
per draw of the transcription.
"""
import base64
import contextlib
import random
import string
import types

from harness import reference

PARAMS = ("message", "key", "seed")
PATHS = ("native", "subclass", "counted")


class Subclass(random.Random):
    pass


@contextlib.contextmanager
def draw_path(path):
    """Sets `encrypt` on a path; yields the count of randint calls, which
    only the "counted" path advances."""
    calls = [0]
    if path == "native":
        yield calls
    elif path == "subclass":
        from harness import loaded
        with loaded.rebound(random=types.SimpleNamespace(Random=Subclass)):
            yield calls
    elif path == "counted":
        stock = random.Random.randint

        def randint(self, a, b):
            calls[0] += 1
            return stock(self, a, b)

        random.Random.randint = randint
        try:
            yield calls
        finally:
            random.Random.randint = stock
    else:
        raise ValueError(f"unknown path {path!r}")


def reference_call(*args, **kwargs):
    """The transcription behind the module's own argument binding rules."""
    given = len(args)
    taken = "encrypt() takes exactly 3 positional arguments ({} given)"
    if not kwargs:
        if given != 3:
            raise TypeError(taken.format(given))
        return reference.encrypt(*args)
    if given > 3:
        raise TypeError(taken.format(given))
    values = list(args)
    for p in range(given, 3):
        if PARAMS[p] not in kwargs:
            raise TypeError(taken.format(p))
        values.append(kwargs[PARAMS[p]])
    if len(kwargs) > 3 - given:
        for name in kwargs:
            if name in PARAMS and PARAMS.index(name) >= given:
                continue
            if name in PARAMS:
                raise TypeError(f"encrypt() got multiple values for keyword argument '{name}'")
            raise TypeError(f"encrypt() got an unexpected keyword argument '{name}'")
    return reference.encrypt(*values)


def b64_text(rng, max_len):
    kind = rng.random()
    if kind < 0.7:
        text = base64.b64encode(rng.randbytes(rng.randrange(max_len + 1))).decode()
    elif kind < 0.85:
        alphabet = string.ascii_letters + string.digits + "+/=*- \n"
        text = "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
    else:
        text = base64.b64encode(rng.randbytes(rng.randrange(1, max_len + 1))).decode()
        text = text.rstrip("=") + rng.choice(["", "=", "==="])
    return text.encode() if rng.random() < 0.3 else text


def seed_value(rng):
    return rng.choice([
        lambda: rng.randrange(-10, 10),
        lambda: rng.getrandbits(33),
        lambda: -rng.getrandbits(rng.randrange(1, 300)),
        lambda: rng.getrandbits(rng.randrange(64, 400)),
        lambda: rng.uniform(-1e6, 1e6),
        lambda: "".join(rng.choice(string.printable) for _ in range(rng.randrange(8))),
        lambda: rng.randbytes(rng.randrange(8)),
        lambda: None,
        lambda: [1, 2],
    ])()


def call_shape(rng, message, key, seed):
    """Positional and keyword arguments, right or wrong."""
    values = [message, key, seed]
    given = rng.choice([3, 3, 3, 2, 1, 0, 4])
    args = values[:given] + ([b""] * (given - 3) if given > 3 else [])
    kwargs = {}
    if rng.random() < 0.6:
        for p in range(min(given, 3), 3):
            if rng.random() < 0.9:
                kwargs[PARAMS[p]] = values[p]
    if rng.random() < 0.15:
        name = rng.choice(PARAMS + ("bogus", "Seed"))
        kwargs[name] = values[PARAMS.index(name)] if name in PARAMS else 0
    items = list(kwargs.items())
    rng.shuffle(items)
    return args, dict(items)


def outcome(fn, args, kwargs):
    try:
        return "ok", bytes(fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - every kind is compared
        return type(exc).__name__, str(exc)


def keystream_matches(result, message, key):
    """For an unseeded generator only the multiset of key bytes is fixed."""
    plain = base64.b64decode(message)
    key = base64.b64decode(key)
    got = sorted(a ^ b for a, b in zip(result, plain))
    return len(result) == len(plain) and got == sorted(key[j % len(key)]
                                                       for j in range(len(plain)))


def counted_outcome(fn, args, kwargs, calls):
    calls[0] = 0
    return outcome(fn, args, kwargs) + (calls[0],)


def run(encrypt, cases, seed, max_len=48, path="native"):
    """Runs `cases` random calls on `path`; returns the mismatches as
    (call, ours, theirs), each outcome ending in its count of randint calls."""
    rng = random.Random(seed)
    mismatches = []
    with draw_path(path) as calls:
        for _ in range(cases):
            message, key, s = b64_text(rng, max_len), b64_text(rng, max_len), seed_value(rng)
            args, kwargs = call_shape(rng, message, key, s)
            ours = counted_outcome(encrypt, args, kwargs, calls)
            theirs = counted_outcome(reference_call, args, kwargs, calls)
            if s is None and ours[0] == theirs[0] == "ok":
                same = keystream_matches(ours[1], message, key)
            else:
                same = ours == theirs
            if not same:
                mismatches.append(((args, kwargs), ours, theirs))
    return mismatches
