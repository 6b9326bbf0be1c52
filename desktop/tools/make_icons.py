#!/usr/bin/env python3
"""Draws the Kestrune icon and writes desktop/assets/kestrune.png (256x256 RGBA) and
desktop/assets/favicon.ico (16, 24, 32, 48, 64, 128 and 256 pixels, each PNG-compressed; the
256-pixel entry is the PNG file itself). Standard library only; run once after changing the
drawing and commit the outputs."""

import os
import struct
import sys
import zlib

# The mark: a dark rounded tile with a "K" whose arms are a kestrel's swept wings.
BAR = [(0.25, 0.20), (0.39, 0.20), (0.39, 0.80), (0.25, 0.80)]
UPPER_WING = [(0.43, 0.53), (0.73, 0.17), (0.86, 0.17), (0.57, 0.53)]
LOWER_WING = [(0.47, 0.47), (0.60, 0.47), (0.86, 0.83), (0.71, 0.83)]
TOP = (0x17, 0x1d, 0x29)
BOTTOM = (0x0b, 0x0d, 0x11)
ACCENT_A = (0x3d, 0xe8, 0xc4)  # teal
ACCENT_B = (0x2f, 0x8b, 0xff)  # blue
SAMPLES = 4  # per axis


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_tile(x, y, inset=0.02, radius=0.22):
    lo, hi = inset, 1.0 - inset
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def mix(a, b, t):
    return tuple(a[k] + (b[k] - a[k]) * t for k in range(3))


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            tile = 0
            mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_tile(x, y):
                        tile += 1
                        if any(inside_polygon(x, y, p) for p in (BAR, UPPER_WING, LOWER_WING)):
                            mark += 1
            n = SAMPLES * SAMPLES
            x = (px + 0.5) / size
            y = (py + 0.5) / size
            background = mix(TOP, BOTTOM, y)
            accent = mix(ACCENT_A, ACCENT_B, min(1.0, max(0.0, (x + y) / 2)))
            colour = mix(background, accent, mark / tile) if tile else background
            row += bytes(int(round(c)) for c in colour) + bytes([round(255 * tile / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x01" + sub_filter(r) for r in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def sub_filter(row):
    out = bytearray(row)
    for i in range(len(row) - 1, 3, -1):
        out[i] = (row[i] - row[i - 4]) & 0xFF
    return bytes(out)


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


def main():
    assets = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets")
    images = []
    for size in (16, 24, 32, 48, 64, 128, 256):
        images.append((size, png(size, render(size))))
        print(f"{size}x{size}: {len(images[-1][1])} bytes", file=sys.stderr)
    with open(os.path.join(assets, "kestrune.png"), "wb") as f:
        f.write(images[-1][1])
    with open(os.path.join(assets, "favicon.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
