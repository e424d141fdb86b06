#!/usr/bin/env python3
"""Draws the four images compiled into the launcher: the tray menu's item icons and
the tray icon.

    python3 make_menu_icons.py        (writes the files beside this script)

launch.png, update.png and quit.png are 32 x 32 truecolour with alpha (colour type 6,
8 bits, not interlaced). tray.png is 32 x 32 indexed colour (colour type 3, 8-bit
indices, not interlaced) with a palette and a transparency chunk that covers only the
entries that are not opaque: those come first, so the opaque ones lie beyond it.
Each file holds IHDR, PLTE and tRNS (tray only), IDAT and IEND, nothing else. Shapes
are drawn with 4 x 4 supersampling.
"""
import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SIZE = 32
SAMPLES = 4


def rounded_square(x, y, lo=0.04, hi=0.96, r=0.2):
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def triangle(x, y, a, b, c):
    def side(p, q):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])
    s1, s2, s3 = side(a, b), side(b, c), side(c, a)
    return (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)


def ring(x, y, cx, cy, r_in, r_out):
    d = math.hypot(x - cx, y - cy)
    return r_in <= d <= r_out


def launch(x, y):
    """A green disc with a white play triangle."""
    if math.hypot(x - 0.5, y - 0.5) > 0.46:
        return None
    if triangle(x, y, (0.38, 0.27), (0.38, 0.73), (0.74, 0.5)):
        return (0xFF, 0xFF, 0xFF)
    return (0x2E, 0x9E, 0x4F)


def update(x, y):
    """A blue circular arrow."""
    angle = math.degrees(math.atan2(y - 0.5, x - 0.5)) % 360
    if ring(x, y, 0.5, 0.5, 0.26, 0.4) and not (300 <= angle <= 360):
        return (0x1E, 0x6F, 0xD9)
    if triangle(x, y, (0.66, 0.5), (0.98, 0.5), (0.82, 0.72)):
        return (0x1E, 0x6F, 0xD9)
    return None


def quit_(x, y):
    """A red disc with a white cross."""
    if math.hypot(x - 0.5, y - 0.5) > 0.46:
        return None
    u, v = x - 0.5, y - 0.5
    if abs(u) <= 0.24 and abs(v) <= 0.24 and (abs(u - v) <= 0.09 or abs(u + v) <= 0.09):
        return (0xFF, 0xFF, 0xFF)
    return (0xC6, 0x28, 0x28)


def tray(x, y):
    """The launcher's mark: a teal rounded square, darker at the bottom, with a white
    rising arrow."""
    if not rounded_square(x, y):
        return None
    if triangle(x, y, (0.5, 0.18), (0.22, 0.52), (0.78, 0.52)) or (0.4 <= x <= 0.6 and 0.5 <= y <= 0.82):
        return (0xFF, 0xFF, 0xFF)
    top, bottom = (0x1F, 0xA8, 0xB8), (0x0B, 0x5E, 0x7A)
    return tuple(round(t + (b - t) * y) for t, b in zip(top, bottom))


def render(shape):
    """RGBA rows; each pixel the average of its samples, colour weighted by coverage."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc, hits = [0, 0, 0], 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shape((px + (sx + 0.5) / SAMPLES) / SIZE, (py + (sy + 0.5) / SAMPLES) / SIZE)
                    if c is not None:
                        hits += 1
                        acc = [a + v for a, v in zip(acc, c)]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(a / hits) for a in acc) + (round(255 * hits / SAMPLES ** 2),))
        rows.append(row)
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(colour_type, rows_bytes, extra=b""):
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows_bytes)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def truecolour(rows):
    return png(6, [bytes(v for p in r for v in p) for r in rows])


def indexed(rows):
    # Colours to 4 bits a channel, coverage to 8 levels: few enough for one palette.
    def quantise(p):
        if p[3] == 0:
            return (0, 0, 0, 0)
        return tuple(min(255, (v + 8) // 17 * 17) for v in p[:3]) + (min(255, (p[3] + 16) // 32 * 32),)
    rows = [[quantise(p) for p in r] for r in rows]
    colours = sorted({p for r in rows for p in r}, key=lambda p: (p[3] == 255, p))
    if len(colours) > 256:
        raise SystemExit(f"tray.png needs {len(colours)} colours; a palette holds 256")
    index = {c: i for i, c in enumerate(colours)}
    translucent = sum(1 for c in colours if c[3] < 255)
    plte = chunk(b"PLTE", bytes(v for c in colours for v in c[:3]))
    trns = chunk(b"tRNS", bytes(c[3] for c in colours[:translucent]))
    return png(3, [bytes(index[p] for p in r) for r in rows], plte + trns), len(colours), translucent


def main():
    for name, shape in (("launch", launch), ("update", update), ("quit", quit_)):
        (HERE / f"{name}.png").write_bytes(truecolour(render(shape)))
    data, entries, covered = indexed(render(tray))
    if covered >= entries:
        raise SystemExit("tray.png: every palette entry is translucent; the transparency chunk would cover all")
    (HERE / "tray.png").write_bytes(data)
    print(f"tray.png: {entries} palette entries, {covered} in the transparency chunk")


if __name__ == "__main__":
    main()
