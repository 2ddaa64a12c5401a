#!/usr/bin/env python3
"""Writes the in-place workload of bench_journal.sh: a DRUV 3.0 patch of the benchmark patch's
shape (265,458 records of 58 bytes, 15.4 MB of data, spread evenly over a 4,656,070,656-byte
image that keeps its size), so that every record overwrites bytes of the original."""
import random
import struct
import sys

RECORDS = 265458
LENGTH = 58
SIZE = 4656070656


def main() -> None:
    out = sys.argv[1]
    rnd = random.Random(8)
    step = SIZE // (RECORDS + 1)
    stream = bytearray()
    previous = 0
    for i in range(RECORDS):
        position = (i + 1) * step
        stream += struct.pack("<BIH", 1, position - previous, LENGTH) + rnd.randbytes(LENGTH)
        previous = position
    stream += b"\xff"
    header = b"VELK-PATCH3.0\x00\x00\x00" + struct.pack("<qIIQ", SIZE, 0, 40, 40 + len(stream))
    with open(out, "wb") as f:
        f.write(header + stream + b"\x00\x00")


if __name__ == "__main__":
    main()
