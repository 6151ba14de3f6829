"""A player's search of a file for the stored message: every Base64 run of
16 characters or more and every number of 6 to 20 digits, each combination
of message, key and seed through `encrypt`.

Runs that do not decode at all fail in `encrypt` and are not tried; a
combination that `encrypt` refuses (an empty key) gives nothing.

And the search for the box that keeps those values: every 32-byte key that
a file holds as text (`keys`).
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


def gives(encrypt, text, key, seed, message):
    try:
        return encrypt(text, key, seed) == message
    except ValueError:
        return False


def search(data, message, encrypt):
    """Tries every combination on `encrypt`; returns the ones that give
    `message` (bytes), and counts: runs, numbers and combinations."""
    runs, numbers = candidates(data)
    found = [(text, key, seed) for text in runs for key in runs for seed in numbers
             if gives(encrypt, text, key, seed, message)]
    counts = {"runs": len(runs), "numbers": len(numbers),
              "combinations": len(runs) ** 2 * len(numbers)}
    return found, counts


def plain_forms(ciphertext, key, seed):
    """What a file or a memory must not hold before the reveal: the stored
    texts, the seed's digits, and the key and ciphertext decoded."""
    return {"ciphertext": ciphertext.encode(), "key": key.encode(),
            "seed": str(seed).encode(), "decoded key": base64.b64decode(key),
            "decoded ciphertext": base64.b64decode(ciphertext)}


HEX_KEY = re.compile(rb"(?<![0-9a-fA-F])[0-9a-fA-F]{64}(?![0-9a-fA-F])")


def keys(data):
    """Every 32-byte key that `data` holds as text, each as Base64: its
    Base64 runs that decode to 32 bytes and its runs of 64 hexadecimal
    digits."""
    runs, _ = candidates(data)
    found = {base64.b64encode(raw).decode() for raw in runs.values() if len(raw) == 32}
    found |= {base64.b64encode(bytes.fromhex(h.decode())).decode() for h in HEX_KEY.findall(data)}
    return found
