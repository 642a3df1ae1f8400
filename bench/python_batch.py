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

For reference, the same 32 files through the built command, one process at a
time against two at a time (no Dask), alternated the same way: what the
machine itself gives to a second process at that moment.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import distributed

import edgeseg.batch

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("EDGESEG_BENCH_DIR", ROOT / "build" / "bench"))
COMMAND = BUILD / "edgeseg"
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

            def commands(n):
                out.mkdir()
                start = time.perf_counter()
                with ThreadPoolExecutor(n) as pool:
                    runs = pool.map(lambda p: subprocess.run([str(COMMAND), str(p), str(out / p.name)]), inputs)
                    assert all(run.returncode == 0 for run in runs)
                took = time.perf_counter() - start
                shutil.rmtree(out)
                return took

            batch(1)
            batch(2)
            one, two, plain_one, plain_two = [], [], [], []
            for _ in range(rounds):
                one.append(batch(1))
                two.append(batch(2))
                plain_one.append(commands(1))
                plain_two.append(commands(2))
        finally:
            for n in clients:
                clients[n].close()
                clusters[n].close()

    print(f"{FILES} images of 1024 x 1024, {rounds} pairs")
    print("| how | 1 at a time: s (images/s) | 2 at a time: s (images/s) | throughput 2 / 1, median of pairs |")
    print("|---|---:|---:|---:|")
    for how, a, b in (("segment_files, 1 vs 2 Dask workers", one, two), ("the command, 1 vs 2 processes", plain_one, plain_two)):
        ratios = [x / y for x, y in zip(a, b)]
        ma, mb = statistics.median(a), statistics.median(b)
        print(f"| {how} | {ma:.3f} ({FILES / ma:.1f}) | {mb:.3f} ({FILES / mb:.1f}) | "
              f"{statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}) |")


if __name__ == "__main__":
    main()
