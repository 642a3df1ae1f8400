#!/usr/bin/python3
"""The edgeseg pipeline written with OpenCV's Python bindings, for speed
comparison.

Usage: opencv.py INPUT OUTPUT

Does the same work as edgeseg with OpenCV doing the image work: filter2D for
the Roberts cross, magnitude, calcHist, a flood fill from the frame for the
enclosed areas, erode, connectedComponentsWithStats and imwrite for the 32-bit
BMP previews. OpenCV has no reader or writer for text matrices, so the text
goes through numpy.loadtxt and numpy.savetxt as in the numpy peer. It is not
meant to match edgeseg's bytes.
"""
import cv2
import numpy as np

import common


def preview(values, lo, hi, jet):
    rng = (hi - lo) or 1.0
    index = cv2.convertScaleAbs(values.astype(np.float32), alpha=255.0 / rng, beta=-lo * 255.0 / rng)
    return cv2.LUT(cv2.merge([index, index, index]), jet.reshape(256, 1, 3))


def save_bmp(bgr, path):
    cv2.imwrite(path, cv2.cvtColor(bgr, cv2.COLOR_BGR2BGRA))


def main(inp, out):
    image = common.read_text_image(inp)
    h, w = image.shape
    f = image.astype(np.float32)

    # Roberts cross: D1 = v(x, y) - v(x+1, y+1), D2 = v(x+1, y) - v(x, y+1).
    d1 = cv2.filter2D(f, cv2.CV_32F, np.array([[1, 0], [0, -1]], np.float32), anchor=(0, 0))[:-1, :-1]
    d2 = cv2.filter2D(f, cv2.CV_32F, np.array([[0, 1], [-1, 0]], np.float32), anchor=(0, 0))[:-1, :-1]
    gradient = cv2.magnitude(d1, d2)

    interior = np.ascontiguousarray(gradient[1:-1, 1:-1])
    lo = min(float(gradient[0, 0]), float(interior.min()))
    hi = max(float(gradient[0, 0]), float(interior.max()))
    _mean, _std = cv2.meanStdDev(interior)
    hist = cv2.calcHist([np.minimum(interior, 4095.0)], [0], None, [4096], [0, 4096]).ravel().astype(np.int64)
    threshold = common.select_threshold(hist, int(np.argmax(hist)))

    # Edges, then the background flooded from every zero frame sample
    # (8-connected); whatever the flood did not reach is filled.
    _, edges = cv2.threshold(gradient, threshold, 1, cv2.THRESH_BINARY)
    edges = edges.astype(np.uint8)
    gh, gw = edges.shape
    background = np.pad(edges, 1, constant_values=0)
    flood_mask = np.zeros((gh + 4, gw + 4), np.uint8)
    cv2.floodFill(background, flood_mask, (0, 0), 2, flags=8)
    filled = (background[1:-1, 1:-1] != 2).astype(np.uint8)

    pixels = np.zeros((h, w), np.uint8)
    pixels[1:-1, 1:-1] = filled[:-1, :-1] & filled[:-1, 1:] & filled[1:, :-1] & filled[1:, 1:]
    eroded = cv2.erode(pixels, np.ones((3, 3), np.uint8), borderType=cv2.BORDER_CONSTANT, borderValue=1)
    eroded[[0, -1], :] = 0
    eroded[:, [0, -1]] = 0

    count, labels, stats, _ = cv2.connectedComponentsWithStats(eroded, connectivity=8, ltype=cv2.CV_32S)
    labels = common.number_regions(labels, stats[:, cv2.CC_STAT_AREA])
    common.write_labels(out, labels)

    # OpenCV's pixels are blue, green, red: the ramp's channels reversed.
    jet = np.ascontiguousarray(common.jet_table_rgb()[:, ::-1])
    save_bmp(preview(image, 0, 4095, jet), out + "_In.bmp")
    save_bmp(common.region_colours(labels, common.REGION_PALETTE_BGR), out + "_Reg.bmp")
    save_bmp(preview(gradient, lo, hi, jet), out + "_Grad.bmp")


if __name__ == "__main__":
    common.run(main)
