#!/usr/bin/env python3
"""Prints the carry-less-multiply folding constants of the reflected CRC-32 (0xEDB88320) used by
file/crc32_x86.cpp, after checking the folding scheme against the table loop on random data."""
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_crc_table  # noqa: E402  (the byte-at-a-time table, shared with the C++ table)

POLY = 0xEDB88320
POLY_NORMAL = 0x104C11DB7  # x^32 + ... + 1, bit k is the coefficient of x^k


def xpow_mod(n):
    """x^n mod P as a normal (bit k = x^k) polynomial of degree < 32."""
    r = 1
    for _ in range(n):
        r <<= 1
        if r & (1 << 32):
            r ^= POLY_NORMAL
    return r


def reflect(v, bits):
    return int(format(v, "0%db" % bits)[::-1], 2)


def fold_constant(n):
    """The 33-bit multiplier K for which clmul(q, K), read as a 128-bit reflected value, is
    congruent to q(x) * x^n for a reflected 64-bit q. A clmul of two reflected operands reads one
    degree low; the shift by one puts it back: K = reflect32(x^(n - 32) mod P) << 1."""
    return reflect(xpow_mod(n - 32), 32) << 1


def fold_pair(distance):
    """Constants for moving a 128-bit lane `distance` bits towards the end of the message:
    (multiplier of the low quadword, multiplier of the high quadword)."""
    return fold_constant(distance + 64), fold_constant(distance)


def clmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        b >>= 1
    return r


def fold(lane, distance):
    klo, khi = fold_pair(distance)
    return clmul(lane & (2**64 - 1), klo) ^ clmul(lane >> 64, khi)


TABLE = gen_crc_table.table()


def crc_bytes(reg, data):
    for b in data:
        reg = (reg >> 8) ^ TABLE[(reg ^ b) & 0xFF]
    return reg


def crc_folded(reg, data, lanes):
    """The register after `data` by `lanes` parallel 128-bit accumulators folded at a stride of
    16 * lanes bytes, then merged into one lane and reduced by the table over its 16 bytes."""
    block = 16 * lanes
    assert len(data) >= block
    acc = [int.from_bytes(data[16 * i:16 * i + 16], "little") for i in range(lanes)]
    acc[0] ^= reg
    pos = block
    while len(data) - pos >= block:
        for i in range(lanes):
            nxt = int.from_bytes(data[pos + 16 * i:pos + 16 * i + 16], "little")
            acc[i] = fold(acc[i], 128 * lanes) ^ nxt
        pos += block
    merged = 0
    for i in range(lanes):
        merged ^= fold(acc[i], 128 * (lanes - 1 - i)) if i < lanes - 1 else acc[i]
    while len(data) - pos >= 16:
        merged = fold(merged, 128) ^ int.from_bytes(data[pos:pos + 16], "little")
        pos += 16
    reg = crc_bytes(0, merged.to_bytes(16, "little"))
    return crc_bytes(reg, data[pos:])


def check():
    rng = random.Random(1)
    for lanes in (1, 4, 16):
        for _ in range(20):
            n = rng.randrange(16 * lanes, 16 * lanes * 6)
            data = bytes(rng.randrange(256) for _ in range(n))
            reg = rng.randrange(2**32)
            assert crc_folded(reg, data, lanes) == crc_bytes(reg, data), (lanes, n)


def main():
    check()
    for distance in (128, 256, 384, 512, 2048):
        klo, khi = fold_pair(distance)
        print("fold by %4d bits: low 0x%09X, high 0x%09X" % (distance, klo, khi))


if __name__ == "__main__":
    main()
