#!/usr/bin/env python3
"""Draws the status page's logo: a 128 x 128 RGBA PNG of a pair of glasses in a ring.

Run from anywhere: python3 launcher/scripts/draw-logo.py  (writes launcher/src/assets/quvex.png)
"""
import math
import pathlib
import struct
import zlib

SIZE = 128
OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "assets" / "quvex.png"


def coverage(distance):
    """Anti-aliased coverage of a pixel whose centre lies `distance` inside an edge."""
    return max(0.0, min(1.0, distance + 0.5))


def shade(x, y):
    cx = cy = (SIZE - 1) / 2
    r = math.hypot(x - cx, y - cy)
    # Ring: a blue disc with a transparent hole, colour running from top to bottom.
    ring = min(coverage(60 - r), coverage(r - 46))
    t = y / (SIZE - 1)
    blue = (int(59 + 40 * t), int(130 - 40 * t), 246)
    # Glasses: two lens rims and a bridge across the hole, dark grey.
    lens = 0.0
    for lx in (cx - 19, cx + 19):
        d = math.hypot(x - lx, y - (cy + 2))
        lens = max(lens, min(coverage(15 - d), coverage(d - 10)))
    if abs(y - (cy - 2)) < 2.5 and abs(x - cx) < 6:
        lens = max(lens, coverage(2.5 - abs(y - (cy - 2))))
    dark = (32, 36, 48)
    a_ring, a_lens = ring, lens
    alpha = a_lens + a_ring * (1 - a_lens)
    if alpha == 0:
        return (0, 0, 0, 0)
    rgb = tuple(round((dark[i] * a_lens + blue[i] * a_ring * (1 - a_lens)) / alpha) for i in range(3))
    return rgb + (round(alpha * 255),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


rows = [[c for x in range(SIZE) for c in shade(x, y)] for y in range(SIZE)]
OUT.write_bytes(png(SIZE, SIZE, rows))
print(f"{OUT}: {OUT.stat().st_size} bytes")
