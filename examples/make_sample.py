#!/usr/bin/env python3
"""Writes sample.ppm: a 96 x 64 raw color picture (P6, maxval 255) of colour
ramps with a dark disc, so that every operation shows a visible change."""
import math

WIDTH, HEIGHT = 96, 64
pixels = bytearray()
for y in range(HEIGHT):
    for x in range(WIDTH):
        r = x * 255 // (WIDTH - 1)
        g = y * 255 // (HEIGHT - 1)
        b = 255 - (x + y) * 255 // (WIDTH + HEIGHT - 2)
        if math.hypot(x - WIDTH / 2, y - HEIGHT / 2) < 18:
            r, g, b = r // 4, g // 4, b // 4
        pixels += bytes((r, g, b))
with open("sample.ppm", "wb") as out:
    out.write(b"P6\n%d %d\n255\n" % (WIDTH, HEIGHT) + pixels)
