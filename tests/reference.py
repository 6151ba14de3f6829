"""A plain-Python transcription of the cipher, for comparison only.

It follows the algorithm step by step, containment test included, so it is
slow (quadratic); use it on small messages.
"""
import base64
import random


def encrypt(message, key, seed):
    message = list(base64.b64decode(message))
    key = list(base64.b64decode(key))
    rnd = random.Random(seed)
    n = len(message)
    modified = [False] * n
    kl = 0
    if n and not key:
        raise ValueError("key must not be empty")
    while len(key) < n:
        key += key
    key = key[0:n]
    while False in modified:
        i = rnd.randint(0, n - 1)
        if modified[i]:
            continue
        modified[i] = True
        message[i] ^= key[kl]
        kl += 1
    return bytearray(message)
