#!/usr/bin/env python3
"""Draws the two tray icons (connected and idle) and writes them as ICO files of seven
PNG-compressed sizes. Run from the repository root: tools/make_icons.py src/app/resources/icons"""
import struct
import sys
import zlib

SIZES = [16, 24, 32, 48, 64, 128, 256]
GREEN = (22, 128, 84)
GREY = (120, 120, 120)
SAMPLES = 4  # per axis, for smooth edges


def shield_half_width(y):
    """Half-width of the shield at height y (0..1 of the icon), or None outside it."""
    top, shoulder, tip = 0.22, 0.50, 0.82
    if y < top or y > tip:
        return None
    if y <= shoulder:
        return 0.21
    t = (y - shoulder) / (tip - shoulder)
    return 0.21 * (1.0 - t ** 1.7)


def sample(x, y, disc):
    """Colour and coverage of one sample point; x and y in 0..1."""
    dx, dy = x - 0.5, y - 0.5
    if dx * dx + dy * dy > 0.47 * 0.47:
        return None
    w = shield_half_width(y)
    if w is not None and abs(dx) <= w:
        # The vertical bar in the disc colour down the middle of the shield.
        if abs(dx) <= 0.035 and 0.31 <= y <= 0.71:
            return disc
        return (255, 255, 255)
    return disc


def draw(size, disc):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size, disc)
                    if c is not None:
                        r += c[0]; g += c[1]; b += c[2]; a += 1
            if a:
                row += bytes([r // a, g // a, b // a, 255 * a // n])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/app/resources/icons"
    for name, disc in (("connected", GREEN), ("idle", GREY)):
        with open(f"{out}/{name}.ico", "wb") as f:
            f.write(ico([(s, draw(s, disc)) for s in SIZES]))


if __name__ == "__main__":
    main()
