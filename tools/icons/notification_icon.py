#!/usr/bin/env python3
"""Draws the notification icon: a light-green compass in a ring on a dark rounded square.

128 x 128 pixels, 8-bit RGBA, written as PNG with the standard library only:
    python3 tools/icons/notification_icon.py data/notification-icon.png
"""

import math
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis, for smooth edges
BACKGROUND = (24, 32, 28)
GREEN = (150, 226, 150)
DIM_GREEN = (70, 120, 80)


def rounded_square(x, y):
    radius = 22.0
    inset = 4.0
    low, high = inset + radius, SIZE - inset - radius
    dx = max(low - x, 0.0, x - high)
    dy = max(low - y, 0.0, y - high)
    return dx * dx + dy * dy <= radius * radius and inset <= x <= SIZE - inset and inset <= y <= SIZE - inset


def inside_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    d1, d2, d3 = side((px, py), a, b), side((px, py), b, c), side((px, py), c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def colour_at(x, y):
    """The colour and coverage of one sample point, or None outside the icon."""
    if not rounded_square(x, y):
        return None
    centre = SIZE / 2
    dx, dy = x - centre, y - centre
    distance = math.hypot(dx, dy)
    if 40.0 <= distance <= 46.0:
        return GREEN
    north = (centre, centre - 36)
    south = (centre, centre + 36)
    east = (centre + 10, centre)
    west = (centre - 10, centre)
    if inside_triangle(x, y, north, east, west):
        return GREEN
    if inside_triangle(x, y, south, east, west):
        return DIM_GREEN
    return BACKGROUND


def pixels():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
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


def main():
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
