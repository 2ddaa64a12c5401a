#!/usr/bin/env python3
"""Makes the demo's files: a sample disc image, its patched form, and the DRUV 3.0 patch between them.

usage: demo_patch.py OUTDIR
writes OUTDIR/sample.img, OUTDIR/sample-patched.img, OUTDIR/sample.druv
"""
import os
import random
import struct
import sys
import zlib

MAX_RECORD = 0xFFFF


def records(old, new):
    """Runs of bytes where `new` differs from `old` (resized to len(new)), at most 65,535 each."""
    old = old[: len(new)].ljust(len(new), b"\0")
    out = []
    i = 0
    while i < len(new):
        if old[i] == new[i]:
            i += 1
            continue
        start = i
        while i < len(new) and old[i] != new[i] and i - start < MAX_RECORD:
            i += 1
        out.append((start, new[start:i]))
    return out


def write_patch(old, new, description):
    stream = bytearray()
    position = 0
    for start, data in records(old, new):
        # The delta counts from the previous record's position, not from the end of its data.
        if start >= position and start - position <= 0xFFFFFFFF:
            stream += struct.pack("<BI", 1, start - position)
        else:
            stream += struct.pack("<BQ", 2, start)
        stream += struct.pack("<H", len(data)) + data
        position = start
    stream += b"\xff"
    header = b"VELK-PATCH3.0\0\0\0" + struct.pack("<qIIQ", len(new), zlib.crc32(old), 40, 40 + len(stream))
    return header + bytes(stream) + description.encode("utf-16-le") + b"\0\0"


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(2010)
    old = bytes(rng.getrandbits(8) for _ in range(1 << 20))
    new = bytearray(old + bytes(4096))  # the patched image is one 4 KiB sector longer
    for _ in range(40):
        at = rng.randrange(len(new) - 300)
        length = rng.randrange(1, 300)
        new[at : at + length] = bytes(rng.getrandbits(8) for _ in range(length))
    new[len(old) :] = b"PATCHED SECTOR".ljust(4096, b"\x20")
    new = bytes(new)
    description = (
        "DRUV 演示补丁\r\n"
        "这个补丁修改示例镜像 sample.img 中的 40 处数据，并在末尾增加一个 4 KiB 的扇区。\r\n"
        "请先备份原文件，然后按“打补丁”并选择 sample.img。\r\n"
        "Demo patch: 40 changed runs and one appended 4 KiB sector."
    )
    with open(os.path.join(out, "sample.img"), "wb") as f:
        f.write(old)
    with open(os.path.join(out, "sample-patched.img"), "wb") as f:
        f.write(new)
    with open(os.path.join(out, "sample.druv"), "wb") as f:
        f.write(write_patch(old, new, description))


if __name__ == "__main__":
    main()
