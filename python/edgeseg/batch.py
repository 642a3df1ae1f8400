"""Segment many text image files on a Dask cluster.

Each file is one Dask task that runs :func:`edgeseg.run` on it: the four
output files go to ``OUTDIR/<input file name>`` (plus "_In.bmp", "_Reg.bmp"
and "_Grad.bmp"), byte for byte as the command writes them. A file that fails
is reported and the batch goes on.

Command line::

    python3 -m edgeseg.batch -o OUTDIR [--scheduler ADDRESS] FILE...

prints one line per file when the batch is done and exits with status 1 when
any file failed (2 for a usage error, such as two inputs with the same file
name). Without ``--scheduler`` it starts a local cluster of one worker process
per core for the batch.

Every worker needs this package importable (the same build or install as the
client's) and must see the input paths and the output directory under the
same names as the client, for example on a shared file system.
"""

import argparse
import contextlib
import os
import sys
import time
import uuid

COLUMNS = ("path", "status", "message", "threshold", "region_count", "seconds")


def output_names(paths, out_dir):
    """The output name of each input: ``out_dir`` joined with its file name.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The input files.
    out_dir : str or os.PathLike
        The output directory.

    Returns
    -------
    list of str

    Raises
    ------
    ValueError
        If two inputs have the same file name (their outputs would collide);
        the message lists them.
    """
    out_dir = os.fspath(out_dir)
    seen = {}
    clashes = []
    names = []
    for path in paths:
        path = os.fspath(path)
        name = os.path.basename(path)
        if not name:
            raise ValueError(f"{path!r} names no file")
        if name in seen:
            clashes.append(f"{seen[name]!r} and {path!r}")
        else:
            seen[name] = path
        names.append(os.path.join(out_dir, name))
    if clashes:
        raise ValueError("inputs with the same file name would write the same outputs: " + "; ".join(clashes))
    return names


def _segment_file(path, output):
    """One task: run the command on one file and say how it went."""
    import edgeseg

    start = time.perf_counter()
    try:
        outcome = edgeseg.run(path, output)
    except edgeseg.RunError as error:
        message = f"{error.message}: {error.reason}" if error.reason else error.message
        return {"status": "failed", "message": message, "threshold": None, "region_count": None,
                "seconds": time.perf_counter() - start}
    return {"status": "done", "message": "", "threshold": outcome.threshold, "region_count": outcome.region_count,
            "seconds": time.perf_counter() - start}


def segment_files(paths, out_dir, client=None, progress=True):
    """Run :func:`edgeseg.run` on every file, one Dask task per file.

    Parameters
    ----------
    paths : sequence of str or os.PathLike
        The text image files. Their file names must differ.
    out_dir : str or os.PathLike
        Where the outputs go (created when missing): ``out_dir/<file name>``
        and the three previews beside it.
    client : distributed.Client, optional
        The cluster to run on. When None, a local cluster of one worker
        process per core is started for the batch and closed after it.
    progress : bool, default True
        Show Dask's progress display while the batch runs (a text bar on
        standard output in a terminal, a widget in a notebook).

    Returns
    -------
    dict of list
        One entry per input, in the order given: ``path``; ``status``
        ("done" or "failed"); ``message`` (the command's message, or why the
        task was lost, such as a worker that died; "" when done);
        ``threshold`` and ``region_count`` (None when failed); ``seconds``
        (the run's time on its worker; None when the task was lost).
        ``pandas.DataFrame(table)`` shows it as a table.

    Raises
    ------
    ValueError
        If two inputs have the same file name; raised before any work.

    Notes
    -----
    A failed file never stops the batch. A task whose worker dies is
    rescheduled by Dask on another worker, up to the scheduler's
    ``distributed.scheduler.allowed-failures`` times, and then reported as
    failed. Each task's key is ("edgeseg-run-<batch id>", file name), so the
    dashboard shows which file a task holds.
    """
    import distributed

    paths = [os.path.abspath(os.fspath(p)) for p in paths]
    outputs = output_names(paths, os.path.abspath(os.fspath(out_dir)))
    os.makedirs(out_dir, exist_ok=True)

    cluster = None
    if client is None:
        cluster = distributed.LocalCluster(n_workers=os.cpu_count() or 1, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
        client = distributed.Client(cluster)
    try:
        batch = "edgeseg-run-" + uuid.uuid4().hex
        futures = [client.submit(_segment_file, path, output, key=(batch, os.path.basename(path)), pure=False)
                   for path, output in zip(paths, outputs)]
        if progress and futures:
            distributed.progress(futures, scheduler=client.scheduler.address)
        distributed.wait(futures)
        rows = []
        for future in futures:
            try:
                rows.append(future.result())
            except Exception as error:  # the task itself never raises: its worker was lost
                rows.append({"status": "failed", "message": f"{type(error).__name__}: {error}",
                             "threshold": None, "region_count": None, "seconds": None})
        del futures
    finally:
        if cluster is not None:
            client.close()
            cluster.close()

    table = {column: [] for column in COLUMNS}
    for path, row in zip(paths, rows):
        table["path"].append(path)
        for column in COLUMNS[1:]:
            table[column].append(row[column])
    return table


def format_table(table):
    """The table of :func:`segment_files` as aligned text, one line per file."""
    header = ["path", "status", "threshold", "regions", "seconds", "message"]
    lines = [header]
    for i, path in enumerate(table["path"]):
        threshold = table["threshold"][i]
        regions = table["region_count"][i]
        seconds = table["seconds"][i]
        lines.append([path, table["status"][i],
                      "" if threshold is None else f"{threshold:g}",
                      "" if regions is None else str(regions),
                      "" if seconds is None else f"{seconds:.3f}",
                      table["message"][i]])
    widths = [max(len(line[k]) for line in lines) for k in range(len(header))]
    return "\n".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() for line in lines)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m edgeseg.batch",
        description="Segment text image files on a Dask cluster: OUTDIR/<file name> gets the region labels "
                    "and the three previews of each input, as the edgeseg command writes them.")
    parser.add_argument("-o", "--out-dir", required=True, metavar="OUTDIR", help="output directory (created when missing)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786 (default: a local cluster "
                             "of one worker process per core)")
    parser.add_argument("files", nargs="+", metavar="FILE", help="text image files (their file names must differ)")
    args = parser.parse_args(argv)

    try:
        output_names(args.files, args.out_dir)
    except ValueError as error:
        parser.error(str(error))

    import distributed

    client = distributed.Client(args.scheduler) if args.scheduler else None
    try:
        # The progress bar goes to standard error, the table to standard output.
        with contextlib.redirect_stdout(sys.stderr):
            table = segment_files(args.files, args.out_dir, client=client)
    finally:
        if client is not None:
            client.close()
    print(format_table(table))
    failed = table["status"].count("failed")
    print(f"{len(table['path']) - failed} done, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
