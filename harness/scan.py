"""A player's search of a file for the stored message: every Base64 run of
16 characters or more and every number of 6 to 20 digits, each combination
of message, key and seed through `encrypt`.

`encrypt` returns as many bytes as its message decodes to, so only runs of
that length can give the message; they are tried with every run that
decodes as a key and every number as a seed. Runs that do not decode at all
fail in `encrypt` and are not tried.
"""
import base64
import binascii
import re

RUN = re.compile(rb"[A-Za-z0-9+/]{16,}={0,2}")
NUMBER = re.compile(rb"(?<![0-9])[0-9]{6,20}(?![0-9])")


def candidates(data):
    """The decodable Base64 runs of `data` (text: decoded bytes) and its
    numbers."""
    runs = {}
    for run in set(RUN.findall(data)):
        try:
            runs[run.decode()] = base64.b64decode(run, validate=True)
        except binascii.Error:
            pass
    numbers = {int(n) for n in NUMBER.findall(data)}
    return runs, numbers


def search(data, message, encrypt):
    """Tries every combination that could give `message` (bytes); returns
    the ones that do, and counts: runs, numbers, combinations in all and
    combinations tried."""
    runs, numbers = candidates(data)
    keys = [text for text, raw in runs.items() if raw]
    texts = [text for text, raw in runs.items() if len(raw) == len(message)]
    found = [(text, key, seed) for text in texts for key in keys for seed in numbers
             if encrypt(text, key, seed) == message]
    counts = {"runs": len(runs), "numbers": len(numbers),
              "combinations": len(runs) * len(keys) * len(numbers),
              "tried": len(texts) * len(keys) * len(numbers)}
    return found, counts


def plain_forms(ciphertext, key, seed):
    """What a file or a memory must not hold before the reveal: the stored
    texts, the seed's digits, and the key and ciphertext decoded."""
    return {"ciphertext": ciphertext.encode(), "key": key.encode(),
            "seed": str(seed).encode(), "decoded key": base64.b64decode(key),
            "decoded ciphertext": base64.b64decode(ciphertext)}
