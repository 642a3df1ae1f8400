# Dask has no type annotations: calls into it are let through.
# mypy: allow-untyped-calls
"""Segment one image in chunks on Dask, with exactly the labels of :func:`edgeseg.segment`.

The analysis of :func:`edgeseg.segment`, done chunk by chunk and joined by
small reductions, for images larger than one machine's memory (a Zarr array,
a lazily opened tiled TIFF, ``dask.array.from_array``):

1. per chunk, the gradient (with the pixels of the next row and column) and
   the histogram, minimum and maximum of its samples that are not on the
   gradient grid's frame; the histograms summed, the threshold picked from
   the sum;
2. per chunk, the edges and the 8-connected components of the other
   gradient samples; the components on the chunks' faces joined across
   faces and corners, with one node for the grid's frame: a component is
   background exactly when its set reaches the frame, every other one is
   filled;
3. per chunk with a one-sample halo, the move to the pixel grid, then the
   3 x 3 erosion;
4. per chunk, the 8-connected regions and one record each (size, first
   pixel, bounding box, sums for the centroid); the records joined across
   faces and corners, the regions of ``min_size`` pixels or fewer dropped,
   the others numbered by the raster position of their first pixel over the
   whole image; a last pass writes each chunk's labels from its own small
   renumbering table.

Only the chunks' faces and the region records travel to the task that joins
them, and the graph grows with the number of chunks.

Functions
---------
segment   the lazy segmentation of a 2-D Dask array

Examples
--------
>>> import dask.array as da, edgeseg.dask
>>> image = da.from_zarr("scan.zarr")
>>> seg = edgeseg.dask.segment(image)
>>> seg.labels.to_zarr("labels.zarr")
>>> seg.region_count.compute()
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple, Optional

import numpy as np
import numpy.typing as npt
# Debian's SciPy has no type stubs; dask's packages export their names
# without marking them re-exported, so they are taken from the modules that
# define them.
import scipy.ndimage  # type: ignore[import]
import scipy.sparse  # type: ignore[import]
import scipy.sparse.csgraph  # type: ignore[import]
from dask.array.core import Array, block, from_delayed
from dask.array.overlap import overlap
from dask.delayed import Delayed, delayed

from . import REGION_SIZE_LIMIT, EdgesegWarning, _edgeseg

__all__ = ["ChunkedSegmentation", "segment"]

_EIGHT = np.ones((3, 3), dtype=bool)

_Bool = npt.NDArray[np.bool_]
_Ints = npt.NDArray[np.int64]


@dataclass(frozen=True)
class ChunkedSegmentation:
    """What :func:`segment` returns: every field lazy.

    Compute them together (``dask.compute(seg.labels, seg.regions)``) so that
    the chunks are analysed once.

    Attributes
    ----------
    labels : dask.array.Array
        uint32 labels with the input's shape and chunks: 0 for background, 1
        to ``region_count`` for the regions in the raster order of their
        first pixel.
    threshold : dask.delayed.Delayed
        The edge threshold (float): picked from the gradient histogram, or
        the one given.
    region_count : dask.delayed.Delayed
        Number of regions (int).
    regions : dask.delayed.Delayed
        The region table (dict of numpy arrays), the columns of
        :attr:`edgeseg.Segmentation.regions`.
    warnings : dask.delayed.Delayed
        The warnings (tuple of str) :func:`edgeseg.segment` gives about an
        automatic threshold. Computing ``region_count``, ``regions`` or
        ``warnings`` also issues them, once, as
        :class:`edgeseg.EdgesegWarning` where the task runs (in this process
        under the local schedulers, on a worker otherwise); ``labels`` alone
        issue none.
    """

    labels: Array
    threshold: Delayed
    region_count: Delayed
    regions: Delayed
    warnings: Delayed


class _Grid(NamedTuple):
    """Where the chunks lie: the first row of every chunk row and one past
    the last, likewise for columns, and the image's size."""

    rows: tuple[int, ...]
    columns: tuple[int, ...]
    height: int
    width: int

    def box(self, i: int, j: int) -> tuple[int, int, int, int]:
        """First row, first column, end row, end column of chunk (i, j)."""
        return self.rows[i], self.columns[j], self.rows[i + 1], self.columns[j + 1]

    @property
    def shape(self) -> tuple[int, int]:
        return len(self.rows) - 1, len(self.columns) - 1


def _starts(sizes: Sequence[int]) -> tuple[int, ...]:
    return tuple(int(v) for v in np.concatenate([[0], np.cumsum(sizes)]))


def _halo(array: Array) -> Array:
    """Every chunk with one row and column of each neighbouring chunk; none
    beyond the image's edge."""
    haloed: Array = overlap(array, depth={0: 1, 1: 1}, boundary={0: "none", 1: "none"})
    return haloed


def _sides(grid: _Grid, i: int, j: int) -> tuple[int, int]:
    """The halo rows above and columns left of chunk (i, j) in _halo's blocks."""
    return int(i > 0), int(j > 0)


# ---------------------------------------------------------------- the threshold


def _gradient(block: npt.NDArray[Any], grid: _Grid, i: int, j: int) -> npt.NDArray[np.float32]:
    """The gradient samples whose top-left pixel lies in chunk (i, j): the
    chunk's rows and columns less the image's last ones."""
    up, left = _sides(grid, i, j)
    return _edgeseg._gradient_tile(np.ascontiguousarray(block[up:, left:]))


def _chunk_summary(block: npt.NDArray[Any], grid: _Grid, i: int, j: int) -> tuple[_Ints, float, float] | None:
    """Histogram, minimum and maximum of chunk (i, j)'s gradient samples off
    the grid's frame (gradient sample 0 joins the minimum and maximum), or
    None when it has none of them."""
    gradient = _gradient(block, grid, i, j)
    r0, c0, r1, c1 = grid.box(i, j)
    # Interior of the gradient grid: rows 1 to height - 3, columns 1 to width - 3.
    top, bottom = max(r0, 1) - r0, min(r1, grid.height - 2) - r0
    left, right = max(c0, 1) - c0, min(c1, grid.width - 2) - c0
    part = None
    if bottom > top and right > left:
        histogram, low, high = _edgeseg._gradient_part_summary(gradient, top, left, bottom, right)
        part = (histogram, low, high)
    if (i, j) == (0, 0):
        first = float(gradient[0, 0])
        if part is None:
            return np.zeros(_edgeseg.HISTOGRAM_BINS, np.int64), first, first
        return part[0], min(part[1], first), max(part[2], first)
    return part


def _histogram(summaries: list[tuple[_Ints, float, float] | None]) -> _Ints:
    """The whole gradient grid's histogram, the sum of the chunks' own."""
    return sum((s[0] for s in summaries if s is not None), np.zeros(_edgeseg.HISTOGRAM_BINS, np.int64))


def _threshold(histogram: _Ints) -> float:
    return float(_edgeseg._select_threshold(histogram))


# -------------------------------------------------------- the enclosed areas


def _components(block: npt.NDArray[Any], threshold: float, grid: _Grid, i: int,
                j: int) -> tuple[npt.NDArray[np.uint32], _Bool]:
    """The edges of chunk (i, j) and the 8-connected components of its other
    gradient samples (1, 2, ...; 0 on edges), both of the chunk's shape: the
    image's last row and column, which hold no gradient sample, count as
    edges and join nothing."""
    gradient = _gradient(block, grid, i, j)
    r0, c0, r1, c1 = grid.box(i, j)
    edges = np.ones((r1 - r0, c1 - c0), dtype=bool)
    edges[:gradient.shape[0], :gradient.shape[1]] = gradient > np.float32(threshold)
    components, _ = _edgeseg._label_regions(~edges)
    return components, edges


class _Faces(NamedTuple):
    """One chunk's labels along its faces (0 for none), how many labels it
    has, and the labels on the frame of the grid they are counted on."""

    top: npt.NDArray[Any]
    bottom: npt.NDArray[Any]
    left: npt.NDArray[Any]
    right: npt.NDArray[Any]
    labelled: int
    framed: npt.NDArray[Any]


def _faces(labels: npt.NDArray[Any], count: int, framed: npt.NDArray[Any]) -> _Faces:
    return _Faces(labels[0].copy(), labels[-1].copy(), labels[:, 0].copy(), labels[:, -1].copy(), count,
                  np.unique(framed[framed > 0]))


def _fill_faces(block: npt.NDArray[Any], threshold: float, grid: _Grid, i: int, j: int) -> _Faces:
    components, _ = _components(block, threshold, grid, i, j)
    r0, c0, r1, c1 = grid.box(i, j)
    # The gradient grid's frame: rows 0 and height - 2, columns 0 and width - 2.
    on_frame = np.zeros(components.shape, dtype=bool)
    for row in (0, grid.height - 2):
        if r0 <= row < r1:
            on_frame[row - r0, :] = True
    for column in (0, grid.width - 2):
        if c0 <= column < c1:
            on_frame[:, column - c0] = True
    return _faces(components, int(components.max(initial=0)), components[on_frame])


def _face_links(faces: list[list[_Faces]], offsets: _Ints) -> tuple[_Ints, _Ints]:
    """Pairs of global node ids (chunk offset + label - 1) of labels that are
    8-neighbours across a face or a corner between two chunks."""
    firsts: list[_Ints] = []
    seconds: list[_Ints] = []

    def link(a: npt.NDArray[Any], b: npt.NDArray[Any], ia: int, ib: int) -> None:
        keep = (a > 0) & (b > 0)
        firsts.append(a[keep].astype(np.int64) - 1 + offsets[ia])
        seconds.append(b[keep].astype(np.int64) - 1 + offsets[ib])

    def along(a: npt.NDArray[Any], b: npt.NDArray[Any], ia: int, ib: int) -> None:
        # Facing samples and their diagonal neighbours along the face.
        link(a, b, ia, ib)
        link(a[1:], b[:-1], ia, ib)
        link(a[:-1], b[1:], ia, ib)

    rows, columns = len(faces), len(faces[0])
    for i in range(rows):
        for j in range(columns):
            here, n = faces[i][j], i * columns + j
            if j + 1 < columns:
                along(here.right, faces[i][j + 1].left, n, n + 1)
            if i + 1 < rows:
                along(here.bottom, faces[i + 1][j].top, n, n + columns)
                if j + 1 < columns:
                    link(here.bottom[-1:], faces[i + 1][j + 1].top[:1], n, n + columns + 1)
                if j > 0:
                    link(here.bottom[:1], faces[i + 1][j - 1].top[-1:], n, n + columns - 1)
    return np.concatenate(firsts or [np.zeros(0, np.int64)]), np.concatenate(seconds or [np.zeros(0, np.int64)])


def _join(faces: list[list[_Faces]]) -> tuple[_Ints, npt.NDArray[np.int32]]:
    """The node offset of every chunk and the set of every node (the frame
    node last), by the links across faces and to the frame."""
    counts = np.array([f.labelled for row in faces for f in row], dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(counts)])
    frame = int(offsets[-1])
    first, second = _face_links(faces, offsets)
    flat = [f for row in faces for f in row]
    framed = np.concatenate([f.framed.astype(np.int64) - 1 + offsets[n] for n, f in enumerate(flat)] +
                            [np.zeros(0, np.int64)])
    first = np.concatenate([first, framed])
    second = np.concatenate([second, np.full(framed.size, frame, np.int64)])
    graph = scipy.sparse.coo_matrix((np.ones(first.size, np.int8), (first, second)), shape=(frame + 1, frame + 1))
    _, sets = scipy.sparse.csgraph.connected_components(graph, directed=False)
    return offsets, sets


def _background(faces: list[list[_Faces]]) -> dict[tuple[int, int], npt.NDArray[np.int64]]:
    """Per chunk, its labels on a face or the frame whose set reaches the
    frame. Every other component lies inside its chunk, away from the frame:
    never background. (The gradient grid's last row and column are one
    short of the pixel chunks' faces: their components are the framed ones.)"""
    offsets, sets = _join(faces)
    frame_set = sets[-1]
    result = {}
    for i, row in enumerate(faces):
        for j, f in enumerate(row):
            n = i * len(row) + j
            on_face = np.unique(np.concatenate([f.top, f.bottom, f.left, f.right, f.framed]))
            on_face = on_face[on_face > 0].astype(np.int64)
            result[i, j] = on_face[sets[on_face - 1 + offsets[n]] == frame_set]
    return result


def _filled(block: npt.NDArray[Any], threshold: float, background: npt.NDArray[np.int64], grid: _Grid, i: int,
            j: int) -> npt.NDArray[np.bool_]:
    """Chunk (i, j) of the edges and the areas they enclose, on the gradient
    grid padded to the pixel grid's size."""
    components, edges = _components(block, threshold, grid, i, j)
    filled = edges | ((components > 0) & ~np.isin(components, background))
    r0, c0, r1, c1 = grid.box(i, j)
    filled[max(grid.height - 1 - r0, 0):, :] = False
    filled[:, max(grid.width - 1 - c0, 0):] = False
    return filled


def _filled_block(block: npt.NDArray[Any], threshold: float,
                  background: dict[tuple[int, int], npt.NDArray[np.int64]], grid: _Grid,
                  block_id: tuple[int, int]) -> npt.NDArray[np.bool_]:
    i, j = block_id
    return _filled(block, threshold, background[i, j], grid, i, j)


# ----------------------------------------------------- transfer and erosion


def _set_frame(mask: _Bool, top: int, first: int, grid: _Grid, value: bool) -> _Bool:
    """mask, whose sample (0, 0) is pixel (top, first), with the pixel
    grid's frame set to value."""
    for row in (0, grid.height - 1):
        if 0 <= row - top < mask.shape[0]:
            mask[row - top, :] = value
    for column in (0, grid.width - 1):
        if 0 <= column - first < mask.shape[1]:
            mask[:, column - first] = value
    return mask


# The move to the pixel grid and the erosion stay two numpy and SciPy steps
# rather than the library's TransferAndErode: that kernel takes a whole
# gradient mask with its frame, and a chunk's pixels read gradient samples up
# to two rows above and two columns left of it, a halo Dask cannot take from
# chunks of one row or column, which are allowed.


def _to_pixels(block: _Bool, grid: _Grid, block_id: tuple[int, int]) -> _Bool:
    """Chunk block_id of the pixel mask from its haloed gradient-grid block:
    a pixel is set when the four gradient samples whose 2 x 2 blocks hold it
    are; the frame is 0."""
    i, j = block_id
    r0, c0, r1, c1 = grid.box(i, j)
    up, left = _sides(grid, i, j)
    # Pixel (r, c) reads gradient rows r - 1, r and columns c - 1, c. Where
    # there is no halo the chunk starts on the frame, whose pixels are 0: an
    # empty row or column stands in.
    padded = np.pad(block, ((1 - up, 0), (1 - left, 0)))
    h, w = r1 - r0, c1 - c0
    pixels = padded[:h, :w] & padded[1:h + 1, :w] & padded[:h, 1:w + 1] & padded[1:h + 1, 1:w + 1]
    return _set_frame(pixels, r0, c0, grid, False)


def _erode(block: _Bool, grid: _Grid, block_id: tuple[int, int]) -> _Bool:
    """Chunk block_id of the 3 x 3 erosion from its haloed block of the
    pixel mask: the frame counts as set, and is 0 in the result."""
    i, j = block_id
    r0, c0, _, _ = grid.box(i, j)
    up, left = _sides(grid, i, j)
    marked = _set_frame(block.copy(), r0 - up, c0 - left, grid, True)
    # Outside the block lies either the image's edge (whose frame pixels end
    # as 0 whatever they read) or halo that is cut away.
    eroded = scipy.ndimage.binary_erosion(marked, structure=_EIGHT, border_value=1)
    return _set_frame(_trim(eroded, grid, i, j), r0, c0, grid, False)


def _trim(block: npt.NDArray[Any], grid: _Grid, i: int, j: int) -> npt.NDArray[Any]:
    r0, c0, r1, c1 = grid.box(i, j)
    up, left = _sides(grid, i, j)
    return block[up:up + r1 - r0, left:left + c1 - c0]


# ------------------------------------------------------------------ regions


class _Pieces(NamedTuple):
    """The 8-connected pieces of regions in one chunk, label by label: pixels,
    first pixel (raster index over the image), bounding box, sums of rows
    and columns in image coordinates, sum, minimum and maximum of the
    image's samples, and pixels on the region's boundary."""

    faces: _Faces
    area: _Ints
    first: _Ints
    min_row: _Ints
    min_column: _Ints
    max_row: _Ints
    max_column: _Ints
    sum_row: _Ints
    sum_column: _Ints
    sum_sample: _Ints
    min_sample: _Ints
    max_sample: _Ints
    boundary: _Ints


def _region_labels(mask: _Bool) -> tuple[npt.NDArray[np.uint32], int]:
    # The library's 8-connected labelling, with no size limit: a chunk is a
    # whole mask to it, and the joins across faces do the rest.
    return _edgeseg._label_regions(mask)


def _pieces(haloed: _Bool, image: npt.NDArray[Any], grid: _Grid, i: int, j: int) -> _Pieces:
    """Chunk (i, j)'s pieces from its haloed block of the eroded mask and
    its own block of the image."""
    mask = _trim(haloed, grid, i, j)
    labels, count = _region_labels(mask)
    r0, c0, _, _ = grid.box(i, j)
    h, w = labels.shape
    flat = labels.ravel()
    area = np.bincount(flat, minlength=count + 1)[1:].astype(np.int64)
    present, where = np.unique(flat, return_index=True)
    where = where[present > 0].astype(np.int64)
    first = (where // w + r0) * grid.width + (where % w + c0)
    boxes = scipy.ndimage.find_objects(labels)
    min_row = np.array([b[0].start for b in boxes], np.int64) + r0
    max_row = np.array([b[0].stop - 1 for b in boxes], np.int64) + r0
    min_column = np.array([b[1].start for b in boxes], np.int64) + c0
    max_column = np.array([b[1].stop - 1 for b in boxes], np.int64) + c0
    # Sums within the chunk are exact in the float64 weights while pixels x
    # side, and pixels x 65536, stay below 2**53; the chunk's origin is
    # added in integers.
    if h * w * max(h, w, 65536) >= 2**53:
        raise ValueError(f"chunks of {h} x {w} pixels are too large for exact sums")
    rows = np.repeat(np.arange(h, dtype=np.float64), w)
    columns = np.tile(np.arange(w, dtype=np.float64), h)
    sum_row = np.bincount(flat, weights=rows, minlength=count + 1)[1:].astype(np.int64) + r0 * area
    sum_column = np.bincount(flat, weights=columns, minlength=count + 1)[1:].astype(np.int64) + c0 * area
    samples = image.astype(np.int64).ravel()
    sum_sample = np.bincount(flat, weights=samples, minlength=count + 1)[1:].astype(np.int64)
    index = np.arange(1, count + 1)
    min_sample = np.asarray(scipy.ndimage.minimum(samples, flat, index), np.int64).reshape(count)
    max_sample = np.asarray(scipy.ndimage.maximum(samples, flat, index), np.int64).reshape(count)
    # A region's 8-neighbours are its own pixels or unset ones (two regions
    # never touch), so a pixel is on its region's boundary exactly when the
    # 3 x 3 erosion of the haloed mask, with unset pixels beyond the image,
    # clears it: the halo carries the neighbours across the chunk's faces.
    inner = _trim(scipy.ndimage.binary_erosion(haloed, structure=_EIGHT, border_value=0), grid, i, j)
    boundary = np.bincount(flat, weights=(mask & ~inner).ravel(), minlength=count + 1)[1:].astype(np.int64)
    return _Pieces(_faces(labels, count, np.zeros(0, np.int32)), area, first, min_row, min_column, max_row,
                   max_column, sum_row, sum_column, sum_sample, min_sample, max_sample, boundary)


class _Numbering(NamedTuple):
    relabel: dict[tuple[int, int], npt.NDArray[np.uint32]]
    table: dict[str, npt.NDArray[Any]]
    region_count: int
    warnings: tuple[str, ...]


def _number(pieces: list[list[_Pieces]], min_size: int, grid: _Grid, threshold: float,
            histogram: Optional[_Ints]) -> _Numbering:
    """The regions as joined across faces, those of more than min_size pixels
    numbered by their first pixel; per chunk, its labels' final numbers;
    segment()'s warning about an automatic threshold (histogram None for a
    threshold given)."""
    offsets, sets = _join([[p.faces for p in row] for row in pieces])
    sets = sets[:-1]  # the frame node: region pieces never link to it
    flat = [p for row in pieces for p in row]

    def gather(field: str) -> _Ints:
        return np.concatenate([getattr(p, field) for p in flat] + [np.zeros(0, np.int64)])

    order = np.argsort(sets, kind="stable")
    ordered = sets[order]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]]) if ordered.size else np.zeros(0, np.int64)

    def reduce(field: str, how: Any) -> _Ints:
        values = gather(field)[order]
        reduced: _Ints = how.reduceat(values, starts) if values.size else values
        return reduced

    area = reduce("area", np.add)
    first = reduce("first", np.minimum)
    kept = np.flatnonzero(area > min_size)
    kept = kept[np.argsort(first[kept], kind="stable")]
    number = np.zeros(starts.size, np.uint32)
    number[kept] = np.arange(1, kept.size + 1, dtype=np.uint32)
    # Node -> the number of its set (sets are numbered 0.. by connected_components).
    set_index = np.zeros(int(sets.max(initial=-1)) + 1, np.int64)
    set_index[ordered[starts]] = np.arange(starts.size)
    node_number = number[set_index[sets]] if sets.size else np.zeros(0, np.uint32)
    relabel = {}
    for i, row in enumerate(pieces):
        for j, p in enumerate(row):
            n = i * len(row) + j
            relabel[i, j] = np.concatenate([[0], node_number[offsets[n]:offsets[n + 1]]]).astype(np.uint32)
    size = kept.size
    kept_area = area[kept]
    # Exact integer sums divided once, as the library's region table divides
    # them: the same doubles.
    centroid_row = reduce("sum_row", np.add)[kept] / kept_area
    centroid_column = reduce("sum_column", np.add)[kept] / kept_area
    table: dict[str, npt.NDArray[Any]] = {
        "label": np.arange(1, size + 1, dtype=np.uint32),
        "area": kept_area,
        "bbox-0": reduce("min_row", np.minimum)[kept],
        "bbox-1": reduce("min_column", np.minimum)[kept],
        "bbox-2": reduce("max_row", np.maximum)[kept] + 1,
        "bbox-3": reduce("max_column", np.maximum)[kept] + 1,
        "centroid-0": centroid_row,
        "centroid-1": centroid_column,
        "centroid_x": centroid_column.copy(),
        "centroid_y": centroid_row.copy(),
        "intensity_mean": reduce("sum_sample", np.add)[kept] / kept_area,
        "intensity_min": reduce("min_sample", np.minimum)[kept],
        "intensity_max": reduce("max_sample", np.maximum)[kept],
        "boundary_pixels": reduce("boundary", np.add)[kept],
    }
    told: tuple[str, ...] = ()
    if histogram is not None:
        largest = int(kept_area.max(initial=0))
        line = _edgeseg._threshold_warning(histogram, threshold, largest, grid.height * grid.width)
        if line:
            told = (line,)
    return _Numbering(relabel, table, int(size), told)


def _warned(numbering: _Numbering) -> _Numbering:
    """numbering, once its warnings are issued. A task of its own that only
    the delayed fields read: the labels' graph, which Dask may fuse and so
    run the numbering within it again, never issues them."""
    for line in numbering.warnings:
        warnings.warn(line, EdgesegWarning, stacklevel=2)
    return numbering


def _relabel_of(numbering: _Numbering, i: int, j: int) -> npt.NDArray[np.uint32]:
    return numbering.relabel[i, j]


def _final(mask: _Bool, relabel: npt.NDArray[np.uint32]) -> npt.NDArray[np.uint32]:
    labels, _ = _region_labels(mask)
    return relabel[labels]


# -------------------------------------------------------------------- glue


def _assemble(blocks: list[list[Delayed]], grid: _Grid, dtype: Any) -> Array:
    """One Dask array of the chunks' delayed blocks."""
    assembled: Array = block([[
        from_delayed(b, shape=(grid.rows[i + 1] - grid.rows[i], grid.columns[j + 1] - grid.columns[j]), dtype=dtype)
        for j, b in enumerate(row)
    ] for i, row in enumerate(blocks)])
    return assembled


def _per_chunk(function: Any, array: Array, grid: _Grid, *args: Any) -> list[list[Delayed]]:
    """function(block, *args, grid, i, j) as one delayed task per chunk."""
    blocks = array.to_delayed()
    call = delayed(function, pure=True)
    return [[call(blocks[i, j], *args, grid, i, j) for j in range(grid.shape[1])] for i in range(grid.shape[0])]


def _check(array: Array, threshold: float | None, min_size: int) -> None:
    if not isinstance(array, Array):
        raise TypeError(f"segment() takes a dask.array.Array, not {type(array).__name__}: "
                        "dask.array.from_array(image, chunks=...) makes one")
    if array.ndim != 2:
        raise ValueError(f"image must have 2 dimensions, not {array.ndim}")
    if array.dtype.kind not in "ui":
        raise TypeError(f"image must hold integers, not {array.dtype}")
    if any(np.isnan(side) for side in array.shape):
        raise ValueError("image must have a known shape (call compute_chunk_sizes() first)")
    if array.shape[0] < 4 or array.shape[1] < 4:
        raise ValueError(f"image must be at least 4 x 4 pixels, not {array.shape[0]} x {array.shape[1]}")
    if threshold is not None and (isinstance(threshold, bool) or not np.isfinite(np.float32(threshold))):
        raise ValueError(f"threshold must be a finite number or None, not {threshold!r}")
    if isinstance(min_size, bool) or not isinstance(min_size, (int, np.integer)) or min_size < 0:
        raise ValueError(f"min_size must be an integer of at least 0, not {min_size!r}")


def segment(array: Array, *, threshold: float | None = None,
            min_size: int = REGION_SIZE_LIMIT) -> ChunkedSegmentation:
    """Segment a chunked image, lazily, exactly as :func:`edgeseg.segment` does.

    Parameters
    ----------
    array : dask.array.Array
        2-D array of integers from 0 to 65535, at least 4 x 4, in any
        chunking (chunks without pixels are allowed).
    threshold : float, optional
        The edge threshold: gradient samples above it are edges. None picks
        it from the gradient histogram, as :func:`edgeseg.segment` does.
    min_size : int, optional
        Regions of this many pixels or fewer are dropped (10, as the
        command does).

    Returns
    -------
    ChunkedSegmentation
        ``labels`` (a uint32 Dask array with the input's chunks),
        ``threshold``, ``region_count`` and ``regions``, all lazy.

    Raises
    ------
    TypeError
        If array is not a Dask array or does not hold integers.
    ValueError
        If array is not 2-D, has an unknown shape, is smaller than 4 x 4,
        or threshold or min_size is out of range; when computed, if it
        holds a value below 0 or above 65535.

    Notes
    -----
    Every result is that of :func:`edgeseg.segment` on the whole image, for
    every chunking. Each task holds at most a chunk with its one-pixel halo;
    the joins see only the chunks' faces and one record per region piece.

    Examples
    --------
    >>> seg = edgeseg.dask.segment(dask.array.from_zarr("scan.zarr"))
    >>> labels, table = dask.compute(seg.labels, seg.regions)
    """
    _check(array, threshold, min_size)
    chunks = array.chunks
    # Chunks without pixels would break the halo: they are left out here and
    # given back to the labels at the end.
    dense = array.rechunk(tuple(tuple(size for size in axis if size) for axis in chunks))
    grid = _Grid(_starts(dense.chunks[0]), _starts(dense.chunks[1]), int(array.shape[0]), int(array.shape[1]))
    pixels = _halo(dense)
    histogram: Any = None
    if threshold is None:
        summaries = [s for row in _per_chunk(_chunk_summary, pixels, grid) for s in row]
        histogram = delayed(_histogram, pure=True)(summaries)
        chosen: Any = delayed(_threshold, pure=True)(histogram)
    else:
        chosen = delayed(float(np.float32(threshold)))
    faces = _per_chunk(_fill_faces, pixels, grid, chosen)
    background = delayed(_background, pure=True)(faces)
    # A blockwise layer rather than arrays of delayed blocks: the halo that
    # reads it then shares each chunk's task, which the fusion of
    # from_delayed's blocks ran once per reader.
    filled = pixels.map_blocks(_filled_block, chosen, background, grid, chunks=dense.chunks, dtype=bool)
    mask = _halo(filled).map_blocks(_to_pixels, grid, chunks=dense.chunks, dtype=bool)
    eroded = _halo(mask).map_blocks(_erode, grid, chunks=dense.chunks, dtype=bool)
    images = dense.to_delayed()
    halo_eroded = _halo(eroded).to_delayed()
    pieces = [[
        delayed(_pieces, pure=True)(halo_eroded[i, j], images[i, j], grid, i, j) for j in range(grid.shape[1])
    ] for i in range(grid.shape[0])]
    numbering = delayed(_number, pure=True)(pieces, int(min_size), grid, chosen, histogram)
    masks = eroded.to_delayed()
    # Every chunk reads its table from the numbering itself: with more than
    # one reader, Dask's fusion of the labels' graph leaves the numbering a
    # task of its own, shared with the other fields.
    relabel_of = delayed(_relabel_of, pure=True)
    labels = _assemble([[
        delayed(_final, pure=True)(masks[i, j], relabel_of(numbering, i, j)) for j in range(grid.shape[1])
    ] for i in range(grid.shape[0])], grid, np.uint32)
    if labels.chunks != chunks:
        labels = labels.rechunk(chunks)
    attribute = delayed(getattr, pure=True)
    warned = delayed(_warned, pure=True)(numbering)
    return ChunkedSegmentation(labels, chosen, attribute(warned, "region_count"), attribute(warned, "table"),
                               attribute(warned, "warnings"))
