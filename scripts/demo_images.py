#!/usr/bin/env python3
"""Makes the demo's inputs: a sample disc image, its patched form and the patch description.

usage: demo_images.py OUTDIR
writes OUTDIR/sample.img (1 MiB), OUTDIR/sample-patched.img (40 changed runs and one more 4 KiB
sector) and OUTDIR/description.txt (UTF-8, LF line ends); the same bytes on every run.
"""
import os
import random
import sys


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
    description = (
        "DRUV 演示补丁\n"
        "这个补丁修改示例镜像 sample.img 中的 40 处数据，并在末尾增加一个 4 KiB 的扇区。\n"
        "请先备份原文件，然后按“打补丁”并选择 sample.img。\n"
        "Demo patch: 40 changed runs and one appended 4 KiB sector.\n"
    )
    with open(os.path.join(out, "sample.img"), "wb") as f:
        f.write(old)
    with open(os.path.join(out, "sample-patched.img"), "wb") as f:
        f.write(bytes(new))
    with open(os.path.join(out, "description.txt"), "w", encoding="utf-8") as f:
        f.write(description)


if __name__ == "__main__":
    main()
