#!/usr/bin/python3
"""Draws the five tray pictures, one per grade, as web/img/tray-{grade}.png, and the
page's own icon (the browser tab's), web/favicon.ico.

Each is a disc in the grade's colour with the brand's pulse line across it in white, so
the grade reads from the colour at a glance and the picture still says "Velora" in a
crowded notification area. The page's icon is the same disc in the logo's blue: a tab
says which program it is, while the grade is the page's to show. The program carries these files built in: the tray hands
them to the desktop's tray host and the page shows them in its legend.

Pure Python (zlib and struct only), so the pictures come out byte for byte the same on
every machine:  tools/icons/tray_icons.py [OUT_DIR [ICON_FILE]]
"""

import math
import os
import struct
import sys
import zlib

SIZE = 64  # the host scales down to its panel; the page shows them at 20 px
SUB = 4  # samples per pixel side, for smooth edges

# Good, warning and bad are the page's own colours; fair sits between good and warning,
# worse is a darker red than bad.
COLOURS = {
    "good": (0x22, 0xC5, 0x5E),
    "fair": (0xEA, 0xB3, 0x08),
    "poor": (0xF5, 0x9E, 0x0B),
    "bad": (0xEF, 0x44, 0x44),
    "worse": (0x99, 0x1B, 0x1B),
}
BRAND = (0x09, 0xA4, 0xEC)  # the logo's blue
RIM = (0x0F, 0x17, 0x2A)  # the page background, so the disc keeps an edge on light panels
WHITE = (0xFF, 0xFF, 0xFF)

# The page's logo: a zig-zag ending in a dot, in a 30 x 26 box, fitted into the disc.
PULSE = [(1, 13), (7, 13), (10, 5), (14, 20), (18, 9), (21, 13), (25, 13)]
DOT = (28, 13)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw(colour, size=SIZE):
    c = size / 2
    radius = size / 2 - 1
    rim = size * 0.05
    scale = size * 0.68 / 30  # the logo's 30 units across most of the disc
    ox = c - 15 * scale
    oy = c - 13 * scale
    pts = [(ox + x * scale, oy + y * scale) for x, y in PULSE]
    dot = (ox + DOT[0] * scale, oy + DOT[1] * scale)
    half_width = 2.6 * scale / 2
    dot_r = 3.0 * scale

    rows = []
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    px = x + (sx + 0.5) / SUB
                    py = y + (sy + 0.5) / SUB
                    d = math.hypot(px - c, py - c)
                    if d > radius:
                        continue
                    if d > radius - rim:
                        rgb = RIM
                    elif (
                        min(seg_dist(px, py, *pts[i], *pts[i + 1]) for i in range(len(pts) - 1))
                        <= half_width
                        or math.hypot(px - dot[0], py - dot[1]) <= dot_r
                    ):
                        rgb = WHITE
                    else:
                        rgb = colour
                    acc[0] += rgb[0]
                    acc[1] += rgb[1]
                    acc[2] += rgb[2]
                    acc[3] += 1
            n = SUB * SUB
            if acc[3] == 0:
                row += bytes(4)
            else:
                # Colour averaged over the covered samples, coverage as alpha.
                row += bytes(round(acc[i] / acc[3]) for i in range(3))
                row.append(round(255 * acc[3] / n))
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(w, h, raw):
    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(pictures):
    """An icon file holding PNG pictures [(size, bytes)], as every browser reads it."""
    out = struct.pack("<HHH", 0, 1, len(pictures))
    offset = 6 + 16 * len(pictures)
    for size, data in pictures:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in pictures)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "web", "img")
    os.makedirs(out, exist_ok=True)
    for grade, colour in COLOURS.items():
        path = os.path.join(out, f"tray-{grade}.png")
        with open(path, "wb") as f:
            f.write(draw(colour))
        print(path)
    icon = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "..", "..", "web", "favicon.ico")
    with open(icon, "wb") as f:
        f.write(ico([(size, draw(BRAND, size)) for size in (16, 32, 48)]))
    print(icon)


if __name__ == "__main__":
    main()
