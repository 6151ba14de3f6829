"""Cost of `encrypt` against the random draws it must make.

For each message size it counts the draws that the draw-and-skip loop makes
for the seed, times `encrypt` on its two paths (the stock generator, drawn
natively, and a subclass of it, drawn through rnd.randint per draw), times
the same number of bare `rnd.randint(0, n - 1)` calls, and times
plain-Python versions of the cipher: the literal transcription (whose
containment test makes it quadratic: small sizes only) and the same loop
with the count-based test. Last, the sealing tool's round trip of a 1 MiB
message (enciphered, then deciphered to prove it), when the tool is built.

    python3.10 bench/encrypt_cost.py [--repeat N] [--sizes 91,10000,...] [--seal-mib 1]
"""
import argparse
import base64
import itertools
import math
import os
import random
import string
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness import loaded, reference, support  # noqa: E402

SEED = 5314934940


class Subclass(random.Random):
    """Draws exactly as the stock generator, but only through rnd.randint."""


def draws_needed(n, seed):
    return reference.visit_draws(random.Random(seed), n)


def bare_draws(n, seed, count):
    randint = random.Random(seed).randint
    last = n - 1
    for _ in itertools.repeat(None, count):
        randint(0, last)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def through_randint(encrypt, *args):
    with loaded.rebound(random=types.SimpleNamespace(Random=Subclass)):
        return encrypt(*args)


def seal_round_trip(mib):
    """Seconds for the sealing tool on a message of `mib` MiB, or None."""
    if not os.path.exists(support.SEAL):
        return None
    rng = random.Random(2)
    text = "".join(rng.choice(string.ascii_letters) for _ in range(mib << 20))
    key = base64.b64encode(bytes(range(64))).decode()
    with tempfile.TemporaryDirectory() as tmp:
        path, out = os.path.join(tmp, "message.txt"), os.path.join(tmp, "sealed.h")
        with open(path, "w") as f:
            f.write(text)
        start = time.perf_counter()
        subprocess.run([support.SEAL, "--key", key, "--seed", str(SEED), "-o", out, path],
                       check=True, env=support.child_env(), timeout=3600)
        return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", default="91,10000,100000,1000000")
    parser.add_argument("--literal-max", type=int, default=10_000,
                        help="largest size for the literal transcription (quadratic)")
    parser.add_argument("--seal-mib", type=int, default=1,
                        help="message size for the sealing tool's round trip (0: skip)")
    args = parser.parse_args()
    encrypt = loaded.load().encrypt
    rng = random.Random(1)
    key = base64.b64encode(rng.randbytes(64))
    print(f"{'size':>9} {'draws':>10} {'encrypt s':>10} {'randint s':>10} {'draws s':>9} "
          f"{'ratio':>6} {'ratio r':>7} {'ns/draw':>8} {'ns/d r':>7} {'n log n':>8} "
          f"{'py count':>9} {'py literal':>11}")
    previous = None
    for n in (int(s) for s in args.sizes.split(",")):
        message = base64.b64encode(rng.randbytes(n))
        draws = draws_needed(n, SEED)
        t_enc = best(lambda: encrypt(message, key, SEED), args.repeat)
        t_slow = best(lambda: through_randint(encrypt, message, key, SEED), args.repeat)
        t_draws = best(lambda: bare_draws(n, SEED, draws), args.repeat)
        t_counted = best(lambda: reference.encrypt(message, key, SEED, counted=True), 1)
        expected = reference.encrypt(message, key, SEED, counted=True)
        assert expected == encrypt(message, key, SEED)
        assert expected == through_randint(encrypt, message, key, SEED)
        literal = "-"
        if n <= args.literal_max:
            t_literal = best(lambda: reference.encrypt(message, key, SEED), 1)
            literal = f"{t_literal / t_enc:10.1f}x"
        scale = "-"
        if previous:
            pn, pt = previous
            scale = f"{(t_enc / pt) / ((n * math.log(n)) / (pn * math.log(pn))):.2f}"
        previous = (n, t_enc)
        print(f"{n:9} {draws:10} {t_enc:10.4f} {t_slow:10.4f} {t_draws:9.4f} "
              f"{t_enc / t_draws:6.3f} {t_slow / t_draws:7.2f} {t_enc / draws * 1e9:8.1f} "
              f"{t_slow / draws * 1e9:7.0f} {scale:>8} {t_counted / t_enc:8.1f}x {literal:>11}")
    print("encrypt = stock generator, drawn natively; randint = a subclass, drawn through "
          "rnd.randint; ratio (r) = encrypt (randint) / bare draws; ns/d r = randint path;\n"
          "n log n = native time growth over n log n growth from the previous size "
          "(1.00 is n log n); py = plain-Python time / native encrypt time")
    if args.seal_mib:
        seconds = seal_round_trip(args.seal_mib)
        print(f"sealing tool, {args.seal_mib} MiB round trip: "
              + (f"{seconds:.2f} s" if seconds is not None else "not built"))


if __name__ == "__main__":
    main()
