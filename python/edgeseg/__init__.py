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
read_image         any file the command reads (TIFF, PNG, PGM, text) as a uint16 array
read_stack         every page of a TIFF stack (multi-page, ImageJ, OME-TIFF) as a 3-D array
segment_stack      each page of a stack segmented as segment() segments it
read_text_image    a text image file as a uint16 array
write_text_image   a 2-D integer array as a text image file
write_labels       labels as a 16- or 32-bit greyscale TIFF or a .npy file
write_region_table the region table as CSV
run                the command itself: an image file in, the four files out

Batches of files on a Dask cluster: :mod:`edgeseg.batch`.

Examples
--------
>>> import numpy as np, edgeseg
>>> image = edgeseg.read_text_image("examples/cells.txt")
>>> seg = edgeseg.segment(image)
>>> seg.region_count, seg.threshold
(22, 43.0)
"""

from __future__ import annotations

import csv
import dataclasses
import functools
import math
import numbers
import os
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import IO, Any, Final, TypeVar, Union, cast, overload

import numpy as np
import numpy.typing as npt

from . import _edgeseg

__all__ = [
    "EdgesegWarning",
    "GradientStats",
    "Previews",
    "RunError",
    "RunOutcome",
    "Segmentation",
    "StackSegmentation",
    "overlay",
    "previews",
    "read_image",
    "read_stack",
    "read_text_image",
    "run",
    "segment",
    "segment_stack",
    "write_labels",
    "write_region_table",
    "write_text_image",
]
__version__: Final[str] = _edgeseg.__version__

#: Regions of this many pixels or fewer are dropped.
REGION_SIZE_LIMIT: Final[int] = _edgeseg.REGION_SIZE_LIMIT
#: Bins of the gradient histogram: bin k counts samples in [k, k + 1), the
#: last bin also everything above.
HISTOGRAM_BINS: Final[int] = _edgeseg.HISTOGRAM_BINS

_ImageT = TypeVar("_ImageT")

#: What read_image returns: the file's own sample type.
_Image = Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16]]


class EdgesegWarning(UserWarning):
    """What the command warns of, issued through :mod:`warnings` by every call.

    The text is the command's own warning line (without "edgeseg: warning:
    "): pages of a stack that were not read, an alpha channel that was
    ignored, a threshold that looks degenerate, a text's last line without
    its line feed... ``warnings.simplefilter("error", edgeseg.EdgesegWarning)``
    turns them into exceptions.

    Attributes
    ----------
    args : tuple of str
        The warning's text, alone: ``str(warning)`` gives it.
    """


#: What a path may be: a name as str or bytes, or an os.PathLike of either.
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The region table: equal-length arrays by column name.
_RegionTable = Mapping[str, npt.NDArray[Any]]


def _same_fields(first: Any, second: Any) -> bool:
    """Field-by-field equality of two records of one class, arrays by shape
    and values: an array's own == gives an array, whose truth is undefined."""
    for field in dataclasses.fields(first):
        if not field.compare:
            continue
        mine, theirs = getattr(first, field.name), getattr(second, field.name)
        if isinstance(mine, np.ndarray) or isinstance(theirs, np.ndarray):
            if not np.array_equal(mine, theirs):
                return False
        elif mine != theirs:
            return False
    return True


@dataclass(frozen=True, eq=False)
class GradientStats:
    """Statistics of the gradient's interior samples.

    The gradient grid is one pixel narrower and lower than the image; its
    interior leaves out the grid's outer rows and columns. Two records are
    equal when every field is (the histograms by their counts); a record
    holds an array, so it has no hash.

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
    histogram: npt.NDArray[np.int64]

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return _same_fields(self, other)

    def __repr__(self) -> str:
        return (f"GradientStats(min={self.min}, max={self.max}, mean={self.mean}, std={self.std}, "
                f"percentile1={self.percentile1}, percentile99={self.percentile99}, "
                f"peak_count={self.peak_count}, peak_position={self.peak_position}, "
                f"sample_count={self.sample_count}, histogram=<{self.histogram.size} bins>)")


@dataclass(frozen=True, eq=False)
class Segmentation:
    """The result of :func:`segment`.

    Two results are equal when every field is (the labels by shape and
    values); a result holds an array, so it has no hash.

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
    image : numpy.ndarray or None
        The image that was segmented (the array given to :func:`segment`,
        not copied), for the intensity columns of :attr:`regions`; None
        leaves them out. Not compared by ``==`` and not shown by ``repr``.
    regions : dict of numpy.ndarray
        One entry per region (see :attr:`regions`).
    """

    labels: npt.NDArray[np.uint32]
    threshold: float
    region_count: int
    stats: GradientStats
    image: npt.NDArray[Any] | None = dataclasses.field(default=None, compare=False, repr=False)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return _same_fields(self, other)

    # cached_property stores into the instance's __dict__ directly, past the
    # frozen __setattr__, so the table is still made once.
    @functools.cached_property
    def regions(self) -> dict[str, npt.NDArray[Any]]:
        """Table of the regions, one row per label, as equal-length arrays.

        Made on first use by one pass over :attr:`labels` (and
        :attr:`image`) by the library's region table, the one the command's
        ``--table`` CSV holds, with ``skimage.measure.regionprops_table``'s
        names where the quantity is the same, so that
        ``pandas.DataFrame(seg.regions)`` gives one row per region.

        Returns
        -------
        dict of numpy.ndarray
            ``label`` (uint32, 1 to ``region_count``); ``area`` (pixels,
            int64); ``bbox-0``, ``bbox-1``, ``bbox-2``, ``bbox-3`` (first row,
            first column, last row + 1, last column + 1, int64); ``centroid-0``,
            ``centroid-1`` (mean row and column, float64) and the same as
            ``centroid_y``, ``centroid_x``; with an :attr:`image`,
            ``intensity_mean`` (float64), ``intensity_min``,
            ``intensity_max`` (int64) of its samples in the region;
            ``boundary_pixels`` (int64: the region's pixels with at least one
            of their 8 neighbours outside the region or outside the image;
            not skimage's ``perimeter``, a weighted contour length). Means
            are exact integer sums divided once.
        """
        image = None if self.image is None else np.ascontiguousarray(self.image, dtype=np.uint16)
        return _edgeseg.region_table(self.labels, self.region_count, image)

    def __repr__(self) -> str:
        shape = "x".join(str(n) for n in self.labels.shape)
        return f"<Segmentation {shape}: {self.region_count} regions, threshold {self.threshold}>"


@dataclass(frozen=True, eq=False)
class StackSegmentation:
    """The result of :func:`segment_stack`.

    Two results are equal when every field is (arrays by shape and values).

    Attributes
    ----------
    labels : numpy.ndarray
        uint32 array of the stack's shape (pages, height, width): each page
        the labels :func:`segment` gives for that page alone.
    thresholds : tuple of float
        The edge threshold of each page.
    region_counts : tuple of int
        The number of regions of each page.
    regions : dict of numpy.ndarray
        One row per region of every page, pages in order: ``page`` (int64,
        from 0) first, then the columns of :attr:`Segmentation.regions` of
        that page (labels restart at 1 on each page).
    """

    labels: npt.NDArray[np.uint32]
    thresholds: tuple[float, ...]
    region_counts: tuple[int, ...]
    regions: dict[str, npt.NDArray[Any]]

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self) or not isinstance(other, StackSegmentation):
            return NotImplemented
        if not _same_fields(dataclasses.replace(self, regions={}), dataclasses.replace(other, regions={})):
            return False
        return self.regions.keys() == other.regions.keys() and all(
            np.array_equal(self.regions[name], other.regions[name]) for name in self.regions)

    def __repr__(self) -> str:
        shape = "x".join(str(n) for n in self.labels.shape)
        return f"<StackSegmentation {shape}: {sum(self.region_counts)} regions>"


@dataclass(frozen=True, eq=False)
class Previews:
    """The command's three preview pictures as RGB uint8 arrays.

    Also the tuple ``(input, regions, gradient)`` it was: it unpacks, indexes
    and has a len() of 3. Equal to another Previews or to a tuple of three
    arrays of the same shapes and values; it has no hash.

    Attributes
    ----------
    input : numpy.ndarray
        (height, width, 3): the image through the blue-to-red table over 0 to
        4095 (the "_In.bmp" file).
    regions : numpy.ndarray
        (height, width, 3): each region in its palette colour (label mod 16),
        background black (the "_Reg.bmp" file).
    gradient : numpy.ndarray
        (height - 1, width - 1, 3): the gradient through the blue-to-red table
        from its minimum to its maximum (the "_Grad.bmp" file).

    Examples
    --------
    >>> shown = edgeseg.previews(image, edgeseg.segment(image))
    >>> shown.gradient.shape == (image.shape[0] - 1, image.shape[1] - 1, 3)
    True
    >>> picture, regions, gradient = shown
    """

    input: npt.NDArray[np.uint8]
    regions: npt.NDArray[np.uint8]
    gradient: npt.NDArray[np.uint8]

    def _as_tuple(self) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint8]]:
        return (self.input, self.regions, self.gradient)

    def __iter__(self) -> Iterator[npt.NDArray[np.uint8]]:
        return iter(self._as_tuple())

    @overload
    def __getitem__(self, index: int) -> npt.NDArray[np.uint8]: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[npt.NDArray[np.uint8], ...]: ...

    def __getitem__(self, index: int | slice) -> Any:
        return self._as_tuple()[index]

    def __len__(self) -> int:
        return 3

    def __eq__(self, other: object) -> bool:
        if isinstance(other, tuple):
            return len(other) == 3 and all(np.array_equal(a, b) for a, b in zip(self, other))
        if type(other) is not type(self):
            return NotImplemented
        return _same_fields(self, other)


@dataclass(frozen=True)
class RunOutcome:
    """What :func:`run` returns: ``threshold``, ``region_count`` and ``warnings``.

    Also the tuple ``(threshold, region_count)`` it was: it unpacks, indexes
    and has a len() of 2, and equals and hashes as that tuple (the warnings
    take no part, so that equality stays transitive).

    Attributes
    ----------
    threshold : float
        The edge threshold of the image.
    region_count : int
        Number of regions.
    warnings : tuple of str
        What the reading rules dropped from the input (the command's
        warnings; empty for most inputs).

    Examples
    --------
    >>> edgeseg.run("examples/cells.txt", "cells_labels.txt")
    RunOutcome(threshold=43.0, region_count=22, warnings=())
    >>> threshold, region_count = _
    """

    threshold: float
    region_count: int
    warnings: tuple[str, ...] = dataclasses.field(default=(), compare=False)

    def __post_init__(self) -> None:
        # Any iterable of lines is kept as a tuple, so the record stays
        # immutable and comparable.
        object.__setattr__(self, "warnings", tuple(self.warnings))

    def _as_tuple(self) -> tuple[float, int]:
        return (self.threshold, self.region_count)

    def __iter__(self) -> Iterator[float | int]:
        return iter(self._as_tuple())

    @overload
    def __getitem__(self, index: int) -> float | int: ...
    @overload
    def __getitem__(self, index: slice) -> tuple[float | int, ...]: ...

    def __getitem__(self, index: int | slice) -> Any:
        return self._as_tuple()[index]

    def __len__(self) -> int:
        return 2

    def __eq__(self, other: object) -> bool:
        if isinstance(other, tuple):
            return self._as_tuple() == other
        if not isinstance(other, RunOutcome):
            return NotImplemented
        return self._as_tuple() == other._as_tuple()

    def __hash__(self) -> int:
        return hash(self._as_tuple())

    def __repr__(self) -> str:
        if not self.warnings:
            shown = "()"
        elif len(self.warnings) == 1:
            shown = f"<1 warning: {self.warnings[0]!r}>"
        else:
            shown = f"<{len(self.warnings)} warnings, the first: {self.warnings[0]!r}>"
        return f"RunOutcome(threshold={self.threshold!r}, region_count={self.region_count!r}, warnings={shown})"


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
    warnings : tuple of str
        The command's warnings about the input, if any.

    ``str(error)`` is the message followed by the reason.
    """

    def __init__(self, message: str, status: int, reason: str = "", warnings: Iterable[str] = ()) -> None:
        super().__init__(message)
        self.message = message
        self.status = status
        self.reason = reason
        self.warnings = tuple(warnings)

    def __str__(self) -> str:
        return f"{self.message}: {self.reason}" if self.reason else self.message


def _path_bytes(path: _Path) -> bytes:
    """A path as the bytes the system gets; a NUL byte is refused as open() refuses it."""
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


# The compiled core takes a 32-bit count; it runs at most 64 threads, so a
# larger count within this range runs as 64.
_MOST_THREADS = 2**31 - 1


def _thread_count(threads: int | None) -> int:
    """0 (the library's default: every CPU the process may use) for None."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= _MOST_THREADS:
        raise ValueError(f"threads must be an integer from 1 to {_MOST_THREADS} or None, not {threads!r}")
    return threads


# The largest region a size limit can drop: the compiled core takes 32 bits.
_MOST_MIN_SIZE = 2**32 - 1


def _threshold(threshold: float | None) -> float | None:
    """A given threshold as the core takes it (a float), checked; None stays None."""
    if threshold is None:
        return None
    if isinstance(threshold, bool) or not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold must be a number or None, not {type(threshold).__name__}")
    value = float(threshold)
    # The core compares in float32: a value beyond its range would be infinite there.
    with np.errstate(over="ignore"):
        narrowed = np.float32(value)
    if not math.isfinite(value) or value < 0 or not np.isfinite(narrowed):
        raise ValueError(f"threshold must be a finite gradient value, 0 or above, or None, not {threshold!r}")
    return value


def _scale(scale: tuple[float, float] | None) -> tuple[float, float] | None:
    """A float map (low, high) as the core takes it, checked; None stays None."""
    if scale is None:
        return None
    try:
        low, high = scale
    except (TypeError, ValueError):
        raise TypeError(f"scale must be a pair (low, high) or None, not {scale!r}") from None
    for end in (low, high):
        if isinstance(end, bool) or not isinstance(end, numbers.Real):
            raise TypeError(f"scale must be a pair of numbers, not {scale!r}")
    low, high = float(low), float(high)
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(f"scale must be two finite numbers, low below high, not {scale!r}")
    return low, high


def _min_size(min_size: int) -> int:
    """A size limit as the core takes it, checked."""
    if isinstance(min_size, bool) or not isinstance(min_size, numbers.Integral):
        raise TypeError(f"min_size must be an integer, not {type(min_size).__name__}")
    if not 0 <= min_size <= _MOST_MIN_SIZE:
        raise ValueError(f"min_size must be an integer from 0 to {_MOST_MIN_SIZE}, not {min_size!r}")
    return int(min_size)


def _as_array(image: npt.ArrayLike) -> npt.NDArray[Any]:
    array = np.asarray(image)
    if array.dtype.kind in "ui" and not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return array


def segment(image: npt.ArrayLike, *, threshold: float | None = None, min_size: int = REGION_SIZE_LIMIT,
            threads: int | None = None) -> Segmentation:
    """Segment an image into the regions its strong edges bound.

    Parameters
    ----------
    image : array_like
        2-D array of integers (uint8, uint16, int32, ...; any memory order,
        strided views too), at least 4 x 4, with values from 0 to 65535. The
        analysis is made for 12-bit data (0 to 4095). A uint16 array whose
        rows hold adjacent samples (C order, or a slice of it such as
        ``image[10:80, 5:70]``) is read through its row stride without a
        copy in Python; any other is converted once. A file is read first:
        ``segment(edgeseg.read_image("coins.png"))``.
    threshold : float, optional
        The edge threshold: gradient samples above it are edges. None (the
        default) takes the one the gradient histogram gives, as the command
        does. A finite number, 0 or above; ``stats.histogram`` shows where
        the gradients lie.
    min_size : int, default 10
        The largest region dropped, in pixels: regions of ``min_size``
        pixels or fewer are background. 0 keeps every region.
    threads : int, optional
        Threads of the analysis, 1 to 2147483647 (more than 64 run as 64);
        None takes every CPU the process may use (or the EDGESEG_THREADS
        setting). The result is the same for every count.

    Returns
    -------
    Segmentation
        ``labels`` (uint32, the image's shape), ``threshold``,
        ``region_count``, ``stats`` (:class:`GradientStats`) and ``regions``
        (the region table).

    Raises
    ------
    TypeError
        If the array does not hold integers (float, bool, complex, object...),
        or is a file name.
    ValueError
        If the array is not 2-D, is smaller than 4 x 4, or holds a value
        below 0 or above 65535 (the message names the first one and
        where it is); or if threshold, min_size or threads is out of its
        range (a negative or non-finite threshold, a negative min_size).
    MemoryError
        If the analysis needs more memory than the system has available;
        raised before any of it is allocated. (There is no pixel limit: the
        command's, 1073741810 pixels, comes from its BMP previews.)
    KeyboardInterrupt
        On Ctrl-C: the analysis stops within a few hundredths of a second
        and its memory is released.

    Warns
    -----
    EdgesegWarning
        When the threshold looks degenerate (at the top bin, gradient bins
        spaced as rescaled data leave them, one region covering more than
        half of the image), in the command's words.

    Notes
    -----
    The GIL is released during the analysis, so threads can segment several
    images at once.

    Examples
    --------
    >>> seg = edgeseg.segment(image)
    >>> seg.labels.max() == seg.region_count
    True
    >>> edgeseg.segment(image, threshold=30, min_size=50).threshold
    30.0
    >>> import pandas as pd
    >>> pd.DataFrame(seg.regions).head()
    """
    if isinstance(image, (str, bytes, os.PathLike)):
        raise TypeError(f"segment() takes an image array, not the file name {os.fspath(image)!r}: read the file "
                        f"first, for example segment(edgeseg.read_image({os.fspath(image)!r}))")
    given = _threshold(threshold)
    size = _min_size(min_size)
    labels, used, region_count, stats, told = _edgeseg.segment(_as_array(image), _thread_count(threads), given, size)
    for line in told:
        warnings.warn(line, EdgesegWarning, stacklevel=2)
    return Segmentation(labels, used, region_count, GradientStats(**stats), image=np.asarray(image))


def segment_stack(stack: npt.ArrayLike, *, threads: int | None = None, threshold: float | None = None,
                  min_size: int = REGION_SIZE_LIMIT) -> StackSegmentation:
    """Segment every page of a stack, each on its own as :func:`segment` does.

    Parameters
    ----------
    stack : array_like
        3-D array of integers (pages, height, width), such as
        :func:`read_stack` gives; each page as :func:`segment` takes an image.
    threads : int, optional
        Threads of each page's analysis (see :func:`segment`).
    threshold : float, optional
        One edge threshold for every page; None picks each page's own from
        its gradient histogram.
    min_size : int, default 10
        The largest region dropped, in pixels, on every page.

    Returns
    -------
    StackSegmentation
        ``labels`` (uint32, the stack's shape), ``thresholds`` and
        ``region_counts`` per page, and ``regions``: one table of every
        page's regions with a ``page`` column first.

    Raises
    ------
    TypeError, ValueError, MemoryError, KeyboardInterrupt
        As :func:`segment` raises them for a page; ValueError also when the
        array is not 3-D or has no page.

    Warns
    -----
    EdgesegWarning
        A page's warnings from :func:`segment`, prefixed with "page N: "
        (pages from 1).

    Examples
    --------
    >>> stack = edgeseg.read_stack("timelapse.tif")
    >>> result = edgeseg.segment_stack(stack)
    >>> result.labels.shape == stack.shape
    True
    >>> pd.DataFrame(result.regions).groupby("page").size()
    """
    if isinstance(stack, (str, bytes, os.PathLike)):
        raise TypeError(f"segment_stack() takes an array, not the file name {os.fspath(stack)!r}: read the file "
                        f"first, for example segment_stack(edgeseg.read_stack({os.fspath(stack)!r}))")
    array = _as_array(stack)
    if array.ndim != 3 or array.shape[0] == 0:
        raise ValueError(f"the stack must be a 3-D array of at least one page, not of shape {array.shape}")
    count, given, size = _thread_count(threads), _threshold(threshold), _min_size(min_size)
    labels = np.empty(array.shape, dtype=np.uint32)
    result, told = _segment_pages(array, labels, count, given, size)
    for line in told:
        warnings.warn(line, EdgesegWarning, stacklevel=2)
    return result


def _segment_pages(pages: npt.NDArray[Any], labels: npt.NDArray[np.uint32], threads: int, threshold: float | None,
                   min_size: int, first: int = 0) -> tuple[StackSegmentation, list[str]]:
    """segment_stack() of pages (checked arguments) into labels (uint32 of
    their shape), the warnings returned rather than issued (so that threads
    may call it at once), pages numbered from first; the result holds labels."""
    thresholds: list[float] = []
    region_counts: list[int] = []
    tables: list[dict[str, npt.NDArray[Any]]] = []
    told: list[str] = []
    for page in range(pages.shape[0]):
        image = pages[page]
        page_labels, used, region_count, _, lines = _edgeseg.segment(image, threads, threshold, min_size)
        told += [f"page {first + page + 1}: {line}" for line in lines]
        labels[page] = page_labels
        thresholds.append(used)
        region_counts.append(region_count)
        table = _edgeseg.region_table(page_labels, region_count, np.ascontiguousarray(image, dtype=np.uint16))
        tables.append({"page": np.full(region_count, first + page, dtype=np.int64), **table})
    regions = {name: np.concatenate([table[name] for table in tables]) for name in tables[0]}
    return StackSegmentation(labels, tuple(thresholds), tuple(region_counts), regions), told


def previews(image: npt.ArrayLike, segmentation: Segmentation) -> Previews:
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


def overlay(image: npt.ArrayLike, labels: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """The image in grey with the outline of every region in its palette colour.

    The picture to judge a segmentation by: each grey level is the sample's
    place on the input preview's scale (0 to 4095 from black to white, as
    the "_In.bmp" file spreads its colours), and each region's border pixels
    (those with one of their eight neighbours outside the region, or on the
    image's edge) take the colour the region preview gives its label.

    Parameters
    ----------
    image : array_like
        The image given to :func:`segment` (same rules).
    labels : array_like
        The labels of that image (``Segmentation.labels``, or any uint32
        array of its shape).

    Returns
    -------
    numpy.ndarray
        (height, width, 3) uint8, RGB.

    Raises
    ------
    TypeError, ValueError
        As :func:`segment` does for the image; TypeError also when labels is
        not a 2-D uint32 array, ValueError when its shape is not the image's.

    Examples
    --------
    >>> seg = edgeseg.segment(image)
    >>> picture = edgeseg.overlay(image, seg.labels)
    >>> picture.shape == image.shape + (3,)
    True
    """
    return _edgeseg.overlay(_as_array(image), np.ascontiguousarray(labels))


def read_text_image(path: _Path) -> npt.NDArray[np.uint16]:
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
        feed, numbers in exponent form, no values) or holds a number above
        2147483647; the message is the command's reason.

    Warns
    -----
    EdgesegWarning
        For what the command warns of in an accepted file (a last line
        without its line feed, values above 65535, minus signs...), with the
        command's words.

    Examples
    --------
    >>> image = edgeseg.read_text_image("examples/cells.txt")
    >>> image.shape, image.dtype
    ((270, 360), dtype('uint16'))
    """
    return _warned(_edgeseg.read_text_image(_path_bytes(path)))


def read_image(path: _Path, scale: tuple[float, float] | None = None) -> _Image:
    """Read any image file the command reads, as it reads it.

    TIFF (the first page), PNG and PGM (P5 or P2) files of 8 or 16 bits are
    recognised by their first bytes; anything else is read as a text image
    (see :func:`read_text_image`). Samples are kept as stored, in the file's
    own sample type: an 8-bit file gives uint8 (0 to 255), a 16-bit one
    uint16 (a 12-bit camera image 0 to 4095), a text image uint16. A
    greyscale image with alpha gives its grey samples, a palette image whose
    colours are all grey the grey values of its entries.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    scale : (float, float), optional
        ``(low, high)``, as ``edgeseg --scale LOW:HIGH``: a 32- or 64-bit
        floating-point TIFF is read with each sample v becoming
        ``floor((v - low) / (high - low) * 4095 + 0.5)`` held to 0..4095
        (NaN gives 0), as uint16; any other file is read as stored, with a
        warning that the scale was not used.

    Returns
    -------
    numpy.ndarray
        uint8 or uint16 array of shape (height, width).

    Raises
    ------
    OSError
        If the file cannot be opened or read.
    ValueError
        If the command would refuse the file (colour, floating point, more
        than 16 bits, a damaged file, a ragged text...); the message is the
        command's reason, with a way to convert the file where there is one.

    Warns
    -----
    EdgesegWarning
        For what the command warns of when it reads the file (pages after
        the first, an ignored alpha channel, a text's last line without its
        line feed...), with the command's words.

    Examples
    --------
    >>> image = edgeseg.read_image("examples/cells.txt")
    >>> edgeseg.segment(image).region_count
    22
    """
    return _warned(_edgeseg.read_image(_path_bytes(path), _scale(scale)))


def read_stack(path: _Path, *, threads: int | None = None) -> _Image:
    """Read every page of an image file, as the command reads its first.

    A TIFF file gives each of its pages (directories) in file order: a
    multi-page TIFF, an ImageJ hyperstack (its time points, slices and
    channels flattened into pages, as the file stores them) or an OME-TIFF.
    Every page is read and checked as :func:`read_image` reads the first
    one. Any other file the command reads (PNG, PGM, text) is a stack of one
    page. Memory: the result and one page.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    threads : int, optional
        Threads that decode each page's strips or tiles (see
        :func:`segment`); the samples are the same for every count.

    Returns
    -------
    numpy.ndarray
        uint8 (8-bit file) or uint16 array of shape (pages, height, width).

    Raises
    ------
    OSError
        If the file cannot be opened or read.
    ValueError
        If the command would refuse a page (the message names it, "page 3 of
        5"), or the pages differ in size or sample type.
    MemoryError
        If the stack needs more memory than the system has available; raised
        before it is allocated.

    Warns
    -----
    EdgesegWarning
        For what a page's reading left out (an ignored alpha channel...), once
        each, with the command's words; a warning first seen after page 1
        names the page.

    Examples
    --------
    >>> stack = edgeseg.read_stack("timelapse.tif")
    >>> stack.shape
    (12, 512, 512)
    """
    stack, told, _ = _edgeseg.read_stack(_path_bytes(path), _thread_count(threads))
    return _warned((stack, told))


def _warned(read: tuple[_ImageT, list[str]]) -> _ImageT:
    """The image of a reading, once its warnings are issued for the reader's caller."""
    image, told = read
    for line in told:
        warnings.warn(line, EdgesegWarning, stacklevel=3)
    return image


def _replace_atomically(path: str, write: Callable[[IO[bytes]], object]) -> None:
    """Calls write(file object) on a file written apart from path, then puts it at path.

    The file is the command's own kind of output file: made through the
    directory checked at the start (a directory on the path swapped for a
    link meanwhile changes nothing), put in place whole or not at all, with
    the permission bits of the caller's file it replaces. An OSError names
    path, as open(path) would: the hidden temporary name means nothing to the
    caller. What the placing could not do once the file was in place comes as
    warnings.
    """
    path = os.fspath(path)
    try:
        output = _edgeseg.OutputFile(os.fsencode(path))
    except OSError as error:
        raise _naming(error, path) from None
    try:
        with os.fdopen(os.dup(output.fileno()), "w+b") as out:
            write(out)
        told = output.commit()
    except OSError as error:
        if error.errno is not None:
            raise _naming(error, path) from None
        raise
    finally:
        output.discard()
    for line in told:
        warnings.warn(line, EdgesegWarning, stacklevel=3)


def _naming(error: OSError, path: str) -> OSError:
    """The same error (FileNotFoundError, PermissionError, ...) about path."""
    return type(error)(error.errno, os.strerror(error.errno), path)


def write_labels(path: _Path, labels: npt.ArrayLike) -> None:
    """Write region labels for image viewers and numpy, by the path's suffix.

    ``.tif`` or ``.tiff``: a greyscale TIFF (one page, deflate-compressed)
    that Fiji, napari and QuPath open as a label image, 16 bits when every
    label is at most 65535 and 32 bits otherwise. A 3-D array (pages,
    height, width), such as ``segment_stack(stack).labels``, gives one page
    each, all in the sample type of the largest label, with ImageJ's
    hyperstack description in the first page so that ImageJ opens it as a
    stack of slices. ``.npy``: ``numpy.save``
    of the array as uint32. The file appears whole or not at all.

    Parameters
    ----------
    path : str or os.PathLike
        The file to create; an existing one is replaced.
    labels : array_like
        2-D array of integers from 0 to 4294967295, such as
        ``segment(image).labels``; for a TIFF also a 3-D stack of them.

    Raises
    ------
    ValueError
        If the suffix is neither, or the array is not 2-D (2-D or 3-D for a
        TIFF), is empty or holds a value out of range.
    TypeError
        If the array does not hold integers.
    OSError
        If the file cannot be created or written.

    Examples
    --------
    >>> seg = edgeseg.segment(edgeseg.read_image("examples/cells.txt"))
    >>> edgeseg.write_labels("cells_labels.tif", seg.labels)
    >>> edgeseg.write_labels("cells_labels.npy", seg.labels)
    """
    _write_labels(path, labels)


def _write_labels(path: _Path, labels: npt.ArrayLike,
                  pixel_size: tuple[float, float, str, float] | None = None) -> None:
    """write_labels(), a TIFF calibrated by pixel_size (width, height, unit,
    spacing, as _edgeseg.read_stack gives it)."""
    encoded = _path_bytes(path)
    suffix = os.path.splitext(os.fsdecode(encoded))[1].lower()
    if suffix in (".tif", ".tiff"):
        array = _as_array(labels)
        pages = 1
        if array.ndim == 3:
            if array.size == 0:
                raise ValueError("labels must be a non-empty 2-D or 3-D array")
            # The pages' rows one after the other: a view of a C-ordered stack.
            pages = array.shape[0]
            array = array.reshape(pages * array.shape[1], array.shape[2])
        for line in _edgeseg.write_labels_tiff(encoded, array, pages, pixel_size):
            warnings.warn(line, EdgesegWarning, stacklevel=3)
    elif suffix == ".npy":
        array = _as_array(labels)
        if array.dtype.kind not in "ui":
            raise TypeError(f"labels must hold integers, not {array.dtype.name}")
        if array.ndim != 2 or array.size == 0:
            raise ValueError("labels must be a non-empty 2-D array")
        if array.size and (array.min() < 0 or array.max() > 0xFFFFFFFF):
            raise ValueError("labels must be 0 to 4294967295")
        _replace_atomically(os.fsdecode(encoded), lambda out: np.save(out, array.astype(np.uint32, copy=False)))
    else:
        raise ValueError(f"write_labels writes .tif, .tiff or .npy files, not {suffix or 'a name without suffix'!r}")


#: The columns of :func:`write_region_table`, in order.
REGION_COLUMNS = ("label", "area", "bbox-0", "bbox-1", "bbox-2", "bbox-3", "centroid-0", "centroid-1")

#: The further columns :func:`write_region_table` writes after
#: :data:`REGION_COLUMNS`, in this order, those the table holds.
EXTRA_REGION_COLUMNS = ("centroid_x", "centroid_y", "intensity_mean", "intensity_min", "intensity_max",
                        "boundary_pixels")


def _region_columns(regions: _RegionTable) -> tuple[str, ...]:
    return REGION_COLUMNS + tuple(name for name in EXTRA_REGION_COLUMNS if name in regions)


def _region_rows(regions: _RegionTable) -> Iterator[list[int | str]]:
    columns = [np.asarray(regions[name]) for name in _region_columns(regions)]
    real = [column.dtype.kind == "f" for column in columns]
    for values in zip(*columns):
        yield [repr(float(v)) if r else int(v) for v, r in zip(values, real)]


def write_region_table(path: _Path, regions: Segmentation | _RegionTable) -> None:
    """Write a region table (``Segmentation.regions``) as CSV.

    One header line (label, area, bbox-0, bbox-1, bbox-2, bbox-3,
    centroid-0, centroid-1, then those of centroid_x, centroid_y,
    intensity_mean, intensity_min, intensity_max, boundary_pixels the table
    holds), then one line per region; pandas, R and spreadsheets read it as
    it is. For a segmentation's table the text is the command's ``--table``
    CSV without its calibrated columns.

    Parameters
    ----------
    path : str or os.PathLike
        The file to create; an existing one is replaced.
    regions : Segmentation or dict of numpy.ndarray
        A segmentation, or its ``regions``.

    Raises
    ------
    TypeError
        If regions is neither (a label array, say: :func:`write_labels`
        writes those).
    ValueError
        If the table lacks one of the columns.
    OSError
        If the file cannot be created or written; the error names path.

    Examples
    --------
    >>> seg = edgeseg.segment(edgeseg.read_image("examples/cells.txt"))
    >>> edgeseg.write_region_table("cells.csv", seg)
    >>> open("cells.csv").readline()
    'label,area,bbox-0,bbox-1,bbox-2,bbox-3,centroid-0,centroid-1,centroid_x,centroid_y,intensity_mean,...'
    """
    encoded = _path_bytes(path)
    table = _region_table(regions)

    def write(out: IO[bytes]) -> None:
        writer = csv.writer(_TextOut(out), lineterminator="\n")
        writer.writerow(_region_columns(table))
        writer.writerows(_region_rows(table))

    _replace_atomically(os.fsdecode(encoded), write)


def _region_table(regions: Any) -> _RegionTable:
    """The table of a Segmentation, or regions itself once it holds every column."""
    if isinstance(regions, Segmentation):
        return regions.regions
    if not hasattr(regions, "keys"):
        if isinstance(regions, np.ndarray):
            raise TypeError("write_region_table() takes a Segmentation or its regions (a dict of arrays), not an "
                            "array: give it segment(image) itself; write_labels() writes label arrays")
        raise TypeError(f"write_region_table() takes a Segmentation or its regions (a dict of arrays), "
                        f"not {type(regions).__name__}")
    missing = [name for name in REGION_COLUMNS if name not in regions]
    if missing:
        raise ValueError(f"the region table has no column {', '.join(map(repr, missing))} (it needs "
                         f"{', '.join(REGION_COLUMNS)}, as Segmentation.regions holds them)")
    return cast(_RegionTable, regions)


class _TextOut:
    """The write() of a binary file for csv.writer, in UTF-8."""

    def __init__(self, out: IO[bytes]) -> None:
        self.out = out

    def write(self, text: str) -> int:
        return self.out.write(text.encode())


def write_text_image(path: _Path, array: npt.ArrayLike) -> None:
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

    Examples
    --------
    >>> seg = edgeseg.segment(edgeseg.read_image("examples/cells.txt"))
    >>> edgeseg.write_text_image("labels.txt", seg.labels)
    >>> (edgeseg.read_text_image("labels.txt") == seg.labels).all()
    True
    """
    _edgeseg.write_text_image(_path_bytes(path), _as_array(array))


def run(input_path: _Path, output_name: _Path, *, threshold: float | None = None,
        min_size: int = REGION_SIZE_LIMIT, threads: int | None = None, labels: _Path | None = None,
        table: _Path | None = None, previews: str = "bmp", overlay: _Path | None = None,
        scale: tuple[float, float] | None = None) -> RunOutcome:
    """Run the command: segment an image file into its output files.

    Writes the region labels to ``output_name`` and the previews to
    ``output_name`` followed by "_In.bmp", "_Reg.bmp" and "_Grad.bmp", byte
    for byte as ``edgeseg INPUT OUTPUT`` does; ``labels``, ``table``,
    ``previews`` and ``overlay`` are the command's ``--labels``, ``--table``,
    ``--previews`` and ``--overlay``. All the files are put in place together, or none.

    Parameters
    ----------
    input_path : str or os.PathLike
        The image: TIFF, PNG, PGM or text, as the command reads it.
    output_name : str or os.PathLike
        The name of the region file and the stem of the previews' names.
    threshold : float, optional
        The edge threshold, as ``edgeseg --threshold T``; None takes the
        histogram's (see :func:`segment`). Only the histogram's is checked
        for a degenerate look.
    min_size : int, default 10
        The largest region dropped, as ``edgeseg --min-size N``.
    threads : int, optional
        Threads of the run, 1 to 2147483647 (more than 64 run as 64); None
        takes every CPU the process may use.
    labels : str or os.PathLike, optional
        Also write the labels as a TIFF there (16-bit, 32-bit once a label
        passes 65535), with the input TIFF's pixel size.
    table : str or os.PathLike, optional
        Also write the region table there as CSV (the columns of
        :attr:`Segmentation.regions`, and ``area_calibrated`` and ``unit``
        when the input TIFF states its pixel size).
    previews : {"bmp", "png", "none"}
        The previews' format: BMP files, PNG files of the same pixels
        (``output_name`` followed by "_In.png", "_Reg.png", "_Grad.png"),
        or none.
    overlay : str or os.PathLike, optional
        Also write the overlay picture there as PNG: the pixels of
        :func:`overlay` of the input and its labels.
    scale : (float, float), optional
        ``(low, high)``, as ``edgeseg --scale LOW:HIGH`` (see
        :func:`read_image`).

    Returns
    -------
    RunOutcome
        ``(threshold, region_count, warnings)`` of the image; each warning is
        also issued as an :class:`EdgesegWarning`.

    Raises
    ------
    RunError
        Carrying the command's message and exit status: "Input file does not
        exists" or "Wrong input file format" (status -1), "Execution error"
        (status -2: unreadable input, a value above 2147483647, an image
        smaller than 4 x 4, an output that cannot be written...).
        ``str(error)`` gives the message and the reason.
    TypeError
        If threshold is not a number or min_size not an integer.
    ValueError
        If a path holds a NUL byte, threshold, min_size or threads is out of
        its range (checked before the input is opened), or previews is not
        one of its three values.
    KeyboardInterrupt
        On Ctrl-C, within a few hundredths of a second whatever the run is
        doing (a few thousandths on an idle machine). Its attribute ``committed``
        says what became of the files: False, the run stopped before putting
        them in place, so the files at the four names (if any) are the
        earlier ones, untouched, and no temporary file is left; True, the
        interrupt came once the new files were being put in place, and all
        four are. Either way the memory and the disk space the run still
        holds are given back on a thread of its own right after. (A
        KeyboardInterrupt without ``committed`` came outside the call.)

    Examples
    --------
    >>> outcome = edgeseg.run("examples/cells.txt", "cells_labels.txt")
    >>> outcome.threshold, outcome.region_count
    (43.0, 22)
    >>> threshold, region_count = outcome
    """
    outcome = _run(input_path, output_name, threads, threshold=threshold, min_size=min_size, labels_path=labels,
                   table_path=table, previews=previews, overlay_path=overlay, scale=scale)[0]
    for line in outcome.warnings:
        warnings.warn(line, EdgesegWarning, stacklevel=2)
    return outcome


def _run(input_path: _Path, output_name: _Path, threads: int | None = None, labels: bool = False,
         label_text: bool = True, cancel: _edgeseg.CancelToken | None = None, threshold: float | None = None,
         min_size: int = REGION_SIZE_LIMIT, labels_path: _Path | None = None, table_path: _Path | None = None,
         previews: str = "bmp", overlay_path: _Path | None = None,
         scale: tuple[float, float] | None = None) -> tuple[RunOutcome, npt.NDArray[np.uint32] | None]:
    """run() without issuing warnings; returns (RunOutcome, labels or None).
    cancel: a _edgeseg.CancelToken that stops the run from another thread
    (signals are then left to that thread)."""
    given = _threshold(threshold)
    size = _min_size(min_size)
    status, message, reason, notes, used, region_count, label_array = _edgeseg.run(
        _path_bytes(input_path), _path_bytes(output_name), _thread_count(threads), labels, label_text, cancel,
        given, size, b"" if labels_path is None else _path_bytes(labels_path),
        b"" if table_path is None else _path_bytes(table_path), previews,
        b"" if overlay_path is None else _path_bytes(overlay_path), _scale(scale))
    if status != 0:
        raise RunError(message, status, reason, notes)
    return RunOutcome(used, region_count, tuple(notes)), label_array
