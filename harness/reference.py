"""A plain-Python transcription of the cipher, for comparison only.

It follows the algorithm step by step, containment test included, so it is
slow (quadratic); use it on small messages, or pass counted=True to end the
loop on the count of combined positions instead. `b64d` and `random_module`
stand for the module globals that the cipher reads.
"""
import base64
import random


def encrypt(message, key, seed, b64d=base64.b64decode, random_module=random, counted=False):
    message = list(b64d(message))
    key = list(b64d(key))
    rnd = random_module.Random(seed)
    n = len(message)
    modified = [False] * n
    kl = 0
    if n and not key:
        raise ValueError("key must not be empty")
    while len(key) < n:
        key += key
    key = key[0:n]
    while (kl < n) if counted else (False in modified):
        i = rnd.randint(0, n - 1)
        if modified[i]:
            continue
        modified[i] = True
        message[i] ^= key[kl]
        kl += 1
    return bytearray(message)


def visit_draws(rnd, n):
    """How many draws rnd.randint(0, n - 1) the cipher's loop makes on `rnd`
    until every position has come up; `rnd` is left after the last one."""
    seen, left, draws = bytearray(n), n, 0
    while left:
        i = rnd.randint(0, n - 1)
        draws += 1
        if not seen[i]:
            seen[i] = 1
            left -= 1
    return draws
