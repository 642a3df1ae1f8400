# Dask, zarr and tifffile's zarr stores have no type annotations: calls into
# them are let through.
# mypy: allow-untyped-calls
"""Segment one image file too large for memory, chunk by chunk on Dask.

Command line::

    python3 -m edgeseg.large INPUT OUTDIR [--chunk N] [--scheduler ADDRESS]
                             [--labels zarr|tiff] [--threshold T] [--min-size N]

INPUT is a TIFF or BigTIFF file (tiled or in strips; its first image at full
resolution: a stack of pages is refused) or a
Zarr array (a directory; a Zarr group is read at its first multiscale level
or its array "0"). It is read in chunks of N x N pixels (4096 by default) and
segmented by :func:`edgeseg.dask.segment`, exactly as :func:`edgeseg.segment`
segments the whole image. OUTDIR, created when missing, receives:

``labels.zarr``
    the uint32 labels, a Zarr group in the OME-NGFF layout (``multiscales``
    with one level, array ``0`` in N x N chunks, axes ``y`` and ``x``, an
    ``image-label`` block) that napari and other NGFF viewers open; with
    ``--labels tiff``, ``labels.tif`` instead: a tiled BigTIFF (32-bit,
    deflate) written tile by tile.
``regions.csv``
    the region table, as :func:`edgeseg.write_region_table` writes it (the
    geometric columns: label, area, bounding box, centroid).
``input.png``, ``regions.png``, ``gradient.png``
    the three previews of the command (the ``_In``, ``_Reg`` and ``_Grad``
    pictures), of every s-th row and column, s the smallest stride that
    leaves at most 4096 pixels on the longer side: each kept pixel has the
    colour it has in the full-size preview.

The outputs are written in a hidden directory inside OUTDIR and moved to
their names only once all of them are done: all appear or none. An output
name that already exists in OUTDIR is never replaced: the run refuses to
start (and, should one appear meanwhile, puts nothing in place).

Without ``--scheduler`` the chunks are segmented on threads of this process;
``--scheduler synchronous`` runs them one by one (for debugging);
otherwise ADDRESS is a Dask distributed scheduler, whose workers must see
INPUT and OUTDIR under the same names. Dask's progress bar is drawn on
standard error when it is a terminal; otherwise one line per stage.
A run that fails prints one ``edgeseg.large: reason`` line and exits with
status 2.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import logging
import math
import os
import shutil
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from . import REGION_COLUMNS, REGION_SIZE_LIMIT, _edgeseg, write_region_table
from . import dask as chunked

# Debian's Dask declares types its modules do not export: it is used untyped.
dask: Any = importlib.import_module("dask")
da: Any = importlib.import_module("dask.array")

__all__ = ["PREVIEW_SIDE", "OUTPUT_NAMES", "main", "open_image", "preview_stride", "segment_file"]

#: The previews' longest side at most.
PREVIEW_SIDE = 4096

#: The names segment_file puts in OUTDIR, by labels format.
OUTPUT_NAMES = {
    "zarr": ("labels.zarr", "regions.csv", "input.png", "regions.png", "gradient.png"),
    "tiff": ("labels.tif", "regions.csv", "input.png", "regions.png", "gradient.png"),
}

_Report = Callable[[str], None]


class LargeError(Exception):
    """A run that cannot be done: the message is the reason line."""


# ------------------------------------------------------------------ reading


class _TiffPixels:
    """A TIFF file's first image (its full resolution) as an array-like Dask reads by slices: each
    read opens the file on its own, so that the reader pickles to workers
    (a tifffile zarr store holds an open file and does not)."""

    def __init__(self, path: str) -> None:
        import tifffile  # type: ignore[import]  # no type stubs
        import zarr  # type: ignore[import]

        self.path = path
        with tifffile.imread(path, aszarr=True, series=0, level=0) as store:
            array = zarr.open(store, mode="r")
            self.shape: tuple[int, ...] = tuple(int(n) for n in array.shape)
            self.dtype = np.dtype(array.dtype)
        self.ndim = len(self.shape)
        status = os.stat(path)
        self._token = (path, status.st_size, status.st_mtime_ns, self.shape, str(self.dtype))

    def __dask_tokenize__(self) -> Any:
        return self._token

    def __getitem__(self, index: Any) -> npt.NDArray[Any]:
        import tifffile
        import zarr

        with tifffile.imread(self.path, aszarr=True, series=0, level=0) as store:
            return np.asarray(zarr.open(store, mode="r")[index])


def open_image(path: str, chunk: int = 4096) -> Any:
    """A TIFF file's first image or a Zarr array, lazily, in chunk x chunk chunks.

    Parameters
    ----------
    path : str
        A TIFF or BigTIFF file, or a Zarr array or group directory.
    chunk : int, optional
        The side of the chunks.

    Returns
    -------
    dask.array.Array
        The 2-D integer image; nothing is read yet.

    Raises
    ------
    LargeError
        If path cannot be read as either, or holds no 2-D integer image.
    """
    try:
        if os.path.isdir(path):
            import zarr

            node = zarr.open(path, mode="r")
            if isinstance(node, zarr.hierarchy.Group):
                scales = node.attrs.get("multiscales")
                level = scales[0]["datasets"][0]["path"] if scales else "0"
                if level not in node:
                    raise LargeError(f"{path}: a Zarr group without an array {level!r}")
                node = node[level]
            # In the run's chunks: the chunk tasks then slice the Zarr
            # array themselves (a rechunked array is read by tasks of its own).
            array = da.from_zarr(node, chunks=(chunk, chunk))
        else:
            pixels = _TiffPixels(path)
            array = da.from_array(pixels, chunks=(chunk,) * pixels.ndim, asarray=True)
    except LargeError:
        raise
    except Exception as error:
        raise LargeError(f"{path}: cannot be read as a TIFF file or a Zarr array ({_reason(error)})") from None
    if array.ndim != 2:
        raise LargeError(f"{path}: holds an image of {array.ndim} dimensions, not 2")
    if array.dtype.kind not in "ui":
        raise LargeError(f"{path}: holds {array.dtype} samples, not integers")
    return array.rechunk((chunk, chunk))


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


# ----------------------------------------------------------------- previews


def preview_stride(height: int, width: int) -> int:
    """The smallest stride s such that every s-th row and column leave at
    most PREVIEW_SIDE pixels on the longer side."""
    return max(1, math.ceil(max(height, width) / PREVIEW_SIDE))


def _pairs(size: int, stride: int) -> npt.NDArray[np.int64]:
    """Every kept index and the next one (the last index repeated at the end)."""
    kept = np.arange(0, size, stride, dtype=np.int64)
    pairs: npt.NDArray[np.int64] = np.stack([kept, np.minimum(kept + 1, size - 1)], axis=1).ravel()
    return pairs


def _gradient_range(array: Any) -> Any:
    """Lazily, the gradient's smallest and largest value as segment()'s
    statistics give them: the same per-chunk summaries as the threshold's."""
    grid = chunked._Grid(chunked._starts(array.chunks[0]), chunked._starts(array.chunks[1]), int(array.shape[0]),
                         int(array.shape[1]))
    # From the array's source, these are the very tasks of the threshold's
    # summaries: computed once for both.
    read = chunked._reader(array)
    pixels = array if read is None else read
    summaries = [s for row in chunked._per_chunk(chunked._chunk_summary, pixels, grid) for s in row]

    def reduce(parts: list[Any]) -> tuple[float, float]:
        found = [p for p in parts if p is not None]
        return min(p[1] for p in found), max(p[2] for p in found)

    return dask.delayed(reduce, pure=True)(summaries)


def _paint(small_image: npt.NDArray[Any], small_labels: npt.NDArray[Any], pairs_image: npt.NDArray[Any],
           low: float, high: float, height: int, width: int,
           stride: int) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint8]]:
    """The three previews at the kept pixels, by the package's painters.

    The input and region pictures colour each pixel by its own value. A
    gradient sample reads a 2 x 2 block of pixels: pairs_image holds, for
    each kept row and column, that pixel and the next, so that the even
    samples of its gradient are those of the image at the kept pixels.
    """
    image = np.ascontiguousarray(small_image, dtype=np.uint16)
    shown_input, shown_regions, _ = _edgeseg.previews(image, np.ascontiguousarray(small_labels, np.uint32), low,
                                                      high)
    rows = int(np.count_nonzero(np.arange(0, height, stride) <= height - 2))
    columns = int(np.count_nonzero(np.arange(0, width, stride) <= width - 2))
    pairs = np.ascontiguousarray(pairs_image, dtype=np.uint16)
    # The painter wants at least 4 x 4 pixels: a single pair is repeated.
    pairs = np.pad(pairs, ((0, max(0, 4 - pairs.shape[0])), (0, max(0, 4 - pairs.shape[1]))), mode="edge")
    bands = []
    band = 1024  # gradient rows per painter call: bounded memory
    for start in range(0, rows, band):
        stop = min(rows, start + band)
        part = pairs[2 * start:2 * stop]
        if part.shape[0] < 4:
            part = np.pad(part, ((0, 4 - part.shape[0]), (0, 0)), mode="edge")
        _, _, gradient = _edgeseg.previews(part, np.zeros(part.shape, np.uint32), low, high)
        bands.append(gradient[0:2 * (stop - start):2, 0:2 * columns:2])
    return shown_input, shown_regions, np.concatenate(bands)


def _write_png(path: str, picture: npt.NDArray[np.uint8]) -> None:
    from PIL import Image  # type: ignore[import]  # Debian's Pillow has no type stubs

    with open(path, "xb") as out:
        Image.fromarray(picture, "RGB").save(out, format="PNG")


# ------------------------------------------------------------------ outputs


def _ngff_attributes(name: str) -> dict[str, Any]:
    return {
        "multiscales": [{
            "version": "0.4",
            "name": name,
            "axes": [{"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
            "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0]}]}],
        }],
        "image-label": {"version": "0.4"},
    }


def _labels_zarr(path: str, shape: tuple[int, int], chunk: int, source: str) -> Any:
    import zarr

    group = zarr.open_group(path, mode="w-")
    group.attrs.update(_ngff_attributes(os.path.basename(source)))
    return group.create_dataset("0", shape=shape, chunks=(chunk, chunk), dtype=np.uint32,
                                dimension_separator="/")


def _tiff_tiles(labels: Any, tile: int) -> Iterator[npt.NDArray[np.uint32]]:
    height, width = labels.shape
    for top in range(0, height, tile):
        for left in range(0, width, tile):
            part = np.asarray(labels[top:top + tile, left:left + tile], dtype=np.uint32)
            if part.shape != (tile, tile):
                part = np.pad(part, ((0, tile - part.shape[0]), (0, tile - part.shape[1])))
            yield part


def _write_labels_tiff(path: str, labels: Any, chunk: int) -> None:
    import tifffile

    # Tiles are multiples of 16 pixels; those of the chunks' size read each
    # stored chunk once.
    tile = max(16, chunk // 16 * 16)
    tifffile.imwrite(path, _tiff_tiles(labels, tile), shape=labels.shape, dtype=np.uint32, tile=(tile, tile),
                     bigtiff=True, compression="zlib", photometric="minisblack")


def _commit(staging: str, outdir: str, names: Sequence[str]) -> None:
    """Move every name from staging (a directory in outdir) to outdir, or
    none, never replacing what is there (base/file_io's PlaceNewEntries)."""
    try:
        _edgeseg._place_new_entries(outdir, os.path.basename(staging), list(names))
    except OSError as error:
        raise LargeError(f"{_reason(error)}; nothing was written") from None


def _make_outdir(outdir: str) -> list[str]:
    """Create outdir and its missing parents; the directories created, the
    deepest last."""
    missing = []
    here = os.path.abspath(outdir)
    while not os.path.isdir(here):
        if os.path.lexists(here):
            raise LargeError(f"{outdir}: cannot be created: {here} is not a directory")
        missing.append(here)
        here = os.path.dirname(here)
    created: list[str] = []
    try:
        for directory in reversed(missing):
            os.mkdir(directory)
            created.append(directory)
    except OSError as error:
        _remove_created(created)
        raise LargeError(f"{outdir}: cannot be created: {_reason(error)}") from None
    return created


def _remove_created(created: list[str]) -> None:
    for directory in reversed(created):
        with contextlib.suppress(OSError):
            os.rmdir(directory)


# ---------------------------------------------------------------------- run


@contextlib.contextmanager
def _scheduler(address: Optional[str]) -> Iterator[Any]:
    """The distributed client for address, None for the local schedulers."""
    if address is None or address in ("threads", "synchronous"):
        with dask.config.set(scheduler=address or "threads"):
            yield None
        return
    import distributed

    try:
        client = distributed.Client(address, timeout="30s")
    except Exception as error:
        raise LargeError(f"scheduler {address}: cannot be reached ({_reason(error)})") from None
    with client:
        yield client


def _compute(client: Any, work: list[Any], bar: bool) -> list[Any]:
    if client is not None:
        # The fields that issue the threshold's warnings are computed bare
        # and handed over here: Client.compute would issue them on a worker.
        futures = client.compute([chunked._bare(w) for w in work])
        if bar:
            import distributed

            distributed.progress(futures)
            sys.stderr.write("\n")
        return [chunked._handed_over(w, r) for w, r in zip(work, client.gather(futures))]
    if bar:
        diagnostics: Any = importlib.import_module("dask.diagnostics")
        with diagnostics.ProgressBar(out=sys.stderr):
            return list(dask.compute(*work))
    return list(dask.compute(*work))


def segment_file(source: str, outdir: str, *, chunk: int = 4096, scheduler: Optional[str] = None,
                 labels: str = "zarr", threshold: Optional[float] = None, min_size: int = REGION_SIZE_LIMIT,
                 report: Optional[_Report] = None, progress_bar: bool = False) -> tuple[int, float]:
    """Segment an image file in chunks and write OUTDIR's outputs, all or none.

    Parameters
    ----------
    source : str
        A TIFF or BigTIFF file or a Zarr array directory.
    outdir : str
        The output directory, created when missing.
    chunk : int, optional
        The chunks' side in pixels.
    scheduler : str, optional
        A Dask distributed scheduler's address, "threads" (the default) or
        "synchronous".
    labels : {"zarr", "tiff"}, optional
        The labels' format: labels.zarr or labels.tif.
    threshold : float, optional
        The edge threshold; None picks it from the gradient histogram.
    min_size : int, optional
        Regions of this many pixels or fewer are dropped.
    report : callable, optional
        Called with one line per stage; None says nothing.
    progress_bar : bool, optional
        Draw Dask's progress bar on standard error.

    Returns
    -------
    tuple of (int, float)
        The region count and the threshold.

    Raises
    ------
    LargeError
        If anything fails; then nothing is put in OUTDIR (and an OUTDIR this
        call created is removed).
    """
    say: _Report = report if report is not None else (lambda line: None)
    if labels not in OUTPUT_NAMES:
        raise LargeError(f"--labels must be zarr or tiff, not {labels!r}")
    if chunk < 1:
        raise LargeError(f"--chunk must be 1 or more, not {chunk}")
    names = OUTPUT_NAMES[labels]
    image = open_image(source, chunk)
    height, width = int(image.shape[0]), int(image.shape[1])
    if height < 4 or width < 4:
        raise LargeError(f"{source}: the image must be at least 4 x 4 pixels, not {height} x {width}")
    try:
        seg = chunked.segment(image, threshold=threshold, min_size=min_size)
    except (TypeError, ValueError) as error:
        raise LargeError(str(error)) from None
    created = _make_outdir(outdir)
    staging = ""
    try:
        taken = [name for name in names if os.path.lexists(os.path.join(outdir, name))]
        if taken:
            raise LargeError(f"{os.path.join(outdir, taken[0])}: exists; the run replaces no file "
                             "(remove it or choose another OUTDIR)")
        try:
            staging = tempfile.mkdtemp(prefix=".edgeseg-large-", dir=outdir)
        except OSError as error:
            raise LargeError(f"{outdir}: cannot write in it: {_reason(error)}") from None
        store_path = os.path.join(staging, "labels.zarr")
        store = _labels_zarr(store_path, (height, width), chunk, source)
        stride = preview_stride(height, width)
        work = [
            da.store(seg.labels, store, lock=False, compute=False),
            seg.regions, seg.region_count, seg.threshold, _gradient_range(image),
            image[::stride, ::stride], seg.labels[::stride, ::stride],
            image[_pairs(height, stride)][:, _pairs(width, stride)],
        ]
        say(f"segmenting {height} x {width} pixels in {image.numblocks[0] * image.numblocks[1]} chunks of "
            f"{chunk} x {chunk}")
        started = time.monotonic()
        with _scheduler(scheduler) as client:
            try:
                _, table, count, used, (low, high), small_image, small_labels, pairs = _compute(
                    client, work, progress_bar)
            except LargeError:
                raise
            except Exception as error:
                raise LargeError(f"{source}: {_reason(error)}") from None
        say(f"{count} regions, threshold {used:g}, in {time.monotonic() - started:.1f} s")
        try:
            if labels == "tiff":
                import zarr

                say("writing the labels as a tiled BigTIFF")
                _write_labels_tiff(os.path.join(staging, "labels.tif"), zarr.open_group(store_path, mode="r")["0"], chunk)
                shutil.rmtree(store_path)
            write_region_table(os.path.join(staging, "regions.csv"), {k: table[k] for k in REGION_COLUMNS})
            say(f"painting the previews (every {stride}{'st' if stride == 1 else 'th'} pixel)")
            for name, picture in zip(names[2:], _paint(small_image, small_labels, pairs, low, high, height, width,
                                                        stride)):
                _write_png(os.path.join(staging, name), picture)
        except OSError as error:
            raise LargeError(f"{outdir}: {_reason(error)}") from None
        _commit(staging, outdir, names)
        say(f"wrote {', '.join(os.path.join(outdir, name) for name in names)}")
        return int(count), float(used)
    except BaseException:
        if staging:
            shutil.rmtree(staging, ignore_errors=True)
        _remove_created(created)
        raise
    finally:
        if staging and os.path.isdir(staging):
            shutil.rmtree(staging, ignore_errors=True)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command: segment INPUT into OUTDIR.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments (sys.argv[1:] when None).

    Returns
    -------
    int
        0 when done; 2 when the run failed (one ``edgeseg.large: reason``
        line on standard error, nothing written).
    """
    parser = argparse.ArgumentParser(
        prog="python3 -m edgeseg.large",
        description="Segment one large TIFF/BigTIFF or Zarr image in chunks on Dask: OUTDIR gets labels.zarr (or "
        "labels.tif), regions.csv and the previews input.png, regions.png and gradient.png.")
    parser.add_argument("input", metavar="INPUT", help="a TIFF or BigTIFF file, or a Zarr array directory")
    parser.add_argument("outdir", metavar="OUTDIR", help="the output directory (created when missing)")
    parser.add_argument("--chunk", type=int, default=4096, metavar="N", help="chunks of N x N pixels (4096)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a Dask scheduler's address, or threads (the default) or synchronous")
    parser.add_argument("--labels", choices=("zarr", "tiff"), default="zarr", help="the labels' format (zarr)")
    parser.add_argument("--threshold", type=float, help="the edge threshold (picked from the histogram)")
    parser.add_argument("--min-size", type=int, default=REGION_SIZE_LIMIT, metavar="N",
                        help=f"drop regions of N pixels or fewer ({REGION_SIZE_LIMIT})")
    options = parser.parse_args(argv)
    # tifffile logs what it makes of a broken file; the reason line says it.
    logging.getLogger("tifffile").setLevel(logging.CRITICAL + 1)
    terminal = bool(getattr(sys.stderr, "isatty", lambda: False)())

    def say(line: str) -> None:
        print(f"edgeseg.large: {line}", file=sys.stderr, flush=True)

    try:
        segment_file(options.input, options.outdir, chunk=options.chunk, scheduler=options.scheduler,
                     labels=options.labels, threshold=options.threshold, min_size=options.min_size,
                     report=None if terminal else say, progress_bar=terminal)
    except LargeError as error:
        say(str(error))
        return 2
    except KeyboardInterrupt:
        say("interrupted; nothing was written")
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
