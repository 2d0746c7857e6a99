#!/usr/bin/python3
"""Writes a 24-bit BMP test picture whose rows are stored top row first (the
display reads them that way).

    make_bmp.py OUT WIDTH HEIGHT PATTERN [FAULT]

PATTERN: "gradient" (red = 3x + 7y, green = 5y + x, blue = 11x + 2y, each
mod 256) or "solid:RRGGBB". FAULT spoils the header: "bpp32" (says 32 bits
per pixel), "longsize" (file size field beyond the file), "short" (pixel data
cut by half, size field true).
"""
import os
import struct
import sys

out, width, height, pattern = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
fault = sys.argv[5] if len(sys.argv) > 5 else ""


def colour(x, y):
    if pattern.startswith("solid:"):
        v = int(pattern[6:], 16)
        return v >> 16 & 255, v >> 8 & 255, v & 255
    return (3 * x + 7 * y) % 256, (5 * y + x) % 256, (11 * x + 2 * y) % 256


data = bytearray()
for y in range(height):
    for x in range(width):
        r, g, b = colour(x, y)
        data += bytes((b, g, r))
if fault == "short":
    data = data[:len(data) // 2]
size = 54 + len(data)
if fault == "longsize":
    size += 1000
bpp = 32 if fault == "bpp32" else 24
header = b"BM" + struct.pack("<IHHI", size, 0, 0, 54)
header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, len(data), 2835, 2835, 0, 0)
os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
with open(out, "wb") as f:
    f.write(header + data)
