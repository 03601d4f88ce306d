#!/usr/bin/env python3
"""Writes sample.ppm and sample.png: a 96 x 64 color picture (P6, maxval 255;
PNG RGB, 8 bits) of colour ramps with a dark disc, so that every operation
shows a visible change."""
import math
import struct
import zlib

WIDTH, HEIGHT = 96, 64
rows = []
for y in range(HEIGHT):
    row = bytearray()
    for x in range(WIDTH):
        r = x * 255 // (WIDTH - 1)
        g = y * 255 // (HEIGHT - 1)
        b = 255 - (x + y) * 255 // (WIDTH + HEIGHT - 2)
        if math.hypot(x - WIDTH / 2, y - HEIGHT / 2) < 18:
            r, g, b = r // 4, g // 4, b // 4
        row += bytes((r, g, b))
    rows.append(bytes(row))
with open("sample.ppm", "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + b"".join(rows))


def chunk(name, data):
    return struct.pack(">I", len(data)) + name + data + struct.pack(">I", zlib.crc32(name + data))


# Each row with filter type 0 (none) in front.
raster = zlib.compress(b"".join(b"\0" + row for row in rows), 9)
with open("sample.png", "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n"
              + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
              + chunk(b"tEXt", b"Title\0tonecalc sample")
              + chunk(b"IDAT", raster)
              + chunk(b"IEND", b""))
