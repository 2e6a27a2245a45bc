#!/usr/bin/env python3
"""Writes the demo site's small images (PNG and GIF) from code, so the
repository needs no image tools. Run again after changing a picture."""
import struct
import sys
import zlib
from pathlib import Path


def png(width, height, pixel):
    """RGB PNG; pixel(x, y) gives an (r, g, b) tuple."""
    rows = b"".join(
        b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height)
    )

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def gif(width, height, palette, index, transparent=None):
    """GIF89a with a 4-colour palette; index(x, y) gives 0..3. The image data
    is written as uncompressed LZW (a clear code before every 2 pixels keeps
    the code size at 3 bits), which every decoder reads."""
    pal = b"".join(bytes(c) for c in palette) + b"\0" * (3 * (4 - len(palette)))
    out = b"GIF89a" + struct.pack("<HHBBB", width, height, 0x81, 0, 0) + pal
    if transparent is not None:
        out += b"\x21\xf9\x04\x01\0\0" + bytes([transparent]) + b"\0"
    out += b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    codes = []
    pixels = [index(x, y) for y in range(height) for x in range(width)]
    for i, p in enumerate(pixels):
        if i % 2 == 0:
            codes.append(4)  # clear
        codes.append(p)
    codes.append(5)  # end of information
    bits, nbits, data = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += 3
        while nbits >= 8:
            data.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        data.append(bits & 0xFF)
    out += b"\x02"
    for i in range(0, len(data), 255):
        block = data[i:i + 255]
        out += bytes([len(block)]) + block
    return out + b"\0\x3b"


def logo(x, y):
    # An open book: two pages on a dark green ground.
    if 6 <= y <= 25 and 3 <= x <= 28 and x != 15 and x != 16:
        return (250, 246, 230) if y % 4 else (120, 120, 120)
    return (20, 90, 50)


def reading_room(x, y):
    # A window with four panes above a desk.
    if y >= 18:
        return (140, 90, 40)
    if 6 <= x <= 25 and 2 <= y <= 15:
        return (60, 60, 60) if x in (15, 16) or y in (8, 9) else (150, 200, 240)
    return (235, 225, 200)


def map_tile(x, y):
    # Two streets crossing, with the library as a red square.
    if 12 <= x <= 15 or 12 <= y <= 15:
        return 1
    if 18 <= x <= 24 and 4 <= y <= 9:
        return 2
    return 0


def main(site):
    img = Path(site) / "images"
    img.mkdir(parents=True, exist_ok=True)
    (img / "logo.png").write_bytes(png(32, 32, logo))
    (img / "reading-room.png").write_bytes(png(32, 24, reading_room))
    (img / "map.gif").write_bytes(gif(28, 28, [(200, 230, 190), (90, 90, 90), (200, 30, 30)], map_tile))
    (img / "spacer.gif").write_bytes(gif(1, 1, [(255, 255, 255), (0, 0, 0)], lambda x, y: 0, transparent=0))
    (img / "rule.gif").write_bytes(gif(40, 2, [(20, 90, 50), (255, 255, 255)], lambda x, y: 0))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "site")
