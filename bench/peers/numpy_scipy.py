#!/usr/bin/python3
"""The edgeseg pipeline written with numpy and scipy, for speed comparison.

Usage: numpy_scipy.py INPUT OUTPUT

Does the same work as edgeseg (text matrix in, Roberts gradient, statistics
and 4096-bin histogram, automatic threshold, enclosed-area fill on the
gradient grid, transfer to the pixel grid, 3 x 3 erosion, 8-connected labels
with the size filter, region text out, three 32-bit BMP previews) with the
ordinary library calls: numpy.loadtxt, scipy.ndimage fill, erosion and label,
numpy.savetxt and Pillow. It is not meant to match edgeseg's bytes. segment() is the analysis
alone, on an array (bench/python_segment.py times it).
"""
import numpy as np
from PIL import Image
from scipy import ndimage

import common

EIGHT = np.ones((3, 3), dtype=bool)


def preview(values, lo, hi, jet):
    rng = np.float32(hi - lo) or np.float32(1)
    scale = np.float32(255) / rng
    x = values.astype(np.float32) * scale - np.float32(lo) * scale
    index = np.nan_to_num(np.clip(x, 0, 255), nan=0).astype(np.uint8)
    return jet[index]


def save_bmp(rgb, path):
    rgba = np.dstack([rgb, np.zeros(rgb.shape[:2], dtype=np.uint8)])
    Image.fromarray(rgba, "RGBA").save(path, format="BMP")


def segment(image):
    """The analysis on an integer array: gradient, its range and the labels."""
    h, w = image.shape

    d1 = image[:-1, :-1] - image[1:, 1:]
    d2 = image[:-1, 1:] - image[1:, :-1]
    gradient = np.sqrt(d1.astype(np.float64) ** 2 + d2.astype(np.float64) ** 2).astype(np.float32)

    interior = gradient[1:-1, 1:-1]
    lo = min(gradient[0, 0], interior.min())
    hi = max(gradient[0, 0], interior.max())
    _mean, _std = interior.mean(dtype=np.float64), interior.std(dtype=np.float64)
    hist = np.bincount(np.minimum(interior, 4095).astype(np.int64).ravel(), minlength=4096)
    threshold = common.select_threshold(hist, int(np.argmax(hist)))

    edges = gradient > threshold
    filled = edges.copy()
    filled[1:-1, 1:-1] = ndimage.binary_fill_holes(edges, structure=EIGHT)[1:-1, 1:-1]

    pixels = np.zeros((h, w), dtype=bool)
    pixels[1:-1, 1:-1] = filled[:-1, :-1] & filled[:-1, 1:] & filled[1:, :-1] & filled[1:, 1:]
    eroded = ndimage.binary_erosion(pixels, structure=EIGHT, border_value=1)
    eroded[[0, -1], :] = False
    eroded[:, [0, -1]] = False

    labels, _count = ndimage.label(eroded, structure=EIGHT)
    labels = common.number_regions(labels, np.bincount(labels.ravel()))
    return gradient, lo, hi, labels


def main(inp, out):
    image = common.read_text_image(inp)
    gradient, lo, hi, labels = segment(image)
    common.write_labels(out, labels)

    jet = common.jet_table_rgb()
    save_bmp(preview(image, 0, 4095, jet), out + "_In.bmp")
    save_bmp(common.region_colours(labels, common.REGION_PALETTE_BGR[:, ::-1]), out + "_Reg.bmp")
    save_bmp(preview(gradient, lo, hi, jet), out + "_Grad.bmp")


if __name__ == "__main__":
    common.run(main)
