#!/usr/bin/python3
"""Makes the image file examples (run with Debian's /usr/bin/python3 and Pillow):

  examples/cells.tif   examples/cells.txt as a 16-bit greyscale TIFF (deflate)
  examples/cells.pgm   examples/cells.txt as a binary PGM, maxval 4095
  examples/coins.png   an 8-bit greyscale photograph-like picture of 24 coins

  make_formats.py                  writes the three examples next to this script
  make_formats.py rescale IN OUT   writes the 8-bit image IN rescaled to 12 bits
                                   (v * 4095 / 255) as a 16-bit PNG OUT, the
                                   rescaling the README advises against

Deterministic (fixed seed).
"""
import math
import os
import random
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def read_text(path):
    rows = [[int(v) for v in line.split()] for line in open(path)]
    return len(rows[0]), len(rows), rows


def grey16(width, height, rows):
    image = Image.new("I;16", (width, height))
    image.putdata([v for row in rows for v in row])
    return image


def write_pgm(path, width, height, rows, maxval):
    with open(path, "wb") as out:
        out.write(b"P5\n# examples/cells.txt, 12-bit samples\n%d %d\n%d\n" % (width, height, maxval))
        out.write(b"".join(v.to_bytes(2, "big") for row in rows for v in row))


def coins(width=320, height=240, seed=20261216):
    """Coins of 12 to 24 pixels' radius, each with a bright rim and an
    engraved-looking face, on an unevenly lit dark table; sensor noise."""
    rng = random.Random(seed)
    img = [[45 + 20 * math.sin(x / 90.0) + 12 * math.cos(y / 70.0) for x in range(width)] for y in range(height)]
    placed = []
    while len(placed) < 24:
        r = rng.uniform(12, 24)
        cx, cy = rng.uniform(r + 4, width - r - 4), rng.uniform(r + 4, height - r - 4)
        if all(math.hypot(cx - a, cy - b) > r + c + 5 for a, b, c in placed):
            placed.append((cx, cy, r))
    for cx, cy, r in placed:
        face = rng.uniform(120, 200)
        rim = face + rng.uniform(15, 35)
        for y in range(int(cy - r - 2), int(cy + r + 3)):
            for x in range(int(cx - r - 2), int(cx + r + 3)):
                d = math.hypot(x - cx, y - cy)
                if d <= r:
                    img[y][x] = rim if d > r - 2.5 else face + 12 * math.sin(x / 2.5 + cy) * math.cos(y / 3.0 + cx)
    image = Image.new("L", (width, height))
    image.putdata([min(255, max(0, int(round(v + rng.gauss(0, 4))))) for row in img for v in row])
    return image


def rescale(source, target):
    image = Image.open(source)
    if image.mode != "L":
        sys.exit("%s is not an 8-bit greyscale image" % source)
    scaled = Image.new("I;16", image.size)
    scaled.putdata([(v * 4095 + 127) // 255 for v in image.getdata()])
    scaled.save(target)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "rescale":
        rescale(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 1:
        sys.exit(__doc__)
    width, height, rows = read_text(os.path.join(HERE, "cells.txt"))
    grey16(width, height, rows).save(os.path.join(HERE, "cells.tif"), compression="tiff_adobe_deflate")
    write_pgm(os.path.join(HERE, "cells.pgm"), width, height, rows, 4095)
    coins().save(os.path.join(HERE, "coins.png"), optimize=True)


if __name__ == "__main__":
    main()
