#!/usr/bin/python3
"""Writes the programs' Windows icon: a blue disc with a white upward arrow, the picture the
FLTK window draws for itself, as 32 x 32 and 16 x 16 images of 256 colours.

    /usr/bin/python3 tools/make_icon.py src/app/qlstep1.ico

The file is kept in the repository; run this again only to change the picture.
"""

import struct
import sys

TRANSPARENT = None


def pixel(x, y):
    """The colour (r, g, b) at x, y of the 32 x 32 picture, or TRANSPARENT."""
    dx, dy = 2 * x - 31, 2 * y - 31
    if dx * dx + dy * dy > 30 * 30:
        return TRANSPARENT
    head = 6 <= y < 16 and abs(x - 16) <= y - 6
    stem = 16 <= y < 26 and 13 <= x < 19
    if head or stem:
        return (255, 255, 255)
    return (16, 80, 200 - y * 2)


def picture(size):
    """Rows of the picture at size x size, sampled from the 32 x 32 one."""
    step = 32 // size
    return [[pixel(x * step + step // 2, y * step + step // 2) for x in range(size)]
            for y in range(size)]


def dib(rows, palette):
    """An icon image: a BITMAPINFOHEADER of twice the height, the palette, the 8-bit colour
    rows and the 1-bit mask rows, both from the bottom row up and padded to 4 bytes."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    table += b"\0" * (4 * (256 - len(palette)))
    colour = b""
    mask = b""
    mask_row_bytes = ((size + 31) // 32) * 4
    for row in reversed(rows):
        colour += bytes(0 if c is TRANSPARENT else palette.index(c) for c in row)
        bits = 0
        for c in row:
            bits = (bits << 1) | (1 if c is TRANSPARENT else 0)
        mask += bits.to_bytes((size + 7) // 8, "big").ljust(mask_row_bytes, b"\0")
    return header + table + colour + mask


def main(path):
    images = [picture(32), picture(16)]
    palette = [(0, 0, 0)]
    for rows in images:
        for row in rows:
            for c in row:
                if c is not TRANSPARENT and c not in palette:
                    palette.append(c)
    assert len(palette) <= 256
    data = [dib(rows, palette) for rows in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for rows, image in zip(images, data):
        size = len(rows)
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(data))


if __name__ == "__main__":
    main(sys.argv[1])
