"""What the two peer pipelines (numpy_scipy.py, opencv.py) share: the text
image in and the label text out, the colour tables, the threshold rule, the
numbering of the regions that pass the size filter, the region preview's
colours and the command line. Colour tables are rows of 8-bit channels;
label images are integer arrays of the image's shape.
"""
import os
import sys

import numpy as np

# Regions of this many pixels or fewer are dropped.
REGION_SIZE_LIMIT = 10

# The sixteen label colours as the program stores them: blue, green, red.
REGION_PALETTE_BGR = np.array(
    [[0xC4, 0xFF, 0x00], [0x00, 0x00, 0xFF], [0x00, 0xFF, 0x00], [0xFF, 0x00, 0x00],
     [0xFF, 0xFF, 0x00], [0xFF, 0x00, 0xFF], [0x00, 0xFF, 0xFF], [0x00, 0x80, 0xFF],
     [0x80, 0x00, 0xFF], [0x00, 0xFF, 0x80], [0x80, 0xFF, 0x00], [0xFF, 0x00, 0x80],
     [0xFF, 0x80, 0x00], [0x00, 0xC4, 0xFF], [0x00, 0xFF, 0xC4], [0xFF, 0x00, 0xC4]], dtype=np.uint8)


def read_text_image(path):
    """The text image as a 2-D int32 array (one row per line)."""
    return np.loadtxt(path, dtype=np.int32, ndmin=2)


def write_labels(path, labels):
    """The label image as text: decimal values, one row per line."""
    np.savetxt(path, labels, fmt="%d")


def jet_table_rgb():
    """The 256-entry blue-to-red ramp, rows of red, green, blue."""
    i = np.arange(256)
    channel = lambda centre: np.clip(383 - 4 * np.abs(i - centre), 0, 255).astype(np.uint8)
    return np.stack([channel(191), channel(127), channel(63)], axis=1)


def select_threshold(hist, peak):
    """The threshold from the 4096-bin histogram and its peak bin: the first
    bin from the peak on that holds fewer samples than bin 0 (the bin after
    the peak when there is none), then the first bin from there on that holds
    more than the bin before it (that bin itself when there is none)."""
    zero = hist[0]
    below = np.nonzero(hist[peak:] < zero)[0]
    t = peak + int(below[0]) if below.size else min(peak + 1, 4095)
    rises = np.nonzero(hist[t:] > hist[t - 1:-1])[0]
    return float(t + int(rises[0])) if rises.size else float(t)


def number_regions(labels, sizes):
    """Labels renumbered 1, 2, ... in their order, keeping only the regions of
    more than REGION_SIZE_LIMIT pixels (sizes[k]: pixels of label k, label 0
    the background); every other pixel becomes 0."""
    keep = sizes > REGION_SIZE_LIMIT
    keep[0] = False
    return (np.cumsum(keep) * keep)[labels]


def region_colours(labels, palette):
    """One colour per pixel: the palette entry of the label's low four bits,
    black for label 0."""
    regions = palette[labels & 15]
    regions[labels == 0] = 0
    return regions


def run(main):
    """Calls main(INPUT, OUTPUT) with the command line's two arguments."""
    if len(sys.argv) < 3:
        sys.exit("usage: %s INPUT OUTPUT" % os.path.basename(sys.argv[0]))
    main(sys.argv[1], sys.argv[2])
