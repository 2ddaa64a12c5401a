#!/usr/bin/env python3
"""Write a translation-like pair of images: an original of pseudo-random bytes and the same image
translated in place (some 760,000 short changes in clusters, as replaced strings are, a few
replaced blocks) and grown at its end, as a translation that appends its fonts does. `druv create`
of the pair then gives the patch such a release carries, with a trailer recording the result.

  make_translation_pair.py ORIGINAL MODIFIED [--size BYTES] [--growth BYTES] [--seed N]

Defaults: a 539,000,000-byte original grown by 34,000,000 bytes. Everything follows from --seed.
"""
import argparse, random

BLOCK = 1 << 24


def changes(rng, size):
    """(position, length) of the changed stretches, ascending and apart."""
    out = []
    pos = rng.randrange(1 << 20)
    while pos < size - 70_000:
        if rng.random() < 0.0004:  # a replaced block
            n = 20_000 + rng.randrange(40_000)
        else:
            n = max(1, min(4_000, int(rng.lognormvariate(3.2, 0.9))))
        out.append((pos, n))
        # Mostly near the last change (the strings of one table), now and then further on.
        gap = int(rng.lognormvariate(2.5, 1.3)) + 9
        if rng.random() < 0.0064:
            gap += rng.randrange(200_000)
        pos += n + gap
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("original")
    ap.add_argument("modified")
    ap.add_argument("--size", type=int, default=539_000_000)
    ap.add_argument("--growth", type=int, default=34_000_000)
    ap.add_argument("--seed", type=int, default=39)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    pattern = rng.randbytes(BLOCK + 4099)
    stretches = changes(rng, a.size)
    k = 0
    with open(a.original, "wb") as orig, open(a.modified, "wb") as mod:
        for start in range(0, a.size, BLOCK):
            end = min(start + BLOCK, a.size)
            shift = (start // BLOCK * 97) % 4099
            block = bytearray(pattern[shift : shift + (end - start)])
            orig.write(block)
            while k < len(stretches) and stretches[k][0] < end:
                at, n = stretches[k]
                lo, hi = max(at, start), min(at + n, end)
                block[lo - start : hi - start] = rng.randbytes(hi - lo)
                if at + n > end:
                    break  # the rest falls in the next block
                k += 1
            mod.write(block)
        left = a.growth
        while left:
            n = min(left, BLOCK)
            mod.write(rng.randbytes(n))
            left -= n
    print("%d changed stretches, %d bytes" % (len(stretches), sum(n for _, n in stretches)))


if __name__ == "__main__":
    main()
