"""Segment greyscale images into regions bounded by strong edges.

The analysis of the ``edgeseg`` command on numpy arrays: the Roberts-cross
gradient, a threshold picked from the gradient histogram without any
setting, every area the strong edges enclose, shrunk by one pixel, and its
8-connected regions of more than ten pixels numbered 1, 2, 3, ... in the
raster order of their first pixel. Every result is the command's, bit for
bit.

Functions
---------
segment            labels, threshold, statistics and region table of an image
previews           the command's three preview pictures as RGB arrays
read_text_image    a text image file as a uint16 array
write_text_image   a 2-D integer array as a text image file
run                the command itself: a text image in, the four files out

Batches of files on a Dask cluster: :mod:`edgeseg.batch`.

Examples
--------
>>> import numpy as np, edgeseg
>>> image = edgeseg.read_text_image("examples/cells.txt")
>>> seg = edgeseg.segment(image)
>>> seg.region_count, seg.threshold
(22, 43.0)
"""

import functools
import os
from collections import namedtuple
from dataclasses import dataclass

import numpy as np

from . import _edgeseg

__all__ = [
    "GradientStats",
    "Previews",
    "RunError",
    "RunOutcome",
    "Segmentation",
    "previews",
    "read_text_image",
    "run",
    "segment",
    "write_text_image",
]
__version__ = _edgeseg.__version__

#: Regions of this many pixels or fewer are dropped.
REGION_SIZE_LIMIT = _edgeseg.REGION_SIZE_LIMIT
#: Bins of the gradient histogram: bin k counts samples in [k, k + 1), the
#: last bin also everything above.
HISTOGRAM_BINS = _edgeseg.HISTOGRAM_BINS


@dataclass(frozen=True)
class GradientStats:
    """Statistics of the gradient's interior samples.

    The gradient grid is one pixel narrower and lower than the image; its
    interior leaves out the grid's outer rows and columns.

    Attributes
    ----------
    min, max : float
        Smallest and largest gradient value (the gradient preview's colour
        range).
    mean, std : float
        Mean and standard deviation of the interior samples.
    percentile1, percentile99 : float
        Histogram bins below which 1 % and 99 % of the samples lie.
    peak_count : int
        Largest histogram count.
    peak_position : float
        Lowest bin holding ``peak_count`` samples.
    sample_count : int
        Number of interior samples.
    histogram : numpy.ndarray
        4096 int64 counts: bin k holds samples in [k, k + 1), the last bin
        also every larger one.
    """

    min: float
    max: float
    mean: float
    std: float
    percentile1: float
    percentile99: float
    peak_count: int
    peak_position: float
    sample_count: int
    histogram: np.ndarray

    def __repr__(self):
        return (f"GradientStats(min={self.min}, max={self.max}, mean={self.mean}, std={self.std}, "
                f"percentile1={self.percentile1}, percentile99={self.percentile99}, "
                f"peak_count={self.peak_count}, peak_position={self.peak_position}, "
                f"sample_count={self.sample_count}, histogram=<{self.histogram.size} bins>)")


class Segmentation:
    """The result of :func:`segment`.

    Attributes
    ----------
    labels : numpy.ndarray
        uint32 array of the image's shape: 0 for background, 1 to
        ``region_count`` for the regions, numbered in the raster order of
        their first pixel.
    threshold : float
        The edge threshold picked from the gradient histogram: gradient
        samples above it are edges.
    region_count : int
        Number of regions.
    stats : GradientStats
        Statistics and histogram of the gradient.
    regions : dict of numpy.ndarray
        One entry per region (see :attr:`regions`).
    """

    def __init__(self, labels, threshold, region_count, stats):
        self.labels = labels
        self.threshold = threshold
        self.region_count = region_count
        self.stats = stats

    @functools.cached_property
    def regions(self):
        """Table of the regions, one row per label, as equal-length arrays.

        Made on first use by one pass over :attr:`labels`, in the manner of
        ``skimage.measure.regionprops_table``, so that
        ``pandas.DataFrame(seg.regions)`` gives one row per region.

        Returns
        -------
        dict of numpy.ndarray
            ``label`` (uint32, 1 to ``region_count``); ``area`` (pixels,
            int64); ``bbox-0``, ``bbox-1``, ``bbox-2``, ``bbox-3`` (first row,
            first column, last row + 1, last column + 1, int64); ``centroid-0``,
            ``centroid-1`` (mean row and column, float64).
        """
        return _edgeseg.region_table(self.labels, self.region_count)

    def __repr__(self):
        shape = "x".join(str(n) for n in self.labels.shape)
        return f"<Segmentation {shape}: {self.region_count} regions, threshold {self.threshold}>"


#: The three previews of :func:`previews`.
Previews = namedtuple("Previews", ["input", "regions", "gradient"])
Previews.__doc__ = """The command's three preview pictures as RGB uint8 arrays.

Attributes
----------
input : numpy.ndarray
    (height, width, 3): the image through the blue-to-red table over 0 to 4095
    (the "_In.bmp" file).
regions : numpy.ndarray
    (height, width, 3): each region in its palette colour (label mod 16),
    background black (the "_Reg.bmp" file).
gradient : numpy.ndarray
    (height - 1, width - 1, 3): the gradient through the blue-to-red table
    from its minimum to its maximum (the "_Grad.bmp" file).
"""

#: What :func:`run` returns.
RunOutcome = namedtuple("RunOutcome", ["threshold", "region_count"])


class RunError(RuntimeError):
    """The command failed; ``message`` is what it prints, ``status`` its exit status.

    Attributes
    ----------
    message : str
        "Input file does not exists", "Wrong input file format" or
        "Execution error".
    status : int
        -1 for an input the command rejects, -2 for a failure (a shell sees
        255 and 254).
    reason : str
        What failed and why, as the command says it on standard error (the
        file and the system's reason, the line of a ragged text, ...).
    """

    def __init__(self, message, status, reason=""):
        super().__init__(message)
        self.message = message
        self.status = status
        self.reason = reason


def _as_array(image):
    array = np.asarray(image)
    if array.dtype.kind in "ui" and not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array


def segment(image):
    """Segment an image into the regions its strong edges bound.

    Parameters
    ----------
    image : array_like
        2-D array of integers (uint8, uint16, int32, ...; any memory order,
        strided views too), at least 4 x 4, with values from 0 to 65535. The
        analysis is made for 12-bit data (0 to 4095). A C-contiguous uint16
        array is read in place; any other is converted once.

    Returns
    -------
    Segmentation
        ``labels`` (uint32, the image's shape), ``threshold``,
        ``region_count``, ``stats`` (:class:`GradientStats`) and ``regions``
        (the region table).

    Raises
    ------
    TypeError
        If the array does not hold integers (float, bool, complex, object...).
    ValueError
        If the array is not 2-D, is smaller than 4 x 4, or holds a value below
        0 or above 65535 (the message names the first one and where it is).

    Notes
    -----
    The GIL is released during the analysis, so threads can segment several
    images at once.

    Examples
    --------
    >>> seg = edgeseg.segment(image)
    >>> seg.labels.max() == seg.region_count
    True
    >>> import pandas as pd
    >>> pd.DataFrame(seg.regions).head()
    """
    labels, threshold, region_count, stats = _edgeseg.segment(_as_array(image))
    return Segmentation(labels, threshold, region_count, GradientStats(**stats))


def previews(image, segmentation):
    """The command's three preview pictures of an image, as RGB arrays.

    Parameters
    ----------
    image : array_like
        The image given to :func:`segment` (same rules).
    segmentation : Segmentation
        What :func:`segment` returned for that image.

    Returns
    -------
    Previews
        ``(input, regions, gradient)``, uint8 arrays of shape (height, width,
        3), (height, width, 3) and (height - 1, width - 1, 3), with the
        colours of the "_In.bmp", "_Reg.bmp" and "_Grad.bmp" files.

    Raises
    ------
    TypeError, ValueError
        As :func:`segment` does for the image; ValueError also when the
        segmentation's labels have another shape.

    Examples
    --------
    >>> shown = edgeseg.previews(image, seg)
    >>> matplotlib.pyplot.imshow(shown.regions)
    """
    stats = segmentation.stats
    return Previews(*_edgeseg.previews(_as_array(image), segmentation.labels, stats.min, stats.max))


def read_text_image(path):
    """Read a text image file as the command reads it.

    One image row per line; each run of the digits 0-9 is one value, every
    other byte separates values; values above 65535 read as 65535.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    numpy.ndarray
        uint16 array of shape (height, width).

    Raises
    ------
    OSError
        If the file cannot be opened or read (FileNotFoundError,
        PermissionError, ...; a directory is not a file).
    ValueError
        If the file is not a text image (lines of different lengths, no line
        feed, no values) or holds a number above 2147483647; the message says
        which.
    """
    return _edgeseg.read_text_image(os.fsencode(path))


def write_text_image(path, array):
    """Write a 2-D integer array as a text image file, as the command writes labels.

    Decimal values, one space between the values of a row, every row ended by
    a line feed. An existing file is replaced.

    Parameters
    ----------
    path : str or os.PathLike
        The file to create.
    array : array_like
        2-D array of integers from 0 to 4294967295 (labels or an image).

    Raises
    ------
    TypeError
        If the array does not hold integers.
    ValueError
        If the array is not 2-D, is empty or holds a value out of range.
    OSError
        If the file cannot be created or written in full.
    """
    _edgeseg.write_text_image(os.fsencode(path), _as_array(array))


def run(input_path, output_name):
    """Run the command: segment a text image file into the four output files.

    Writes the region labels to ``output_name`` and the previews to
    ``output_name`` followed by "_In.bmp", "_Reg.bmp" and "_Grad.bmp", byte
    for byte as ``edgeseg INPUT OUTPUT`` does.

    Parameters
    ----------
    input_path : str or os.PathLike
        The text image.
    output_name : str or os.PathLike
        The name of the region file and the stem of the previews' names.

    Returns
    -------
    RunOutcome
        ``(threshold, region_count)`` of the image.

    Raises
    ------
    RunError
        Carrying the command's message and exit status: "Input file does not
        exists" or "Wrong input file format" (status -1), "Execution error"
        (status -2: unreadable input, a value above 2147483647, an image
        smaller than 4 x 4, an output that cannot be written...). As with the
        command, files written before a failure stay.
    """
    status, message, reason, threshold, region_count = _edgeseg.run(os.fsencode(input_path),
                                                                     os.fsencode(output_name))
    if status != 0:
        raise RunError(message, status, reason)
    return RunOutcome(threshold, region_count)
