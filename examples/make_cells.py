#!/usr/bin/env python3
"""Makes examples/cells.txt: a 12-bit micrograph-like test image of cells.

A smoothly lit background with sensor noise, a few dozen cells with a bright
membrane, a textured cytoplasm and a darker nucleus, and some specks of debris.
Deterministic (fixed seed); needs only the Python standard library.
"""
import math
import random
import sys

WIDTH, HEIGHT = 360, 270


def main(path):
    rng = random.Random(20261215)
    img = [[0.0] * WIDTH for _ in range(HEIGHT)]
    for y in range(HEIGHT):
        for x in range(WIDTH):
            img[y][x] = 700 + 250 * math.sin(x / 140.0) * math.cos(y / 170.0) + 0.4 * x

    cells = []
    while len(cells) < 22:
        rx, ry = rng.uniform(14, 30), rng.uniform(12, 26)
        cx, cy = rng.uniform(rx + 6, WIDTH - rx - 6), rng.uniform(ry + 6, HEIGHT - ry - 6)
        if all(math.hypot(cx - c[0], cy - c[1]) > max(rx, ry) + max(c[2], c[3]) + 6 for c in cells):
            cells.append((cx, cy, rx, ry, rng.uniform(0, math.pi)))

    for cx, cy, rx, ry, angle in cells:
        ca, sa = math.cos(angle), math.sin(angle)
        membrane = rng.uniform(2700, 3300)
        plasma = rng.uniform(1500, 1900)
        nx, ny = cx + rng.uniform(-4, 4), cy + rng.uniform(-4, 4)
        for y in range(int(cy - ry - 4), int(cy + ry + 5)):
            for x in range(int(cx - rx - 4), int(cx + rx + 5)):
                u = ((x - cx) * ca + (y - cy) * sa) / rx
                v = (-(x - cx) * sa + (y - cy) * ca) / ry
                d = math.hypot(u, v)
                if d <= 1.0:
                    value = plasma + 80 * math.sin(x / 3.0) * math.cos(y / 4.0)
                    if math.hypot((x - nx) / (0.35 * rx), (y - ny) / (0.35 * ry)) <= 1.0:
                        value = plasma - 600
                    if d > 0.86:
                        value = membrane
                    img[y][x] = value

    for _ in range(40):  # debris: too small to count as a region
        x, y = rng.randrange(4, WIDTH - 4), rng.randrange(4, HEIGHT - 4)
        for yy in range(y - 1, y + 2):
            for xx in range(x - 1, x + 2):
                img[yy][xx] = 2600

    with open(path, "w") as out:
        for row in img:
            values = (min(4095, max(0, int(round(v + rng.gauss(0, 6))))) for v in row)
            out.write(" ".join(str(v) for v in values) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "cells.txt")
