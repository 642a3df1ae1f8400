#!/usr/bin/python3
"""Throughput of edgeseg.batch.segment_files: 32 text images of 1024 x 1024 on
a local Dask cluster of 2 worker processes against one of 1 worker process
(one thread each).

Usage: bash bench/python.sh   (or, with the bench preset built:
PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_batch.py)
  ROUNDS=n   pairs (default 5)

Both clusters start before any timing and stay up; a batch is timed from the
call to the returned table, progress display off. The two run alternately
(1 worker, 2 workers, ...) after a warm-up batch on each, each run's outputs
deleted right after it; the figure is the median of the pair-by-pair ratios.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import distributed

import edgeseg.batch

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("EDGESEG_BENCH_DIR", ROOT / "build" / "bench"))
FILES = 32


def main():
    rounds = int(os.environ.get("ROUNDS", "5"))
    with tempfile.TemporaryDirectory(prefix="edgeseg-batchbench-") as work:
        work = pathlib.Path(work)
        first = work / "image00.txt"
        subprocess.run([str(BUILD / "perftool"), "gen", "realistic", "1024", "1024", str(first)], check=True)
        inputs = [first] + [work / f"image{i:02}.txt" for i in range(1, FILES)]
        for path in inputs[1:]:
            shutil.copyfile(first, path)
        out = work / "out"

        clusters = {n: distributed.LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                                dashboard_address=":0") for n in (1, 2)}
        clients = {n: distributed.Client(cluster) for n, cluster in clusters.items()}
        try:
            def batch(n):
                start = time.perf_counter()
                table = edgeseg.batch.segment_files(inputs, out, client=clients[n], progress=False)
                took = time.perf_counter() - start
                assert table["status"].count("done") == FILES
                shutil.rmtree(out)
                return took

            batch(1)
            batch(2)
            one, two = [], []
            for _ in range(rounds):
                one.append(batch(1))
                two.append(batch(2))
        finally:
            for n in clients:
                clients[n].close()
                clusters[n].close()

    ratios = [a / b for a, b in zip(one, two)]
    print(f"{FILES} images of 1024 x 1024, {rounds} pairs")
    print("| workers | batch s (median) | images/s |")
    print("|---:|---:|---:|")
    for n, times in ((1, one), (2, two)):
        median = statistics.median(times)
        print(f"| {n} | {median:.3f} | {FILES / median:.1f} |")
    print(f"2 workers / 1 worker throughput, median of pairs: {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")


if __name__ == "__main__":
    main()
