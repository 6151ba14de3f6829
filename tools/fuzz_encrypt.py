"""Long differential fuzzing run of `encrypt` against the plain-Python
transcription, in one interpreter (a crash would end it: it reports how far
it got).

    python3.10 tools/fuzz_encrypt.py [--cases 100000] [--seed N] [--build DIR]
"""
import argparse
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--build")
    args = parser.parse_args()
    if args.build:
        os.environ["TOLVANE_BUILD_DIR"] = os.path.abspath(args.build)
    import fuzz
    import loaded
    encrypt = loaded.load().encrypt
    start = time.perf_counter()
    done, mismatches = 0, []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        while done < args.cases:
            batch = min(1000, args.cases - done)
            mismatches += fuzz.run(encrypt, batch, seed=args.seed * 1_000_003 + done)
            done += batch
    elapsed = time.perf_counter() - start
    print(f"seed {args.seed}: {done} cases, {len(mismatches)} mismatches, 0 crashes, "
          f"{elapsed:.1f} s")
    for call, ours, theirs in mismatches[:10]:
        print(f"  {call!r}\n    encrypt:   {ours!r}\n    reference: {theirs!r}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
