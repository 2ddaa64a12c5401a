#!/usr/bin/env python3
"""Writes app/druv.ico: the program icon, one opaque 128x128 24-bit image (a patched disc)."""
import math
import os
import struct
import sys

SIZE = 128
ROW = SIZE * 3  # 384 bytes, already a multiple of 4
MASK_ROW = SIZE // 8  # 16 bytes, already a multiple of 4


def pixel(x, y):
    """Colour (r, g, b) at (x, y), y counted from the top."""
    cx = cy = (SIZE - 1) / 2.0
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    # Background: a vertical blue gradient, so the icon stays readable on any desktop.
    bg = (24 + y // 4, 64 + y // 3, 140 + y // 2)
    if r > 58:
        return bg
    if r > 55:
        return (30, 30, 40)  # rim of the disc
    if r < 9:
        return bg  # the hole shows the background
    if r < 16:
        return (200, 200, 210)  # hub
    # Silver disc with a soft sheen that turns with the angle.
    sheen = 0.5 + 0.5 * math.cos(2 * math.atan2(dy, dx))
    base = int(150 + 80 * sheen)
    colour = (base, base, min(255, base + 20))
    # A diagonal orange band: the patch laid over the disc.
    if abs((x - y)) < 14:
        colour = (240, 140, 30) if abs(x - y) < 11 else (120, 60, 10)
    return colour


def icon_bytes():
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 24, 0, SIZE * ROW, 0, 0, 0, 0)
    rows = []
    for y in range(SIZE - 1, -1, -1):  # bottom row first
        row = bytearray()
        for x in range(SIZE):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row))
    colour = b"".join(rows)
    mask = bytes(MASK_ROW * SIZE)  # all zero: every pixel opaque
    image = header + colour + mask
    assert len(image) == 51240, len(image)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "app", "druv.ico")
    with open(out, "wb") as f:
        f.write(icon_bytes())


if __name__ == "__main__":
    main()
