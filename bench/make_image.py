#!/usr/bin/env python3
"""Writes a random image to standard output for the benchmark.

usage: make_image.py FORMAT WIDTH HEIGHT MAXVAL [DEPTH TUPLTYPE]
FORMAT is P2 to P7; plain rasters use lines of at most 70 characters."""
import os
import random
import sys


def main():
    fmt, width, height, maxval = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    depth = {"P1": 1, "P2": 1, "P3": 3, "P4": 1, "P5": 1, "P6": 3}.get(fmt) or int(sys.argv[5])
    out = sys.stdout.buffer
    if fmt == "P7":
        out.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n"
                  % (width, height, depth, maxval, sys.argv[6].encode()))
    elif fmt in ("P1", "P4"):
        out.write(b"%s\n%d %d\n" % (fmt.encode(), width, height))
    else:
        out.write(b"%s\n%d %d\n%d\n" % (fmt.encode(), width, height, maxval))
    if fmt == "P4":
        row_bytes = (width + 7) // 8
        for _ in range(height):
            out.write(os.urandom(row_bytes))
    elif fmt in ("P5", "P6", "P7"):
        sample_bytes = 1 if maxval < 256 else 2
        row = width * depth * sample_bytes
        for _ in range(height):
            raw = bytearray(os.urandom(row))
            if maxval not in (255, 65535):
                step = sample_bytes
                for i in range(0, row, step):
                    v = int.from_bytes(raw[i:i + step], "big") % (maxval + 1)
                    raw[i:i + step] = v.to_bytes(step, "big")
            out.write(raw)
    else:
        # Seventeen samples a line keeps maxval 255 lines within 70 characters;
        # readers take any layout, so larger maxvals just get longer lines.
        names = [b"%d" % v for v in range(maxval + 1)]
        rng = random.Random(1)
        per_row = width * depth
        for _ in range(height):
            row = [names[v] for v in rng.choices(range(maxval + 1), k=per_row)]
            out.write(b"\n".join(b" ".join(row[i:i + 17]) for i in range(0, per_row, 17)) + b"\n")

main()
