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
   filled, and each chunk's filled mask is kept as bits;
3. per chunk, from its filled mask and its eight neighbours', the move to
   the pixel grid, the 3 x 3 erosion, the 8-connected regions and one
   record each (size, first pixel, bounding box, exact sums for the
   centroid and the mean, boundary pixels); the records joined across faces
   and corners, the regions of ``min_size`` pixels or fewer dropped, the
   others numbered by the raster position of their first pixel over the
   whole image; a last pass makes each chunk's regions again and writes its
   labels from its own small renumbering table.

Every step on a chunk is one call into the library (edgeseg's private
module), the very operations :func:`edgeseg.segment` runs. Only the chunks'
faces and the region records travel to the task that joins them, and the
graph grows with the number of chunks. Each step reads the input again
rather than keep it across the joins, which wait for every chunk; what is
kept is the filled masks, one bit a pixel. An array that ``from_zarr`` or
``from_array`` makes of an array-like (a Zarr array, a TIFF file's reader)
is read by the chunk tasks themselves, each slicing its own pixels from it;
any other Dask array's chunks come from its own tasks.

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

import threading
import uuid
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt
# Debian's SciPy has no type stubs; dask's packages export their names
# without marking them re-exported, so they are taken from the modules that
# define them.
import scipy.sparse  # type: ignore[import]
import scipy.sparse.csgraph  # type: ignore[import]
from dask.array.core import Array, block, from_delayed, getter
from dask.delayed import Delayed, delayed
from dask.base import tokenize
from dask.core import istask
from dask.highlevelgraph import HighLevelGraph
from dask.utils import apply

from . import REGION_SIZE_LIMIT, EdgesegWarning, _edgeseg

__all__ = ["ChunkedSegmentation", "segment"]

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
        ``warnings`` with ``dask.compute()`` or ``.compute()`` also issues
        them as :class:`edgeseg.EdgesegWarning` in the process that called
        it, whatever the scheduler (a cluster's workers among them), once
        however many of these fields it computes; ``labels`` alone issue
        none. (``Client.compute``'s futures hand their results over on the
        workers, which then issue them.)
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


_Block = npt.NDArray[Any]


def _with_next(own: _Block, below: Optional[_Block], right: Optional[_Block], corner: Optional[_Block]) -> _Block:
    """A chunk's pixels with the image's next row and column, where it has
    them: from the first row of the chunk below, the first column of the
    one to the right and the first pixel of the one below right."""
    if below is None and right is None:
        return own
    if below is None:
        return np.concatenate([own, right], axis=1)
    if right is None or corner is None:
        return np.concatenate([own, below], axis=0)
    joined: _Block = np.block([[own, right], [below, corner]])
    return joined


class _Source:
    """The array-like a Dask array slices its chunks from (an opened Zarr
    array, a TIFF file's reader): each chunk task reads its own pixels from
    it, so that no chunk is read ahead of its task and held until it runs."""

    def __init__(self, array: Any) -> None:
        self.array = array

    def __dask_tokenize__(self) -> Any:
        return tokenize(self.array)

    def read(self, top: int, left: int, bottom: int, right: int) -> _Block:
        return np.asarray(self.array[top:bottom, left:right])


def _halo(source: _Source, grid: _Grid, i: int, j: int) -> tuple[_Block, _Block]:
    """Chunk (i, j)'s first row and first column, read once for the steps
    of the chunks above and to the left: a window read across the chunks'
    boundaries would decode four stored chunks."""
    block = source.read(*grid.box(i, j))
    return block[:1].copy(), block[:, :1].copy()


class _Sourced(NamedTuple):
    """A chunk's pixels as its task reads them: its own from the source, its
    next row and column from the halos (_halo) of the chunks below, to the
    right and below right (None past the image)."""

    source: _Source
    below: Optional[tuple[_Block, _Block]]
    right: Optional[tuple[_Block, _Block]]
    corner: Optional[tuple[_Block, _Block]]


# Pixels as a chunk task receives them: the source to read from (with the
# halos around for a window), or its block and the slices of its neighbours
# _with_next takes.
_Pixels = Union[_Source, _Sourced, tuple[Any, ...]]


def _window(pixels: _Pixels, grid: _Grid, i: int, j: int) -> _Block:
    """Chunk (i, j)'s pixels with the image's next row and column, where it has them."""
    if isinstance(pixels, _Sourced):
        return _with_next(pixels.source.read(*grid.box(i, j)), None if pixels.below is None else pixels.below[0],
                          None if pixels.right is None else pixels.right[1],
                          None if pixels.corner is None else pixels.corner[0][:, :1])
    if isinstance(pixels, _Source):
        r0, c0, r1, c1 = grid.box(i, j)
        return pixels.read(r0, c0, min(r1 + 1, grid.height), min(c1 + 1, grid.width))
    return _with_next(*pixels)


def _own(pixels: _Pixels, grid: _Grid, i: int, j: int) -> _Block:
    """Chunk (i, j)'s own pixels."""
    if isinstance(pixels, _Sourced):
        return pixels.source.read(*grid.box(i, j))
    if isinstance(pixels, _Source):
        return pixels.read(*grid.box(i, j))
    own: _Block = pixels[0]
    return own


def _is_getter(task: Any) -> bool:
    """Whether a block's task of from_array's layer slices its source with
    dask's getter and no lock: the chunk tasks can then slice it themselves."""
    inner = getattr(task[0], "dsk", None) if istask(task) else None
    if not isinstance(inner, dict) or len(inner) != 1:
        return False
    call = next(iter(inner.values()))
    if call[0] is getter:
        return True
    if call[0] is apply and len(call) == 4 and call[1] is getter:
        return not dict(call[3][1]).get("lock")
    return False


def _source_of(array: Array) -> Optional[_Source]:
    """The source a Dask array of from_array or from_zarr slices its chunks
    from, None for any other Dask array (computed, rechunked, locked)."""
    graph = array.__dask_graph__()
    original = f"original-{array.name}"
    if not isinstance(graph, HighLevelGraph) or set(graph.layers) != {original, array.name}:
        return None
    held = dict(graph.layers[original])
    source = held.get(original)
    if len(held) != 1 or getattr(source, "shape", None) != array.shape:
        return None
    if np.dtype(getattr(source, "dtype", object)) != array.dtype:
        return None
    if not all(_is_getter(task) for task in graph.layers[array.name].values()):
        return None
    return _Source(source)


def _reader(array: Array) -> Optional[Delayed]:
    """The source of array (_source_of) as one delayed value the chunk tasks
    take, None without one. The same array gives the same key: the tasks
    made from it by the same calls are the same tasks."""
    source = _source_of(array)
    if source is None:
        return None
    key = f"edgeseg-source-{tokenize(array.name)}"
    return Delayed(key, {key: source})


def _next_pieces(array: Array, grid: _Grid) -> list[list[tuple[Any, ...]]]:
    """Per chunk, its block and the slices of its neighbours _with_next
    takes: only these slices move between workers."""
    blocks = array.to_delayed()
    rows, columns = grid.shape
    return [[(blocks[i, j], blocks[i + 1, j][:1] if i + 1 < rows else None,
              blocks[i, j + 1][:, :1] if j + 1 < columns else None,
              blocks[i + 1, j + 1][:1, :1] if i + 1 < rows and j + 1 < columns else None)
             for j in range(columns)]
            for i in range(rows)]


# ---------------------------------------------------------------- the threshold


def _chunk_summary(pixels: _Pixels, grid: _Grid, i: int, j: int) -> tuple[_Ints, float, float] | None:
    """Histogram, minimum and maximum of chunk (i, j)'s gradient samples off
    the grid's frame (gradient sample 0 joins the minimum and maximum), or
    None when it has none of them."""
    # The gradient samples whose top-left pixel lies in chunk (i, j): the
    # chunk's rows and columns less the image's last ones. Interior of the
    # gradient grid: rows 1 to height - 3, columns 1 to width - 3.
    r0, c0, r1, c1 = grid.box(i, j)
    top, bottom = max(r0, 1) - r0, min(r1, grid.height - 2) - r0
    start, end = max(c0, 1) - c0, min(c1, grid.width - 2) - c0
    has_part = bottom > top and end > start
    histogram, low, high, first = _edgeseg._chunk_gradient_summary(
        _window(pixels, grid, i, j), top, start, bottom if has_part else top, end if has_part else start)
    if (i, j) == (0, 0):
        if not has_part:
            return histogram, first, first
        return histogram, min(low, first), max(high, first)
    return (histogram, low, high) if has_part else None


def _histogram(summaries: list[tuple[_Ints, float, float] | None]) -> _Ints:
    """The whole gradient grid's histogram, the sum of the chunks' own."""
    return sum((s[0] for s in summaries if s is not None), np.zeros(_edgeseg.HISTOGRAM_BINS, np.int64))


def _threshold(histogram: _Ints) -> float:
    return float(_edgeseg._select_threshold(histogram))


# -------------------------------------------------------- the enclosed areas


def _place(grid: _Grid, i: int, j: int) -> tuple[tuple[int, int, int, int], tuple[int, int, int, int]]:
    """The rows and columns the library's chunk steps take for chunk (i, j):
    the first row of the chunks above (the chunk's own when none), the
    chunk's first and one past its last, one past the last of those below
    (the chunk's end when none); columns alike."""

    def around(starts: tuple[int, ...], k: int) -> tuple[int, int, int, int]:
        return (starts[k - 1] if k > 0 else starts[k], starts[k], starts[k + 1],
                starts[k + 2] if k + 2 < len(starts) else starts[k + 1])

    return around(grid.rows, i), around(grid.columns, j)


class _Faces(NamedTuple):
    """One chunk's labels along its faces (0 for none), how many labels it
    has, and the labels on the frame of the grid they are counted on."""

    top: npt.NDArray[Any]
    bottom: npt.NDArray[Any]
    left: npt.NDArray[Any]
    right: npt.NDArray[Any]
    labelled: int
    framed: npt.NDArray[Any]


def _fill_faces(pixels: _Pixels, threshold: float, grid: _Grid, i: int, j: int) -> _Faces:
    rows, columns = _place(grid, i, j)
    faces = _edgeseg._chunk_faces(_window(pixels, grid, i, j), rows, columns, grid.height, grid.width, threshold)
    return _Faces(*faces)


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


def _filled(pixels: _Pixels, threshold: float, background: dict[tuple[int, int], npt.NDArray[np.int64]],
            grid: _Grid, i: int, j: int) -> npt.NDArray[np.uint64]:
    """Chunk (i, j)'s filled mask on the gradient grid, as the library's
    bits: the edges and the areas they enclose."""
    rows, columns = _place(grid, i, j)
    filled: npt.NDArray[np.uint64] = _edgeseg._chunk_filled(_window(pixels, grid, i, j), rows, columns,
                                                            grid.height, grid.width, threshold, background[i, j])
    return filled


# ------------------------------------------------------------------ regions


class _Pieces(NamedTuple):
    """The 8-connected pieces of regions in one chunk, label by label (the
    library's exact sums: pixels, first pixel as a raster index over the
    image, bounding box, sums of rows, columns and samples, minimum and
    maximum sample, boundary pixels), and the chunk's labels on its faces."""

    faces: _Faces
    sums: dict[str, _Ints]


def _neighbours(filled: list[list[Delayed]], grid: _Grid, i: int, j: int) -> list[Optional[Delayed]]:
    """The filled masks around chunk (i, j), row by row, None past the image."""
    rows, columns = grid.shape
    return [filled[i + a][j + b] if 0 <= i + a < rows and 0 <= j + b < columns else None
            for a in (-1, 0, 1) for b in (-1, 0, 1)]


def _pieces(filled: list[Optional[npt.NDArray[np.uint64]]], pixels: _Pixels, grid: _Grid, i: int,
            j: int) -> _Pieces:
    rows, columns = _place(grid, i, j)
    sums, (top, bottom, left, right, count) = _edgeseg._chunk_pieces(filled, _own(pixels, grid, i, j), rows, columns,
                                                                     grid.height, grid.width)
    return _Pieces(_Faces(top, bottom, left, right, count, np.zeros(0, np.uint32)), sums)


class _Numbering(NamedTuple):
    relabel: dict[tuple[int, int], npt.NDArray[np.uint32]]
    table: dict[str, npt.NDArray[Any]]
    region_count: int
    warnings: tuple[str, ...]
    run: str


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
        return np.concatenate([p.sums[field] for p in flat] + [np.zeros(0, np.int64)])

    order = np.argsort(sets, kind="stable")
    ordered = sets[order]
    starts = np.flatnonzero(np.r_[True, ordered[1:] != ordered[:-1]]) if ordered.size else np.zeros(0, np.int64)

    def reduce(field: str, how: Any) -> _Ints:
        values = gather(field)[order]
        reduced: _Ints = how.reduceat(values, starts) if values.size else values
        return reduced

    # A label of a chunk's window with no pixel in the chunk has area 0 and
    # links to nothing: a set of its own, never kept.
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
        for j, _ in enumerate(row):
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
        "bbox-2": reduce("end_row", np.maximum)[kept],
        "bbox-3": reduce("end_column", np.maximum)[kept],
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
    # Names this run of the numbering: the fields computed from one run issue
    # its warnings once between them.
    return _Numbering(relabel, table, int(size), told, uuid.uuid4().hex)


def _relabels(numbering: _Numbering) -> dict[tuple[int, int], npt.NDArray[np.uint32]]:
    return numbering.relabel


def _relabel_of(relabels: dict[tuple[int, int], npt.NDArray[np.uint32]], i: int, j: int) -> npt.NDArray[np.uint32]:
    return relabels[i, j]


def _final(filled: list[Optional[npt.NDArray[np.uint64]]], relabel: npt.NDArray[np.uint32], grid: _Grid, i: int,
           j: int) -> npt.NDArray[np.uint32]:
    rows, columns = _place(grid, i, j)
    labels: npt.NDArray[np.uint32] = _edgeseg._chunk_labels(filled, rows, columns, grid.height, grid.width, relabel)
    return labels


# ----------------------------------------------------------------- warnings


class _Teller:
    """Issues a numbering run's warnings once, for the first of the fields
    computed from that run that reaches the caller."""

    def __init__(self) -> None:
        self._told: set[str] = set()
        self._lock = threading.Lock()

    def __reduce__(self) -> tuple[type, tuple[()]]:
        # Client.compute sends the hand-over to a worker: a teller of its own.
        return _Teller, ()

    def __call__(self, told: tuple[str, ...], run: str) -> None:
        with self._lock:
            if run in self._told:
                return
            self._told.add(run)
        for line in told:
            warnings.warn(line, EdgesegWarning, stacklevel=4)


def _field(numbering: _Numbering, name: str) -> tuple[Any, tuple[str, ...], str]:
    return getattr(numbering, name), numbering.warnings, numbering.run


class _Told(Delayed):
    """A delayed field of the numbering whose computed value is handed over
    where the computation returns (dask.compute(), .compute(): the calling
    process, whatever the scheduler), and that issues the run's warnings
    there as it is."""

    def __init__(self, source: Delayed, teller: _Teller) -> None:
        super().__init__(source.key, source.dask)
        self._teller = teller

    def __dask_postcompute__(self) -> tuple[Any, tuple[Any, ...]]:
        return _hand_over, (self._teller,)


def _hand_over(results: Sequence[tuple[Any, tuple[str, ...], str]], teller: _Teller) -> Any:
    # A delayed object's results come as the sequence of its one key's.
    value, told, run = results[0]
    teller(told, run)
    return value


def _bare(work: Any) -> Any:
    """work as Client.compute should take it: a field's plain delayed (its
    value, warnings and run) in place of the field, whose hand-over
    Client.compute would run on a worker; anything else unchanged."""
    return Delayed(work.key, work.dask) if isinstance(work, _Told) else work


def _handed_over(work: Any, result: Any) -> Any:
    """The result of _bare(work) as work's own, handed over (its warnings
    issued) in the calling process."""
    return _hand_over([result], work._teller) if isinstance(work, _Told) else result


# -------------------------------------------------------------------- glue


def _assemble(blocks: list[list[Delayed]], grid: _Grid, dtype: Any) -> Array:
    """One Dask array of the chunks' delayed blocks."""
    assembled: Array = block([[
        from_delayed(b, shape=(grid.rows[i + 1] - grid.rows[i], grid.columns[j + 1] - grid.columns[j]), dtype=dtype)
        for j, b in enumerate(row)
    ] for i, row in enumerate(blocks)])
    return assembled


def _per_chunk(function: Any, pixels: Delayed | Array | list[list[Any]], grid: _Grid,
               *args: Any) -> list[list[Delayed]]:
    """function(pixels, *args, grid, i, j) as one delayed task per chunk:
    pixels the source every task reads from (a delayed _Source), each
    chunk's own (a list of lists, _sourced's), or the pieces of an array's
    blocks _next_pieces gives."""
    call = delayed(function, pure=True)
    if isinstance(pixels, list):
        return [[call(pixels[i][j], *args, grid, i, j) for j in range(grid.shape[1])] for i in range(grid.shape[0])]
    if isinstance(pixels, Delayed):
        return [[call(pixels, *args, grid, i, j) for j in range(grid.shape[1])] for i in range(grid.shape[0])]
    pieces = _next_pieces(pixels, grid)
    return [[call(pieces[i][j], *args, grid, i, j) for j in range(grid.shape[1])] for i in range(grid.shape[0])]


def _sourced(read: Delayed, grid: _Grid) -> list[list[Delayed]]:
    """Per chunk, its _Sourced pixels: the source and the halos of the
    chunks below and to the right, each chunk's halo one task."""
    rows, columns = grid.shape
    halo = delayed(_halo, pure=True)
    halos = [[halo(read, grid, i, j) for j in range(columns)] for i in range(rows)]
    make = delayed(_Sourced, pure=True)

    def at(i: int, j: int) -> Optional[Delayed]:
        return halos[i][j] if i < rows and j < columns else None

    return [[make(read, at(i + 1, j), at(i, j + 1), at(i + 1, j + 1)) for j in range(columns)] for i in range(rows)]


def _key_name(key: Any) -> Any:
    return key[0] if isinstance(key, tuple) else key


def _first(value: Any, *_: Any) -> Any:
    return value


def _fresh(array: Array, seed: str, after: Optional[Delayed] = None) -> Array:
    """array computed anew: its graph's tasks under keys of their own, so that
    what they make is released once this copy's readers are done; the data
    the graph holds as plain values (an opened Zarr array, a numpy array) is
    shared. (dask.graph_manipulation.clone renames those too, and its tasks
    then read the key's name instead of the data.) Given `after`, the tasks
    that read only such data wait for it: else the scheduler, finding them
    ready, reads the input ahead and holds it until the step's join."""
    graph = dict(array.__dask_graph__())

    def is_key(value: Any) -> bool:
        try:
            return value in graph
        except TypeError:  # unhashable: a value, not a key
            return False

    def is_data(value: Any) -> bool:
        # Neither a task, nor another key's alias, nor a list of them.
        return not (istask(value) or isinstance(value, list) or is_key(value))

    names = {_key_name(k): f"{_key_name(k)}-{tokenize(_key_name(k), seed)}" for k, v in graph.items() if not is_data(v)}

    def new_key(key: Any) -> Any:
        if isinstance(key, tuple) and key and isinstance(key[0], str) and key[0] in names:
            return (names[key[0]],) + key[1:]
        if isinstance(key, str) and key in names:
            return names[key]
        return key

    def rename(task: Any) -> Any:
        if istask(task):
            return (task[0],) + tuple(rename(a) for a in task[1:])
        if isinstance(task, list):
            return [rename(a) for a in task]
        if isinstance(task, dict):
            return {k: rename(v) for k, v in task.items()}
        return new_key(task) if is_key(task) else task

    def reads_data_only(task: Any) -> bool:
        if istask(task):
            return all(reads_data_only(a) for a in task[1:])
        if isinstance(task, list):
            return all(reads_data_only(a) for a in task)
        if isinstance(task, dict):
            return all(reads_data_only(a) for a in task.values())
        return not is_key(task) or is_data(graph[task])

    fresh = {}
    for key, value in graph.items():
        if is_data(value):
            fresh[key] = value
        elif after is not None and reads_data_only(value):
            fresh[new_key(key)] = (_first, rename(value), after.key)
        else:
            fresh[new_key(key)] = rename(value)
    name = names.get(array.name, array.name)
    copy: Array = Array(HighLevelGraph.from_collections(name, fresh, dependencies=() if after is None else (after,)),
                        name, array.chunks, meta=array._meta)
    return copy


def _at_least(sizes: Sequence[int], least: int) -> tuple[int, ...]:
    """Chunk sizes that add up to the same, each at least `least` (their sum
    is): every size below it merged with the next, a last one below it with
    the one before."""
    merged: list[int] = []
    pending = 0
    for size in sizes:
        pending += int(size)
        if pending >= least:
            merged.append(pending)
            pending = 0
    if pending:
        if merged:
            merged[-1] += pending
        else:
            merged.append(pending)
    return tuple(merged)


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


# The window of a chunk's regions reaches 3 gradient rows and columns into
# the chunks beside it: smaller chunks are merged for the analysis.
_LEAST_CHUNK = 3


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
    every chunking (chunks of fewer than 3 rows or columns are merged with
    their neighbours for the analysis, and the labels given back in the
    input's chunks). Each task holds at most a chunk with its halo, or a
    chunk's filled mask and its neighbours'; the joins see only the chunks'
    faces and one record per region piece.

    Examples
    --------
    >>> seg = edgeseg.dask.segment(dask.array.from_zarr("scan.zarr"))
    >>> labels, table = dask.compute(seg.labels, seg.regions)
    """
    _check(array, threshold, min_size)
    chunks = array.chunks
    merged = tuple(_at_least(axis, _LEAST_CHUNK) for axis in chunks)
    grid = _Grid(_starts(merged[0]), _starts(merged[1]), int(array.shape[0]), int(array.shape[1]))
    read = _reader(array)
    if read is not None:
        # Every chunk task reads its pixels from the source itself: nothing
        # is read before the task that needs it runs, nor held after it.
        sourced = _sourced(read, grid)

        def pixels(seed: str, after: Optional[Delayed] = None) -> Any:
            return sourced
    else:
        dense = array.rechunk(merged)

        def pixels(seed: str, after: Optional[Delayed] = None) -> Any:
            # Each step its own reading of the input (a copy of its graph):
            # else every chunk of it stays in memory until the last step
            # that reads it, past the joins that wait for all of them.
            return _fresh(dense, seed, after)

    histogram: Any = None
    if threshold is None:
        summaries = [s for row in _per_chunk(_chunk_summary, pixels("summary"), grid) for s in row]
        histogram = delayed(_histogram, pure=True)(summaries)
        chosen: Any = delayed(_threshold, pure=True)(histogram)
    else:
        chosen = delayed(float(np.float32(threshold)))
    faces = _per_chunk(_fill_faces, pixels("faces", chosen), grid, chosen)
    background = delayed(_background, pure=True)(faces)
    filled = _per_chunk(_filled, pixels("filled", background), grid, chosen, background)
    own: list[list[Any]]
    if read is not None:
        own = [[read] * grid.shape[1] for _ in range(grid.shape[0])]
    else:
        # The regions' reading of the image waits for every filled mask,
        # through tasks that give None where each mask is: the masks
        # themselves stay put.
        nothing = delayed(_first, pure=True)
        all_filled = nothing(None, [[nothing(None, f) for f in row] for row in filled])
        images = pixels("pieces", all_filled).to_delayed()
        own = [[(images[i, j],) for j in range(grid.shape[1])] for i in range(grid.shape[0])]
    call = delayed(_pieces, pure=True)
    pieces = [[call(_neighbours(filled, grid, i, j), own[i][j], grid, i, j) for j in range(grid.shape[1])]
              for i in range(grid.shape[0])]
    numbering = delayed(_number, pure=True)(pieces, int(min_size), grid, chosen, histogram)
    # The chunks read their renumbering tables from a task of their own, on
    # the numbering's worker: the numbering, with the region table, would
    # otherwise be copied to every worker that writes labels. (With more
    # than one reader, Dask's fusion of the labels' graph leaves it a task
    # of its own, shared with the other fields.)
    relabels = delayed(_relabels, pure=True)(numbering)
    relabel_of = delayed(_relabel_of, pure=True)
    final = delayed(_final, pure=True)
    labels = _assemble([[
        final(_neighbours(filled, grid, i, j), relabel_of(relabels, i, j), grid, i, j) for j in range(grid.shape[1])
    ] for i in range(grid.shape[0])], grid, np.uint32)
    if labels.chunks != chunks:
        labels = labels.rechunk(chunks)
    field = delayed(_field, pure=True)
    teller = _Teller()
    return ChunkedSegmentation(labels, chosen, _Told(field(numbering, "region_count"), teller),
                               _Told(field(numbering, "table"), teller), _Told(field(numbering, "warnings"), teller))
