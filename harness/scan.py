"""A player's search of a file for the stored message: every Base64 run
and every number of 6 to 20 digits, each combination of ciphertext, key and
seed through `encrypt`.

The key is 64 bytes, as the sealing tool makes every key, so only runs of
that length are keys; the ciphertext is as long as the message, so a run
of any length may be one: a one-letter message's is four characters. Runs
that do not decode at all are not tried.

And the search for the box that keeps those values: every 32-byte key that
a file holds as text (`keys`).
"""
import base64
import binascii
import re

RUN = re.compile(rb"[A-Za-z0-9+/]{2,}={0,2}")
KEY_BYTES = 64
NUMBER = re.compile(rb"(?<![0-9])[0-9]{6,20}(?![0-9])")
# Shorter than this, a value stands in any large file by chance (a random
# byte in every few hundred, a common word in any program that holds an
# interpreter), and a message as short comes out of many a combination:
# finding it tells nothing.
TELLING = 8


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
    """Every combination that gives `message` (bytes), as (ciphertext, key,
    seed), and counts: runs, numbers and combinations.

    `encrypt` undoes itself for a given key and seed, so a run deciphers to
    the message exactly when it decodes to what `encrypt` makes of the
    message: the message is enciphered once for each key and seed and
    looked up among the runs, rather than each run tried in turn."""
    runs, numbers = candidates(data)
    texts = {}
    for text, raw in runs.items():
        if len(raw) == len(message):
            texts.setdefault(raw, []).append(text)
    keys = [text for text, raw in runs.items() if len(raw) == KEY_BYTES] if texts else []
    plain = base64.b64encode(message)
    found = [(text, key, seed) for key in keys for seed in numbers
             for text in texts.get(bytes(encrypt(plain, key, seed)), [])]
    counts = {"runs": len(runs), "of the message's length": sum(map(len, texts.values())),
              "numbers": len(numbers), "combinations": len(keys) * len(numbers)}
    return sorted(found), counts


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
