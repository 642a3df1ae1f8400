# Dask has no type annotations: calls into it are let through.
# mypy: allow-untyped-calls
"""Segment many image files: on threads of this process, or on a Dask cluster.

Each file is one task that runs :func:`edgeseg.run` on it. Its outputs are
named by the input's stem: ``OUTDIR/<stem>.txt`` holds the region labels
(``OUTDIR/<stem>.tif``, a 16- or 32-bit TIFF, with ``--labels tiff``) and
the three previews are that name followed by "_In.bmp", "_Reg.bmp" and
"_Grad.bmp", byte for byte as the command writes them. A file that fails is
reported and the batch goes on.

Command line::

    python3 -m edgeseg.batch -o OUTDIR [--labels text|tiff] [--table CSV] [--pages first|all]
                             [--scheduler ADDRESS [--wait-workers SECONDS]]
                             [--jobs N] [--summary CSV] [--report HTML]
                             FILE|FOLDER...

prints one line per file when the batch is done and exits with status 1 when
any file failed. A batch that cannot start prints one ``edgeseg.batch:
reason`` line and exits with status 2, before any file is written: two
inputs with the same stem, an output that would replace an input or an
existing image file, an output directory that cannot be created, a
scheduler that cannot be reached. A batch that stops early prints the lines
of the files whose run ended, then one ``edgeseg.batch: reason`` line:
``interrupted`` on Ctrl-C (status 130; the runs in flight stop without
putting their files in place, so each of those files keeps its earlier
set), or the loss of the scheduler (status 2; the files not listed may or
may not have been done).

With ``--pages all`` every page of each file is segmented on its own
(:func:`edgeseg.segment_stack`), as Dask tasks of a few pages each: on the
threads of the file's task, or with a scheduler over every worker of the
cluster, each task reading its own pages where it runs (the workers must see
the input); the labels are assembled by the file's task, written once, as an ImageJ stack
``OUTDIR/<stem>.tif`` (``--labels tiff``), no previews are written and the
region table has a ``page`` column after ``file``.

Without ``--scheduler`` the files are segmented on threads of this process,
one per core, each task with one analysis thread (a single file gets every
core): the analysis releases the GIL, so nothing is pickled and no process
is started. With a scheduler, every worker needs this package importable
(the same build or install as the client's) and must see the input paths and
the output directory under the same names as the client, for example on a
shared file system.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import contextlib
import csv
import logging
import os
import signal
import stat
import sys
import threading
import time
import typing
import uuid
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, Union

if TYPE_CHECKING:
    import distributed

    import edgeseg

    from . import _edgeseg

_Path = Union[str, "os.PathLike[str]"]
#: A batch's table: one list per column, one entry per file.
Table = dict[str, list[Any]]
#: What a task says of its file (None: stopped before its end).
_Row = dict[str, Any]
#: One task's arguments: input, labels output, labels format, region table
#: wanted, report entry wanted, threshold, min_size, every page wanted.
_Job = tuple[str, str, str, bool, bool, "float | None", int, bool]

from edgeseg import _edgeseg

COLUMNS = ("path", "status", "message", "threshold", "region_count", "seconds", "warnings")

#: The suffix of the region labels for each ``labels`` format.
LABEL_SUFFIXES = {"text": ".txt", "tiff": ".tif"}
#: What the output name is followed by in the previews' names, as the command names them.
PREVIEW_SUFFIXES = _edgeseg.PREVIEW_SUFFIXES

# The command's netpbm formats, one kind for image_kind.
_NETPBM = ("PGM", "PPM", "PBM", "PAM")


def image_kind(path: _Path) -> str | None:
    """The kind of image file at path, by its first bytes.

    The signatures are the command's own: a file the command would read as
    a text image (such as one that starts with "BM" but not with a BMP
    header) is no image here. Only a regular file is read; a missing or
    unreadable file is no image.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    str or None
        "TIFF", "PNG", "PGM/PPM", "JPEG", "BMP", "GIF", "WebP" or "NPY"; None
        for anything else, no file or no regular file.

    Raises
    ------
    TypeError
        If path is not a path.

    Examples
    --------
    >>> edgeseg.write_labels("cells.tif", seg.labels)
    >>> image_kind("cells.tif"), image_kind("examples/cells.txt")
    ('TIFF', None)
    """
    # Only a regular file is opened: opening a FIFO planted at an output name
    # would wait for a writer forever.
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        with open(path, "rb") as file:
            head = file.read(_edgeseg._SIGNATURE_BYTES)
    except OSError:
        return None
    # The command's own detection: what it would read as text is no image here.
    kind = _edgeseg._detect_format(head)
    return "PGM/PPM" if kind in _NETPBM else kind


def folder_images(folder: _Path) -> tuple[list[str], int]:
    """The image files of a folder, sorted by name, and the number of other files skipped.

    An image file is a regular file whose first bytes are one of the
    signatures :func:`image_kind` knows: the formats the command reads, and
    those it refuses with a conversion hint (a JPEG in the folder is listed,
    and fails with that hint). Text images carry no signature, so a folder
    gives none: name them one by one. Subfolders are not entered.

    Parameters
    ----------
    folder : str or os.PathLike
        The folder.

    Returns
    -------
    (list of str, int)
        The paths of the image files (the folder joined with each name, in
        the order of their names as strings), and how many regular files
        were skipped.

    Raises
    ------
    OSError
        If the folder cannot be listed.

    Examples
    --------
    >>> folder_images("plate1")
    (['plate1/a01.tif', 'plate1/a02.tif'], 1)
    """
    folder = os.fspath(folder)
    images: list[str] = []
    skipped = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if image_kind(path) is not None:
            images.append(path)
        elif os.path.isfile(path):
            skipped += 1
    return images, skipped


def _cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:
        return os.cpu_count() or 1


class _InputFiles:
    """The inputs by their resolved path and by their file (device and
    inode), so that each output name is checked against all of them at
    once: a rerun into the same folder checks every earlier output."""

    def __init__(self, inputs: Sequence[str]) -> None:
        self.by_path: dict[str, str] = {}
        self.by_file: dict[tuple[int, int], str] = {}
        for path in inputs:
            self.by_path.setdefault(os.path.realpath(path), path)
            identity = self._identity(path)
            if identity is not None:
                self.by_file.setdefault(identity, path)

    @staticmethod
    def _identity(path: str) -> tuple[int, int] | None:
        try:
            st = os.stat(path)
        except OSError:
            return None
        return st.st_dev, st.st_ino

    def same_as(self, name: str) -> str | None:
        """The input that name is, or None."""
        found = self.by_path.get(os.path.realpath(name))
        identity = self._identity(name)
        if found is None and identity is not None:
            found = self.by_file.get(identity)
        return found


def output_names(paths: Sequence[_Path], out_dir: _Path, labels: str = "text",
                 table: _Path | None = None, others: Sequence[_Path] = ()) -> list[str]:
    """The labels output of each input: ``out_dir/<stem>`` plus the format's suffix.

    Checks the whole batch before any work: every file named once per stem,
    no output (labels, previews or ``table``) that is an input, and no
    existing file that is an image under a labels or table name, nor an
    image other than a BMP preview under a preview name.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The input files.
    out_dir : str or os.PathLike
        The output directory.
    labels : {"text", "tiff"}
        The format of the region labels.
    table : str or os.PathLike, optional
        The region table the batch writes.
    others : sequence of str or os.PathLike
        The batch's other outputs (its summary, its report), checked as
        the table is.

    Returns
    -------
    list of str

    Raises
    ------
    ValueError
        If the batch would lose a file or write one output twice; the
        message names every case.

    Examples
    --------
    >>> output_names(["images/a.tif", "images/b.png"], "out")
    ['out/a.txt', 'out/b.txt']
    >>> output_names(["x/a.tif", "y/a.png"], "out")
    Traceback (most recent call last):
    ValueError: 'x/a.tif' and 'y/a.png' have the same stem and would write the same outputs
    """
    if labels not in LABEL_SUFFIXES:
        raise ValueError(f"labels must be one of {', '.join(LABEL_SUFFIXES)}, not {labels!r}")
    out_dir = os.fspath(out_dir)
    inputs = [os.fspath(path) for path in paths]
    extra = [os.fspath(table)] if table is not None else []
    extra += [os.fspath(other) for other in others]
    for path in [out_dir, *inputs, *extra]:
        if "\0" in path:
            raise ValueError(f"{path!r} holds a NUL byte")
    problems: list[str] = []
    seen: dict[str, str] = {}
    names: list[str] = []
    for path in inputs:
        stem = os.path.splitext(os.path.basename(path))[0]
        if not stem:
            raise ValueError(f"{path!r} names no file")
        if stem in seen:
            problems.append(f"{seen[stem]!r} and {path!r} have the same stem and would write the same outputs")
        else:
            seen[stem] = path
        names.append(os.path.join(out_dir, stem + LABEL_SUFFIXES[labels]))
    # What each output name may already hold: labels and the table never
    # replace an image file; the previews replace only earlier previews.
    writes: list[tuple[str, str | None]] = [(name, None) for name in names]
    writes += [(name + suffix, "BMP") for name in names for suffix in PREVIEW_SUFFIXES]
    writes += [(name, None) for name in extra]
    known = _InputFiles(inputs)
    for name, allowed in writes:
        if not os.path.lexists(name):
            continue
        clash = known.same_as(name)
        if clash is not None:
            problems.append(f"the output {name!r} would replace the input {clash!r}")
            continue
        kind = image_kind(name)
        if kind is not None and kind != allowed:
            problems.append(f"the output {name!r} would replace a {kind} image")
    if problems:
        raise ValueError("; ".join(dict.fromkeys(problems)))
    return names


def _threads_by_host(client: distributed.Client) -> dict[str, int]:
    """Analysis threads for each task, by worker host: the host's cores
    shared among the task threads of every worker on it (so that a worker
    process per core runs one analysis thread per task)."""
    from distributed.comm.addressing import get_address_host

    try:
        workers = client.scheduler_info()["workers"]
        cpus = client.run(_cpus)
    except Exception:  # workers lost meanwhile: each task falls back to its own worker's view
        return {}
    task_threads: dict[str, int] = {}
    host_cpus: dict[str, int] = {}
    for address, worker in workers.items():
        host = get_address_host(address)
        task_threads[host] = task_threads.get(host, 0) + worker.get("nthreads", 1)
        host_cpus[host] = max(host_cpus.get(host, 1), cpus.get(address, 1))
    return {host: max(1, host_cpus[host] // max(1, task_threads[host])) for host in task_threads}


def _worker_threads(by_host: dict[str, int]) -> int:
    """Analysis threads for a task on a Dask worker: the share of its host's
    cores, or the cores its own task threads leave each task."""
    import distributed
    from distributed.comm.addressing import get_address_host

    worker = distributed.get_worker()
    host = get_address_host(worker.address)
    if host in by_host:
        return by_host[host]
    nthreads = getattr(getattr(worker, "state", worker), "nthreads", 1)
    return max(1, _cpus() // max(1, nthreads))


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped a batch of :func:`segment_files` on threads.

    The runs in flight stopped without putting their files in place (each of
    those files keeps its earlier set).

    Attributes
    ----------
    table : dict of list
        The files whose run had ended, as :func:`segment_files` returns them.
    """

    table: Table

    def __init__(self, table: Any) -> None:
        super().__init__("interrupted")
        self.table = table


class SchedulerLost(RuntimeError):
    """The connection to the Dask scheduler was lost during a batch of :func:`segment_files`.

    Attributes
    ----------
    table : dict of list
        The files whose run was known to have ended, as :func:`segment_files`
        returns them; the others may or may not have been done.
    """

    table: Table

    def __init__(self, message: str, table: Any) -> None:
        super().__init__(message)
        self.table = table


def _segment_file(path: str, output: str, labels: str, regions: bool, report: bool, threshold: float | None,
                  min_size: int, every_page: bool, threads: int | dict[str, int],
                  cancel: _edgeseg.CancelToken | None = None) -> _Row | None:
    """One task: run the command on one file and say how it went, or None
    when cancel (a CancelToken) stopped it. threshold and min_size are
    run()'s. threads is the analysis threads, or for a Dask task the threads
    by worker host. every_page: the file's pages segmented as a stack
    (_segment_stack_file)."""
    import edgeseg

    start = time.perf_counter()
    if every_page and isinstance(threads, dict):
        return _segment_stack_on_cluster(path, output, regions, threshold, min_size, threads)
    if isinstance(threads, dict):
        threads = _worker_threads(threads)
    if every_page:
        return _segment_stack_file(path, output, regions, threshold, min_size, threads, cancel)
    failed: _Row = {"status": "failed", "threshold": None, "region_count": None, "regions": None}
    try:
        outcome, label_array = edgeseg._run(path, output, threads, labels=regions or labels == "tiff",
                                            label_text=labels == "text", cancel=cancel, threshold=threshold,
                                            min_size=min_size)
        # A run that put its files in place completes its file: the label
        # TIFF is not stopped.
        table = None
        if label_array is not None:  # asked for by a label TIFF or a region table
            if labels == "tiff":
                edgeseg.write_labels(output, label_array)
            if regions:
                table = edgeseg._edgeseg.region_table(label_array, outcome.region_count)
    except edgeseg.RunError as error:
        if cancel is not None and cancel.requested:
            return None
        return {**failed, "message": str(error), "warnings": list(error.warnings),
                "seconds": time.perf_counter() - start}
    except (OSError, ValueError, MemoryError) as error:
        return {**failed, "message": f"{type(error).__name__}: {error}", "warnings": [],
                "seconds": time.perf_counter() - start}
    entry = _report_entry(path, threads, threshold, min_size) if report else None
    return {"status": "done", "message": "", "threshold": outcome.threshold, "region_count": outcome.region_count,
            "seconds": time.perf_counter() - start, "warnings": list(outcome.warnings), "regions": table,
            "report": entry}


#: The most pages of one Dask task of a stack: a group small enough that the
#: threads share a stack's pages evenly.
_PAGES_PER_TASK = 8


def _segment_stack_file(path: str, output: str, regions: bool, threshold: float | None, min_size: int,
                        threads: int, cancel: _edgeseg.CancelToken | None) -> _Row | None:
    """Every page of one file (edgeseg.read_stack), segmented as Dask tasks
    of a few pages each on `threads` threads of the threaded scheduler, each
    page with one analysis thread; the label stack written as a TIFF at
    output with the input's calibration; None when cancel stopped it."""
    import numpy as np
    from dask.base import compute
    from dask.delayed import delayed

    import edgeseg

    start = time.perf_counter()
    try:
        stack, told, pixel_size = edgeseg._edgeseg.read_stack(edgeseg._path_bytes(path), threads)
        count = stack.shape[0]
        labels = np.empty(stack.shape, dtype=np.uint32)
        per_task = max(1, min(_PAGES_PER_TASK, -(-count // max(threads, 1))))

        def pages(first: int) -> tuple[edgeseg.StackSegmentation, list[str]] | None:
            if cancel is not None and cancel.requested:
                return None
            last = min(first + per_task, count)
            return edgeseg._segment_pages(stack[first:last], labels[first:last], 1, threshold, min_size, first)

        tasks = [delayed(pages, pure=False)(first) for first in range(0, count, per_task)]
        parts = compute(*tasks, scheduler="threads", num_workers=max(threads, 1))
        if any(part is None for part in parts):
            return None
        edgeseg._write_labels(output, labels, pixel_size)  # calibrated as the input
    except (OSError, ValueError, MemoryError) as error:
        return _stack_failed(error, start)
    results = [part[0] for part in parts if part is not None]
    for part in parts:
        if part is not None:
            told += part[1]
    return _stack_row(count, results, told, regions, start)


def _stack_failed(error: Exception, start: float) -> _Row:
    return {"status": "failed", "message": f"{type(error).__name__}: {error}", "threshold": None,
            "region_count": None, "regions": None, "warnings": [], "seconds": time.perf_counter() - start}


def _stack_row(count: int, results: list[edgeseg.StackSegmentation], told: list[str], regions: bool,
               start: float) -> _Row:
    """A done stack's row from its groups of pages' results, in page order."""
    import numpy as np

    table = None
    if regions:
        table = {name: np.concatenate([result.regions[name] for result in results]) for name in results[0].regions}
    thresholds = [value for result in results for value in result.thresholds]
    return {"status": "done", "message": f"{count} pages" if count != 1 else "1 page",
            "threshold": thresholds[0] if len(set(thresholds)) == 1 else None,
            "region_count": sum(sum(result.region_counts) for result in results),
            "seconds": time.perf_counter() - start, "warnings": list(told), "regions": table, "report": None}


def _stack_part(path: str, first: int, last: int, threshold: float | None, min_size: int,
                by_host: dict[str, int]) -> tuple[edgeseg.StackSegmentation, list[tuple[int, str]], list[str]]:
    """One task of a stack on a cluster: its pages from first to one before
    last, read and segmented on this worker; their reading's warnings with
    their pages, and their analysis' warnings."""
    import numpy as np

    import edgeseg

    threads = _worker_threads(by_host)
    pages, read_told, _, _ = edgeseg._edgeseg._read_stack_pages(edgeseg._path_bytes(path), first, last, threads)
    labels = np.empty(pages.shape, dtype=np.uint32)
    result, told = edgeseg._segment_pages(pages, labels, threads, threshold, min_size, first)
    return result, read_told, told


def _segment_stack_on_cluster(path: str, output: str, regions: bool, threshold: float | None, min_size: int,
                              by_host: dict[str, int]) -> _Row:
    """Every page of one file as tasks of a few pages each over the whole
    cluster, each reading its own pages on its worker, so that one large
    stack keeps every worker busy; the label stack assembled here and
    written once. This task leaves its worker's thread to them meanwhile."""
    import distributed
    import numpy as np

    import edgeseg

    start = time.perf_counter()
    try:
        name = edgeseg._path_bytes(path)
        _, _, pixel_size, count = edgeseg._edgeseg._read_stack_pages(name, 0, 0, 1)
        with distributed.worker_client() as client:
            slots = max(1, sum(client.nthreads().values()))
            per_task = max(1, min(_PAGES_PER_TASK, -(-count // slots)))
            futures = [client.submit(_stack_part, path, first, min(first + per_task, count), threshold, min_size,
                                     by_host, pure=False, key=f"edgeseg-pages-{first}-{uuid.uuid4().hex}")
                       for first in range(0, count, per_task)]
            parts = client.gather(futures)
        labels = np.concatenate([part[0].labels for part in parts])
        edgeseg._write_labels(output, labels, pixel_size)  # calibrated as the input
    except (OSError, ValueError, MemoryError) as error:
        return _stack_failed(error, start)
    # Each reading warning once, at its first page, as one reader of the
    # whole stack gives them; then the analysis' warnings in page order.
    told: list[str] = []
    seen: set[str] = set()
    for _, read_told, _ in parts:
        for page, line in read_told:
            if line not in seen:
                seen.add(line)
                told.append(line if page == 0 else f"page {page + 1}: {line}")
    for part in parts:
        told += part[2]
    return _stack_row(count, [part[0] for part in parts], told, regions, start)


def _report_entry(path: str, threads: int, threshold: float | None, min_size: int) -> dict[str, str] | None:
    """A done file's part of the QC report: its overlay and histogram, from
    the file analysed once more with the run's settings (the run keeps
    neither its image nor its histogram); None when the file changed
    meanwhile and reads no more."""
    import edgeseg

    from . import _report

    try:
        # The run has reported the reading's and the threshold's warnings
        # already: the private calls return them rather than warn again.
        image = edgeseg._edgeseg.read_image(edgeseg._path_bytes(path))[0]
        labels, used, _, stats, _ = edgeseg._edgeseg.segment(image, threads, threshold, min_size)
    except (OSError, ValueError, TypeError, MemoryError):
        return None
    return _report.file_entry(image, labels, stats["histogram"], used)


class _Progress:
    """The progress of a batch on standard output (which the command line
    points at standard error): on a terminal one counter line redrawn in
    place, elsewhere (a log file, a pipe) one line per file as it ends, so
    that a log holds no carriage returns."""

    def __init__(self, shown: bool, total: int) -> None:
        self.shown = shown
        self.total = total
        self.done = 0
        isatty = getattr(sys.stdout, "isatty", None)
        self.terminal = bool(isatty is not None and isatty())

    def ended(self, path: str, row: _Row | None) -> None:
        self.done += 1
        if not self.shown:
            return
        if self.terminal:
            print(f"\r{self.done} of {self.total} files", end="", flush=True)
            return
        status = "?" if row is None else row["status"]
        if row is not None and status == "done":
            status = f"done, {row['region_count']} regions"
        print(f"{self.done} of {self.total} files: {path}: {status}", flush=True)

    def stopped(self) -> None:
        """Ends the counter line of a batch that stops early."""
        if self.shown and self.terminal:
            print(flush=True)

    def finished(self) -> None:
        if self.shown and self.terminal and self.total:
            print(f"\rCompleted {self.total} of {self.total} files", flush=True)


def _run_locally(jobs: list[_Job], progress: bool, parallel: int | None = None) -> list[_Row | None]:
    """Runs the jobs on threads of this process, parallel files at a time
    (None: one per core); their rows, in order. On Ctrl-C, stops the runs in
    flight, waits for them and raises BatchInterrupted with the rows (None
    for the files not ended)."""
    import edgeseg

    shown = _Progress(progress, len(jobs))
    workers = max(1, min(parallel or _cpus(), len(jobs)))
    threads = max(1, _cpus() // workers)
    rows: list[_Row | None] = [None] * len(jobs)
    cancel = edgeseg._edgeseg.CancelToken()
    futures: dict[concurrent.futures.Future[_Row | None], int] = {}
    stop = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="edgeseg-batch") as pool:
        try:
            with _ctrl_c_sets(stop):
                for i, job in enumerate(jobs):
                    futures[pool.submit(_segment_file, *job, threads, cancel=cancel)] = i
                pending = set(futures)
                while pending and not stop.is_set():
                    ended, pending = concurrent.futures.wait(pending, timeout=0.05,
                                                             return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in sorted(ended, key=futures.__getitem__):
                        rows[futures[future]] = future.result()
                        shown.ended(jobs[futures[future]][0], rows[futures[future]])
        except KeyboardInterrupt:  # raised by a SIGINT handler of the caller's
            stop.set()
        if stop.is_set():
            cancel.request()
            pool.shutdown(wait=False, cancel_futures=True)
            # A future cancelled before it ran never counts as done for
            # concurrent.futures.wait: only the others are waited for.
            _wait_for([future for future in futures if not future.cancelled()])
            for future, i in futures.items():
                if not future.cancelled() and future.exception() is None:
                    rows[i] = future.result()
            shown.stopped()
            raise BatchInterrupted(rows)
    shown.finished()
    return rows


@contextlib.contextmanager
def _ctrl_c_sets(event: threading.Event) -> Iterator[None]:
    """Makes SIGINT set event instead of raising KeyboardInterrupt, while the
    default handler is installed and this is the main thread: an exception
    raised inside concurrent.futures, holding the futures' locks, could
    leave a task unable to store its result. Elsewhere leaves SIGINT as it
    is (a thread but the main one never sees it)."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield
        return
    signal.signal(signal.SIGINT, lambda number, frame: event.set())
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _wait_for(futures: list[concurrent.futures.Future[_Row | None]]) -> None:
    """Waits for every future, through further Ctrl-C: the batch is stopping
    already, and its runs stop at their next check."""
    while True:
        try:
            concurrent.futures.wait(futures)
            return
        except KeyboardInterrupt:
            continue


class WorkersUnfit(RuntimeError):
    """The cluster of a batch cannot run it: no worker joined in time, or
    some cannot import this package. Raised before any task is submitted."""


def check_workers(client: distributed.Client, wait: float = 60.0) -> None:
    """Waits up to wait seconds for a first worker, then checks that every
    worker imports this package.

    A scheduler without workers would otherwise hold the batch's tasks
    forever, and a worker without the package would fail each task with the
    same import error.

    Parameters
    ----------
    client : distributed.Client
        The cluster.
    wait : float, default 60
        Seconds to wait for a worker.

    Raises
    ------
    WorkersUnfit
        With a one-line reason naming the workers at fault.

    Examples
    --------
    >>> check_workers(client, wait=5)
    """
    address = client.scheduler.address if client.scheduler is not None else "?"
    try:
        client.wait_for_workers(1, timeout=wait)
    except (TimeoutError, asyncio.TimeoutError):
        raise WorkersUnfit(f"no worker joined the scheduler at {address} within {wait:g} seconds "
                           "(see --wait-workers)") from None

    # Defined here so that it is sent by value: a worker without the package
    # could not unpickle a function of this module by its name.
    def import_check() -> str | None:
        try:
            import edgeseg._edgeseg  # noqa: F401
        except Exception as error:  # ImportError, or a build for another Python
            return f"{type(error).__name__}: {error}"
        return None

    results = client.run(import_check, on_error="return")
    unfit = {worker: str(result) if isinstance(result, BaseException) else result
             for worker, result in sorted(results.items()) if result is not None}
    if unfit:
        reasons = sorted(set(unfit.values()))
        raise WorkersUnfit(f"{len(unfit)} of {len(results)} workers cannot import edgeseg ({'; '.join(reasons)}): "
                           f"{', '.join(unfit)}; install the package where they run, or start them with its "
                           "PYTHONPATH")


def _run_on_cluster(jobs: list[_Job], client: distributed.Client, progress: bool) -> list[_Row | None]:
    """Runs the jobs as Dask tasks; their rows, in order. Each result is
    fetched as its task ends, so that the files done are known when the
    scheduler is lost, which raises SchedulerLost with the rows (None for
    the files not known to have ended)."""
    import distributed

    shown = _Progress(progress, len(jobs))
    batch = "edgeseg-run-" + uuid.uuid4().hex
    threads = _threads_by_host(client)
    futures = [client.submit(_segment_file, *job, threads, key=(batch, os.path.basename(job[0])), pure=False)
               for job in jobs]
    index = {future.key: i for i, future in enumerate(futures)}
    rows: list[_Row | None] = [None] * len(jobs)
    done = 0
    for future, result in distributed.as_completed(futures, with_results=True, raise_errors=False):
        if future.cancelled():
            # Only the loss of the scheduler cancels the batch's tasks; the
            # others are cancelled with it.
            address = client.scheduler.address if client.scheduler is not None else "?"
            shown.stopped()
            raise SchedulerLost(f"lost the scheduler at {address}: {done} of {len(jobs)} files known done",
                                rows)
        if future.status == "error":  # the task itself never raises: its worker was lost
            error = result[1]  # (type, exception, traceback)
            result = {"status": "failed", "message": f"{type(error).__name__}: {error}", "threshold": None,
                      "region_count": None, "seconds": None, "warnings": [], "regions": None}
        rows[index[future.key]] = result
        done += 1
        shown.ended(jobs[index[future.key]][0], result)
    shown.finished()
    del futures
    return rows


def segment_files(paths: Sequence[_Path], out_dir: _Path, client: distributed.Client | None = None,
                  progress: bool = True, labels: str = "text", table: _Path | None = None, *,
                  threshold: float | None = None, min_size: int = _edgeseg.REGION_SIZE_LIMIT,
                  jobs: int | None = None, wait_workers: float = 60.0, summary: _Path | None = None,
                  report: _Path | None = None, pages: str = "first") -> Table:
    """Run :func:`edgeseg.run` on every file, one task per file.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The image files (TIFF, PNG, PGM or text). Their stems must differ.
    out_dir : str or os.PathLike
        Where the outputs go (created when missing): ``out_dir/<stem>.txt``
        (or ``.tif``) and the three previews beside it.
    client : distributed.Client, optional
        The Dask cluster to run on, each task in a worker process. When None,
        the files are segmented on threads of this process, one per core.
    progress : bool, default True
        Show the progress on standard output: on a terminal one counter
        line redrawn in place, elsewhere one line per file as it ends
        ("3 of 120 files: PATH: done, 22 regions"), with no carriage return.
    labels : {"text", "tiff"}, default "text"
        The region labels as the command's text, or as a TIFF that image
        viewers open (16 bits when every label fits, else 32).
    table : str or os.PathLike, optional
        Also write every region of every file done as CSV: ``file`` (the
        input's path), then the columns of :func:`edgeseg.write_region_table`.
    threshold : float, optional
        The edge threshold of every file, as :func:`edgeseg.run` takes it;
        None: each file's own from its histogram.
    min_size : int, default 10
        The largest region dropped, as :func:`edgeseg.run` takes it.
    jobs : int, optional
        Without a client, the files segmented at once (default: one per
        core); the cores are shared among them.
    wait_workers : float, default 60
        With a client, the seconds to wait for a first worker.
    summary : str or os.PathLike, optional
        Also write the returned table as CSV (see :func:`write_summary`).
    report : str or os.PathLike, optional
        Also write the QC report, one HTML page: per file its overlay
        (:func:`edgeseg.overlay`) as a thumbnail, its gradient histogram
        with the threshold, its region count, its warnings and a link to its
        labels; files with warnings or failures first. Each file done is
        analysed once more for it.
    pages : {"first", "all"}, default "first"
        "first": the command's run on each file (a stack's first page, with
        its warning). "all": every page of each file (:func:`edgeseg.read_stack`),
        segmented as :func:`edgeseg.segment_stack` does, as Dask tasks of a
        few pages each on the threads of the file's task (with a client, over
        every worker of the cluster, each reading its own pages); the labels go to
        ``out_dir/<stem>.tif`` as an ImageJ stack (labels must be "tiff"), no
        previews are written, and the region table gets a ``page`` column
        (from 0) after ``file``. The file's ``threshold`` is that of every
        page when they share one (else None), its ``region_count`` the sum
        over its pages, its ``message`` the page count.

    Returns
    -------
    dict of list
        One entry per input, in the order given: ``path``; ``status``
        ("done" or "failed"); ``message`` (the command's message and reason,
        or why the task was lost, such as a worker that died; "" when done);
        ``threshold`` and ``region_count`` (None when failed); ``seconds``
        (the run's time; None when the task was lost); ``warnings`` (the
        command's warnings about the input). ``pandas.DataFrame(table)``
        shows it as a table.

    Raises
    ------
    ValueError
        If the batch would lose or replace a file (see :func:`output_names`),
        or threshold or min_size is out of its range; raised before any work.
    TypeError
        If threshold is not a number or min_size not an integer.
    OSError
        If the output directory cannot be created.
    BatchInterrupted
        On Ctrl-C during a batch on threads (a KeyboardInterrupt), within a
        second: the runs in flight stop without putting their files in
        place, the files not started are not, and the files done stay done;
        its ``table`` lists the files whose run ended. No region table is
        written.
    SchedulerLost
        When the connection to the scheduler is lost; its ``table`` lists
        the files known to have ended. No region table is written.
    WorkersUnfit
        When no worker joins within wait_workers seconds, or a worker cannot
        import this package (:func:`check_workers`); raised before any task.

    Notes
    -----
    A failed file never stops the batch. On a cluster, a task whose worker
    dies is rescheduled by Dask on another worker, up to the scheduler's
    ``distributed.scheduler.allowed-failures`` times, and then reported as
    failed. Each task's key is ("edgeseg-run-<batch id>", file name), so the
    dashboard shows which file a task holds.

    Examples
    --------
    >>> table = segment_files(["examples/cells.txt"], "out", progress=False)
    >>> table["status"], table["region_count"]
    (['done'], [22])
    >>> import distributed
    >>> with distributed.Client("tcp://scheduler:8786") as client:
    ...     table = segment_files(paths, "out", client=client, labels="tiff")
    """
    import edgeseg

    given = edgeseg._threshold(threshold)
    size = edgeseg._min_size(min_size)
    inputs = [os.path.abspath(os.fspath(p)) for p in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    if jobs is not None and jobs < 1:
        raise ValueError(f"jobs must be 1 or more, not {jobs}")
    _check_pages(pages, labels, report)
    outputs = output_names(inputs, out_dir, labels, table, others=[p for p in (summary, report) if p is not None])
    os.makedirs(out_dir, exist_ok=True)
    if client is not None:
        check_workers(client, wait_workers)

    tasks: list[_Job] = [(path, output, labels, table is not None, report is not None, given, size, pages == "all")
                         for path, output in zip(inputs, outputs)]
    try:
        rows = _run_on_cluster(tasks, client, progress) if client is not None else _run_locally(tasks, progress, jobs)
    except (BatchInterrupted, SchedulerLost) as stop:
        # The runners raise with their rows; the caller gets the summary.
        stop.table = _summary(inputs, typing.cast("list[_Row | None]", stop.table))
        raise
    if table is not None:
        _write_batch_regions(table, inputs, rows)
    done = _summary(inputs, rows)
    if summary is not None:
        write_summary(summary, done)
    if report is not None:
        _write_report(report, done, rows, outputs)
    return done


def _check_pages(pages: str, labels: str, report: _Path | None) -> None:
    """Raises ValueError for a pages setting the batch cannot honour."""
    if pages not in ("first", "all"):
        raise ValueError(f"pages must be 'first' or 'all', not {pages!r}")
    if pages == "all" and labels != "tiff":
        raise ValueError("every page's labels are written as a TIFF stack: --pages all needs --labels tiff")
    if pages == "all" and report is not None:
        raise ValueError("the QC report shows one image per file: --pages all takes no --report")


def write_summary(path: _Path, table: Table) -> None:
    """Writes a batch's table as CSV, one row per file (a file without
    regions too), put in place whole or not at all.

    Parameters
    ----------
    path : str or os.PathLike
        The CSV file.
    table : dict of list
        What :func:`segment_files` returned.

    Raises
    ------
    OSError
        If the file cannot be written; any earlier file at path is then kept.

    Notes
    -----
    The columns are those of the table; an empty cell stands for None, and
    a file's warnings are one cell, one line each.

    Examples
    --------
    >>> write_summary("summary.csv", segment_files(paths, "out", progress=False))
    """
    import edgeseg

    def cell(value: Any) -> Any:
        if value is None:
            return ""
        if isinstance(value, list):
            return "\n".join(value)
        return value

    def write(out: typing.IO[bytes]) -> None:
        writer = csv.writer(edgeseg._TextOut(out), lineterminator="\n")
        writer.writerow(COLUMNS)
        for i in range(len(table["path"])):
            writer.writerow(cell(table[column][i]) for column in COLUMNS)

    edgeseg._replace_atomically(os.fspath(path), write)


def _write_report(path: _Path, table: Table, rows: Sequence[_Row | None], outputs: Sequence[str]) -> None:
    import edgeseg

    from . import _report

    ended = [i for i, row in enumerate(rows) if row is not None]
    target = os.path.abspath(os.fspath(path))
    text = _report.page(table, [typing.cast(_Row, rows[i]).get("report") for i in ended],
                        [outputs[i] for i in ended], os.path.dirname(target))
    edgeseg._replace_atomically(target, lambda out: out.write(text.encode("utf-8")))


def _summary(paths: Sequence[str], rows: Sequence[_Row | None]) -> Table:
    """The table of segment_files: one entry per row that is not None."""
    summary: Table = {column: [] for column in COLUMNS}
    for path, row in zip(paths, rows):
        if row is None:
            continue
        summary["path"].append(path)
        for column in COLUMNS[1:]:
            summary[column].append(row[column])
    return summary


def _write_batch_regions(path: _Path, paths: Sequence[str], rows: Sequence[_Row | None]) -> None:
    import edgeseg

    def write(out: typing.IO[bytes]) -> None:
        text = edgeseg._TextOut(out)
        writer = csv.writer(text, lineterminator="\n")
        tables = [row["regions"] for row in rows if row is not None and row.get("regions") is not None]
        stacks = any("page" in regions for regions in tables)
        # Every file's table has the same columns (a stack's the intensity
        # ones too), so the first one's name them all.
        columns = edgeseg._region_columns(tables[0]) if tables else edgeseg.REGION_COLUMNS
        writer.writerow((("file", "page") if stacks else ("file",)) + columns)
        for file, row in zip(paths, rows):
            if row is not None and row.get("regions") is not None:
                if stacks:
                    # A stack's table: its page column, then the columns of one page's table.
                    regions = {name: column for name, column in row["regions"].items() if name != "page"}
                    writer.writerows([file, int(page)] + values for page, values in
                                     zip(row["regions"]["page"], edgeseg._region_rows(regions)))
                else:
                    writer.writerows([file] + values for values in edgeseg._region_rows(row["regions"]))

    edgeseg._replace_atomically(os.fspath(path), write)


def format_table(table: Table) -> str:
    """The table of :func:`segment_files` as aligned text, one line per file.

    Parameters
    ----------
    table : dict of list
        What :func:`segment_files` returned (or an interruption's ``table``).

    Returns
    -------
    str
        A header line, then one line per file: path, status, threshold,
        region count, seconds, message and warnings (joined by "; ") in
        aligned columns, without a final line feed.

    Raises
    ------
    KeyError
        If the table lacks one of the columns of :func:`segment_files`.

    Examples
    --------
    >>> print(format_table(segment_files(["/data/cells.txt"], "out", progress=False)))
    path             status  threshold  regions  seconds  message  warnings
    /data/cells.txt  done    43         22       0.002
    """
    header = ["path", "status", "threshold", "regions", "seconds", "message", "warnings"]
    lines = [header]
    for i, path in enumerate(table["path"]):
        threshold = table["threshold"][i]
        regions = table["region_count"][i]
        seconds = table["seconds"][i]
        lines.append([path, table["status"][i],
                      "" if threshold is None else f"{threshold:g}",
                      "" if regions is None else str(regions),
                      "" if seconds is None else f"{seconds:.3f}",
                      table["message"][i], "; ".join(table["warnings"][i])])
    widths = [max(len(line[k]) for line in lines) for k in range(len(header))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in lines)


def _refuse(reason: object) -> int:
    print(f"edgeseg.batch: {reason}", file=sys.stderr)
    return 2


def _stopped(table: Table | None, reason: str, status: int) -> int:
    """A batch that stopped early: the lines of the files whose run ended
    (when it had started), then the reason."""
    if table is not None:
        print(format_table(table), flush=True)
    print(f"edgeseg.batch: {reason}", file=sys.stderr)
    return status


def main(argv: Sequence[str] | None = None) -> int:
    """The command line ``python3 -m edgeseg.batch`` (see the module's help).

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; None takes ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 when every file was done, 1 when any failed, 2
        when the batch could not start or lost its scheduler, 130 on Ctrl-C.

    Raises
    ------
    SystemExit
        On a malformed command line (argparse's usage message, status 2) or
        for ``--help`` (status 0).

    Examples
    --------
    >>> status = main(["-o", "out", "--labels", "tiff", "/data/cells.txt"])
    path             status  threshold  regions  seconds  message
    /data/cells.txt  done    43         22       0.002
    1 done, 0 failed
    >>> status
    0
    """
    parser = argparse.ArgumentParser(
        prog="python3 -m edgeseg.batch",
        description="Segment image files (TIFF, PNG, PGM or text): OUTDIR/<stem>.txt gets the region labels of "
                    "each input and OUTDIR/<stem>.txt_In.bmp, _Reg.bmp and _Grad.bmp its previews, as the edgeseg "
                    "command writes them.")
    parser.add_argument("-o", "--out-dir", required=True, metavar="OUTDIR", help="output directory (created when missing)")
    parser.add_argument("--labels", choices=tuple(LABEL_SUFFIXES), default="text",
                        help="region labels as the command's text (OUTDIR/<stem>.txt, the default) or as a 16- or "
                             "32-bit TIFF (OUTDIR/<stem>.tif)")
    parser.add_argument("--table", metavar="CSV", help="also write every region of every file as CSV, one row per "
                                                       "region with its file name")
    parser.add_argument("--threshold", type=float, metavar="T",
                        help="edge threshold of every file: gradient samples above T are edges (default: each "
                             "file's own, from its gradient histogram), as edgeseg --threshold")
    parser.add_argument("--min-size", type=int, default=_edgeseg.REGION_SIZE_LIMIT, metavar="N",
                        help="drop the regions of N pixels or fewer (default %(default)s), as edgeseg --min-size")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786 (default: threads of this "
                             "process, one per core)")
    parser.add_argument("--jobs", type=_positive_int, metavar="N",
                        help="without --scheduler, files segmented at once (default: one per core)")
    parser.add_argument("--wait-workers", type=float, default=60.0, metavar="SECONDS",
                        help="with --scheduler, seconds to wait for a first worker (default 60)")
    parser.add_argument("--pages", choices=("first", "all"), default="first",
                        help="'first' (the default): each file's first page, as the edgeseg command reads it; "
                             "'all': every page of a stack (multi-page TIFF, ImageJ hyperstack, OME-TIFF), each "
                             "segmented on its own, the labels as an ImageJ stack OUTDIR/<stem>.tif (needs --labels "
                             "tiff; no previews) and the --table rows with a page column")
    parser.add_argument("--summary", metavar="CSV", help="also write the per-file table as CSV")
    parser.add_argument("--report", metavar="HTML",
                        help="also write a QC report: one self-contained HTML page with each file's overlay, "
                             "gradient histogram, threshold, region count and warnings")
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="image files, or folders whose image files are taken, sorted by name (the stems "
                             "must differ)")
    args = parser.parse_args(argv)
    if args.jobs is not None and args.scheduler:
        return _refuse("--jobs is for a batch on this machine: a scheduler's workers set their own")
    try:
        _check_pages(args.pages, args.labels, args.report)
    except ValueError as error:
        return _refuse(error)

    import edgeseg

    try:
        edgeseg._threshold(args.threshold)
        edgeseg._min_size(args.min_size)
    except (ValueError, TypeError) as error:
        return _refuse(str(error))
    files: list[str] = []
    skipped = 0
    for name in args.files:
        if os.path.isdir(name):
            try:
                found, others = folder_images(name)
            except OSError as error:
                return _refuse(f"cannot list the folder {name!r}: {error.strerror or error}")
            files += found
            skipped += others
        else:
            files.append(name)
    if not files:
        return _refuse(f"no image file to segment ({skipped} other files skipped)")
    extra = [p for p in (args.summary, args.report) if p is not None]
    try:
        output_names(files, os.path.abspath(args.out_dir), args.labels, args.table, others=extra)
    except ValueError as error:
        return _refuse(error)
    try:
        os.makedirs(args.out_dir, exist_ok=True)
    except OSError as error:
        return _refuse(f"cannot create the output directory {args.out_dir!r}: {error.strerror or error}")

    client = None
    if args.scheduler:
        import distributed

        # The client's log is not shown: the batch's lines say what it would
        # tell (a lost worker in its file's line, a lost scheduler as the
        # reason line), and it would tell it as tracebacks of every callback
        # pending at the time, from its event loop's thread.
        logging.disable(logging.CRITICAL)
        try:
            client = distributed.Client(args.scheduler, timeout="10s")
        except Exception as error:  # OSError, TimeoutError, ValueError for a malformed address
            return _refuse(f"cannot reach the scheduler at {args.scheduler!r}: {error}")
    try:
        # The progress display goes to standard error, the table to standard output.
        with contextlib.redirect_stdout(sys.stderr):
            table = segment_files(files, args.out_dir, client=client, labels=args.labels, table=args.table,
                                  threshold=args.threshold, min_size=args.min_size, jobs=args.jobs,
                                  wait_workers=args.wait_workers, summary=args.summary, report=args.report,
                                  pages=args.pages)
    except (ValueError, OSError, WorkersUnfit) as error:  # or the directory or an input changed since the check
        return _refuse(error)
    except BatchInterrupted as stop:
        return _stopped(stop.table, "interrupted", 130)
    except SchedulerLost as stop:
        return _stopped(stop.table, str(stop), 2)
    except KeyboardInterrupt:  # before the batch started
        return _stopped(None, "interrupted", 130)
    finally:
        if client is not None:
            client.close()
    print(format_table(table))
    failed = table["status"].count("failed")
    line = f"{len(table['path']) - failed} done, {failed} failed"
    if skipped:
        line += f", {skipped} non-image files skipped"
    print(line)
    return 1 if failed else 0


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


if __name__ == "__main__":
    sys.exit(main())
