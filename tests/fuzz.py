"""Differential fuzzing of `encrypt` against the plain-Python transcription.

Each case is a random call: Base64 texts valid and invalid, as str or bytes;
keys of every length; seeds of every kind; positional and keyword shapes.
Both sides must give the same bytes, or raise the same type with the same
message.
"""
import base64
import random
import string

import reference

PARAMS = ("message", "key", "seed")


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


def run(encrypt, cases, seed, max_len=48):
    """Runs `cases` random calls; returns the mismatches as (call, ours, theirs)."""
    rng = random.Random(seed)
    mismatches = []
    for _ in range(cases):
        message, key, s = b64_text(rng, max_len), b64_text(rng, max_len), seed_value(rng)
        args, kwargs = call_shape(rng, message, key, s)
        ours = outcome(encrypt, args, kwargs)
        theirs = outcome(reference_call, args, kwargs)
        if s is None and ours[0] == theirs[0] == "ok":
            same = keystream_matches(ours[1], message, key)
        else:
            same = ours == theirs
        if not same:
            mismatches.append(((args, kwargs), ours, theirs))
    return mismatches
