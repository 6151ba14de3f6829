"""Long differential fuzzing run of `encrypt` against the plain-Python
transcription. Batches run in child interpreters, so that a crash is
counted (and its batch named) instead of ending the run.

    python3.10 tools/fuzz_encrypt.py [--cases 100000] [--batch 10000] [--seed N] [--build DIR]
                                     [--paths native,subclass,counted]

Every case runs on each path (see harness/fuzz.py): the stock generator drawn
natively, a subclass drawn through rnd.randint, and randint counted.
"""
import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the repository root: the harness package
from harness.fuzz import PATHS  # noqa: E402

CHILD = """
import json, sys, warnings
from harness import fuzz, loaded
encrypt = loaded.load().encrypt
cases, seed, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].split(",")
mismatches = []
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    for path in paths:
        mismatches += [(path, m) for m in fuzz.run(encrypt, cases, seed=seed, path=path)]
print(json.dumps([repr(m) for m in mismatches]))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=100_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--build")
    parser.add_argument("--paths", default=",".join(PATHS))
    args = parser.parse_args()
    if args.build:
        os.environ["TOLVANE_BUILD_DIR"] = os.path.abspath(args.build)
    from harness import support
    start = time.perf_counter()
    done, mismatches, crashes = 0, [], []
    while done < args.cases:
        batch = min(args.batch, args.cases - done)
        batch_seed = args.seed * 1_000_003 + done
        result = support.python(CHILD, timeout=3600,
                                args=[str(batch), str(batch_seed), args.paths])
        if result.returncode != 0:
            crashes.append((batch_seed, result.returncode, result.stderr.decode()[-500:]))
        else:
            mismatches += json.loads(result.stdout)
        done += batch
    elapsed = time.perf_counter() - start
    print(f"seed {args.seed}: {done} cases on {args.paths}, {len(mismatches)} mismatches, "
          f"{len(crashes)} crashed batches, {elapsed:.1f} s")
    for mismatch in mismatches[:10]:
        print(f"  {mismatch}")
    for batch_seed, status, err in crashes:
        print(f"  batch seed {batch_seed}: status {status}\n{err}")
    return 1 if mismatches or crashes else 0


if __name__ == "__main__":
    sys.exit(main())
