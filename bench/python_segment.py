#!/usr/bin/python3
"""edgeseg.segment() on a 4096 x 4096 array against the program's own compute
(the C++ Segment() on the same image, timed inside bench/segment_time.cpp) and
against the numpy/scipy peer's analysis (bench/peers/numpy_scipy.py,
segment()) on the same array. No file I/O is timed on any side.

Usage: bash bench/python.sh   (builds what it needs; or, with the bench
preset built: PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_segment.py)
  ROUNDS=n       pairs per comparison (default 9 against C++, 3 against the peer)
  EDGESEG_BENCH_DIR=dir   the bench build tree (default build/bench)

The image is bench/perftool's "realistic" 4096 x 4096 one. The two sides of
each comparison run alternately (A B A B ...) after a warm-up; each figure is
the median of the pair-by-pair ratios.
"""
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import edgeseg

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("EDGESEG_BENCH_DIR", ROOT / "build" / "bench"))
sys.path.insert(0, str(ROOT / "bench" / "peers"))
import numpy_scipy  # noqa: E402


def cpp_seconds(path):
    """(wall, CPU) seconds of one Segment() call, threshold, region count."""
    out = subprocess.run([str(BUILD / "segment_time"), str(path), "1"], check=True, capture_output=True, text=True)
    wall, cpu, threshold, regions = out.stdout.split()
    return (float(wall), float(cpu)), float(threshold), int(regions)


def timed(function, *args):
    """(wall, CPU) seconds of one call, and its result."""
    cpu = time.process_time()
    start = time.perf_counter()
    result = function(*args)
    return (time.perf_counter() - start, time.process_time() - cpu), result


def pairs(rounds, first, second):
    """Runs first() and second() alternately after one warm-up of each;
    returns both lists of seconds."""
    first()
    second()
    a, b = [], []
    for _ in range(rounds):
        a.append(first())
        b.append(second())
    return a, b


def report(name, a_name, a, b_name, b):
    """One row per clock: medians of both sides and of the pair ratios B / A."""
    for clock, k in (("wall", 0), ("CPU", 1)):
        x = [t[k] for t in a]
        y = [t[k] for t in b]
        ratios = [q / p for p, q in zip(x, y)]
        print(f"| {name}, {clock} | {a_name} {statistics.median(x) * 1e3:.1f} ms | "
              f"{b_name} {statistics.median(y) * 1e3:.1f} ms | "
              f"{statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f}) |")


def main():
    rounds = int(os.environ.get("ROUNDS", "9"))
    with tempfile.TemporaryDirectory(prefix="edgeseg-pybench-") as work:
        path = pathlib.Path(work) / "realistic.txt"
        subprocess.run([str(BUILD / "perftool"), "gen", "realistic", "4096", "4096", str(path)], check=True)
        image = edgeseg.read_text_image(path)
        seg = edgeseg.segment(image)
        _, threshold, regions = cpp_seconds(path)
        assert (seg.threshold, seg.region_count) == (threshold, regions), "not the program's result"
        print(f"realistic 4096 x 4096: threshold {seg.threshold:g}, {seg.region_count} regions")
        print("| comparison | A (median) | B (median) | B / A, median of pairs |")
        print("|---|---:|---:|---:|")

        cpp, py = pairs(rounds, lambda: cpp_seconds(path)[0], lambda: timed(edgeseg.segment, image)[0])
        report("segment(uint16 C-contiguous) vs C++ Segment()", "C++", cpp, "segment()", py)

        def with_table():
            return timed(lambda: edgeseg.segment(image).regions)[0]

        cpp, table = pairs(rounds, lambda: cpp_seconds(path)[0], with_table)
        report("segment() + .regions vs C++ Segment()", "C++", cpp, "segment()+regions", table)

        wide = image.astype(np.int32)
        cpp, converted = pairs(rounds, lambda: cpp_seconds(path)[0], lambda: timed(edgeseg.segment, wide)[0])
        report("segment(int32, converted once) vs C++ Segment()", "C++", cpp, "segment(int32)", converted)

        peer_rounds = int(os.environ.get("PEER_ROUNDS", "3"))
        py, peer = pairs(peer_rounds, lambda: timed(edgeseg.segment, image)[0],
                         lambda: timed(numpy_scipy.segment, wide)[0])
        report("numpy/scipy peer's segment() vs segment()", "segment()", py, "peer", peer)


if __name__ == "__main__":
    main()
