#!/usr/bin/env python3
"""Draws the program's icon: a light-green compass in a ring on a dark rounded square.

8-bit RGBA PNG images, written with the standard library only:
    python3 tools/icons/compass_icon.py png data/notification-icon.png     # 128 x 128
    python3 tools/icons/compass_icon.py ico data/app-icon.ico              # 16, 24, 32, 48, 64, 256

The icon group ("ico") holds one PNG per size, each drawn at its size rather than scaled down.
"""

import math
import struct
import sys
import zlib

SAMPLES = 4  # per axis, for smooth edges
BACKGROUND = (24, 32, 28)
GREEN = (150, 226, 150)
DIM_GREEN = (70, 120, 80)
GROUP_SIZES = (16, 24, 32, 48, 64, 256)


def rounded_square(x, y, size, unit):
    radius = 22.0 * unit
    inset = 4.0 * unit
    low, high = inset + radius, size - inset - radius
    dx = max(low - x, 0.0, x - high)
    dy = max(low - y, 0.0, y - high)
    return dx * dx + dy * dy <= radius * radius and inset <= x <= size - inset and inset <= y <= size - inset


def inside_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    d1, d2, d3 = side((px, py), a, b), side((px, py), b, c), side((px, py), c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def colour_at(x, y, size):
    """The colour of one sample point, or None outside the icon. The drawing is laid out on a
    128-pixel square; `unit` scales it to `size`."""
    unit = size / 128
    if not rounded_square(x, y, size, unit):
        return None
    centre = size / 2
    dx, dy = x - centre, y - centre
    distance = math.hypot(dx, dy)
    if 40.0 * unit <= distance <= 46.0 * unit:
        return GREEN
    north = (centre, centre - 36 * unit)
    south = (centre, centre + 36 * unit)
    east = (centre + 10 * unit, centre)
    west = (centre - 10 * unit, centre)
    if inside_triangle(x, y, north, east, west):
        return GREEN
    if inside_triangle(x, y, south, east, west):
        return DIM_GREEN
    return BACKGROUND


def pixels(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES, size)
                    if colour is None:
                        continue
                    covered += 1
                    for i in range(3):
                        total[i] += colour[i]
            if covered == 0:
                row += bytes(4)
            else:
                row += bytes(round(total[i] / covered) for i in range(3))
                row.append(round(255 * covered / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels(size), 9))
            + chunk(b"IEND", b""))


def icon_group(sizes):
    """An icon file: a 6-byte header, one 16-byte entry per image, then the PNG images."""
    images = [png(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        side = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main():
    kind, target = sys.argv[1], sys.argv[2]
    data = png(128) if kind == "png" else icon_group(GROUP_SIZES)
    with open(target, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
