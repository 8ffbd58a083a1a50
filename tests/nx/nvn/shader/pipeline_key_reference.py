#!/usr/bin/env python3
"""Reference values of the two pipeline key hashes, computed from their
written formulas with Python integers, and the mix checked against its
32-bit partial-product form. Writes "<out>/key-hashes.txt": one line per key,
"state|words <hex bytes> <hash hex>"."""

import random
import sys

M64 = (1 << 64) - 1
K = 0x9E3779B97F4A7C15


def mix(x):
    product = (x * K) & M64
    lo, hi = x & 0xFFFFFFFF, x >> 32
    partial = ((((lo * 2654435769 + hi * 2135587861) << 32) + lo * 2135587861)) & M64
    assert product == partial
    return product


def lane(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def state_key_hash(key):
    assert len(key) == 712
    a = [712, 1, 2, 3]
    b = [0, 0, 0, 0]
    for block in range(11):
        base = block * 64
        for j in range(4):
            a[j] ^= lane(key, base + 8 * j)
            m = mix(a[j])
            y = m ^ (m >> 32) ^ lane(key, base + 32 + 8 * j)
            b[j] = mix(y)
            a[j] = b[j] ^ (b[j] >> 32)
    h = mix(a[0] ^ a[1]) ^ b[2]
    h = b[3] ^ mix(h ^ (h >> 32))
    h = mix(h ^ (h >> 32))
    h = mix(h ^ (h >> 32) ^ lane(key, 704))
    return h ^ (h >> 32)


def word_key_hash(data):
    n = len(data)
    a = [n, 1, 2, 3]
    at = 0
    while n - at >= 32:
        for j in range(4):
            a[j] ^= lane(data, at + 8 * j)
            a[j] = mix(a[j])
            a[j] ^= a[j] >> 32
        at += 32
    m = mix(a[0] ^ a[1])
    h = mix(a[2] ^ m ^ (m >> 32))
    h = mix(a[3] ^ h ^ (h >> 32))
    h ^= h >> 32
    while at < n:
        piece = int.from_bytes(data[at:at + 8].ljust(8, b"\0"), "little")
        h = mix(h ^ piece)
        h ^= h >> 32
        at += 8
    return h


def probe_fixtures(out):
    """Two key files for the probe's runs, and their hashes on one line."""
    rng = random.Random(29)
    state = bytes(rng.getrandbits(8) for _ in range(712))
    words = bytes(rng.getrandbits(8) for _ in range(4 * 239))
    with open(out + "/probe-state.bin", "wb") as f:
        f.write(state)
    with open(out + "/probe-words.bin", "wb") as f:
        f.write(words)
    print("%016x;%016x" % (state_key_hash(state), word_key_hash(words)), end="")


def main():
    if sys.argv[1] == "--probe":
        probe_fixtures(sys.argv[2])
        return
    out = sys.argv[1]
    rng = random.Random(712)
    states = [bytes(712), bytes(range(256)) * 2 + bytes(range(200)), bytes([0xFF]) * 712]
    for _ in range(5):
        states.append(bytes(rng.getrandbits(8) for _ in range(712)))
    # Keys apart only in the tail, which only the last step reads.
    tail = bytearray(states[3])
    tail[708] ^= 0x40
    states.append(bytes(tail))
    words = []
    for count in (0, 1, 7, 8, 9, 15, 16, 239, 384):
        words.append(bytes(rng.getrandbits(8) for _ in range(4 * count)))
    words.append(bytes(4 * 7))
    with open(out + "/key-hashes.txt", "w") as f:
        for key in states:
            f.write("state %s %016x\n" % (key.hex(), state_key_hash(key)))
        for key in words:
            f.write("words %s %016x\n" % (key.hex() or "-", word_key_hash(key)))


if __name__ == "__main__":
    main()
