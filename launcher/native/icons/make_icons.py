#!/usr/bin/env python3
"""Draws the launcher's bundle icons and its 16 x 16 default window icon.

    python3 make_icons.py        (writes the files beside this script)

The picture: a rounded teal square with a white rising arrow. Every size is drawn
from the same shapes with 4 x 4 supersampling, so small sizes stay clean. Writes
32x32.png, 128x128.png, 128x128@2x.png, icon.ico (16 to 256 pixels, PNG entries),
icon.icns (PNG entries) and window-icon-16.rgba (raw RGBA rows, compiled in).
"""
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
TEAL_TOP, TEAL_BOTTOM, WHITE = (0x1F, 0xA8, 0xB8), (0x0B, 0x5E, 0x7A), (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y):
    r, lo, hi = 0.2, 0.04, 0.96
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arrow(x, y):
    # Head: a triangle pointing up; shaft: a bar below it.
    if 0.18 <= y <= 0.52:
        half = (y - 0.18) / 0.34 * 0.30
        if abs(x - 0.5) <= half:
            return True
    return 0.50 <= y <= 0.82 and abs(x - 0.5) <= 0.11


def pixel(x, y):
    if not inside_rounded_square(x, y):
        return None
    if inside_arrow(x, y):
        return WHITE
    return tuple(round(a + (b - a) * y) for a, b in zip(TEAL_TOP, TEAL_BOTTOM))


def render(size, samples=4):
    rgba = bytearray()
    for py in range(size):
        for px in range(size):
            acc, hits = [0, 0, 0], 0
            for sy in range(samples):
                for sx in range(samples):
                    c = pixel((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c:
                        hits += 1
                        acc = [a + b for a, b in zip(acc, c)]
            alpha = round(255 * hits / samples ** 2)
            rgb = [round(a / hits) for a in acc] if hits else [0, 0, 0]
            rgba += bytes(rgb + [alpha])
    return bytes(rgba)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(blob) + 8) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    sizes = (16, 24, 32, 48, 64, 96, 128, 256, 512)
    pixels = {s: render(s) for s in sizes}
    pngs = {s: png(s, pixels[s]) for s in sizes}
    (HERE / "32x32.png").write_bytes(pngs[32])
    (HERE / "128x128.png").write_bytes(pngs[128])
    (HERE / "128x128@2x.png").write_bytes(pngs[256])
    (HERE / "icon.ico").write_bytes(ico([(s, pngs[s]) for s in sizes if s <= 256]))
    (HERE / "icon.icns").write_bytes(icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic07", pngs[128]),
                                           (b"ic08", pngs[256]), (b"ic09", pngs[512])]))
    (HERE / "window-icon-16.rgba").write_bytes(pixels[16])


if __name__ == "__main__":
    main()
