# SPDX-License-Identifier: MIT
"""Paints the extension's icons (extension/icons/icon-N.png): a blue rounded square holding a
white arrow down onto a bar. Python alone, no image library: each size is drawn from the same
shapes, sampled 4 x 4 per pixel for smooth edges, so small sizes stay sharp.

Usage: python3 tools/make_icons.py   (writes the files; run again after changing the shapes)
"""

import struct
import zlib
from pathlib import Path

SIZES = (16, 32, 48, 128)
OUT = Path(__file__).resolve().parent.parent / "extension" / "icons"
BLUE = (37, 99, 235)
WHITE = (255, 255, 255)
SAMPLES = 4


def in_rounded_square(x, y, inset=0.03, radius=0.2):
    low, high = inset + radius, 1 - inset - radius
    nearest_x, nearest_y = min(max(x, low), high), min(max(y, low), high)
    return (x - nearest_x) ** 2 + (y - nearest_y) ** 2 <= radius ** 2


def in_arrow(x, y):
    shaft = 0.43 <= x <= 0.57 and 0.2 <= y <= 0.56
    # The head: a triangle from (0.24, 0.5) and (0.76, 0.5) down to its point at (0.5, 0.76).
    head = 0.5 <= y <= 0.76 and abs(x - 0.5) <= (0.76 - y)
    bar = 0.24 <= x <= 0.76 and 0.81 <= y <= 0.89
    return shaft or head or bar


def pixel(column, row, size):
    """RGBA of one pixel: the share of its samples in each shape."""
    square = arrow = 0
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            x = (column + (i + 0.5) / SAMPLES) / size
            y = (row + (j + 0.5) / SAMPLES) / size
            if in_rounded_square(x, y):
                square += 1
                arrow += in_arrow(x, y)
    if not square:
        return (0, 0, 0, 0)
    share = arrow / square
    color = tuple(round(b + (w - b) * share) for b, w in zip(BLUE, WHITE))
    return (*color, round(255 * square / SAMPLES ** 2))


def png(size):
    rows = b"".join(b"\0" + bytes(channel for column in range(size)
                                  for channel in pixel(column, row, size))
                    for row in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    OUT.mkdir(exist_ok=True)
    for size in SIZES:
        (OUT / f"icon-{size}.png").write_bytes(png(size))


if __name__ == "__main__":
    main()
