"""segment() of a uint16 view whose rows are not packed (a slice of a larger
array, read through its row stride) against segment() of its packed copy:
what the packing of the rows inside the analysis costs. Run with the
package on PYTHONPATH (bench/python.sh sets it):
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_view.py
Medians of 7 calls each, wall time; on a quiet machine only."""
import pathlib
import time

import numpy as np

import edgeseg

cells = edgeseg.read_text_image(pathlib.Path(__file__).resolve().parents[1] / "examples" / "cells.txt")
big = np.tile(cells, (12, 10))  # 3240 x 3600
view = big[5:-5, 7:-7]
copy = np.ascontiguousarray(view)
for name, image in (("packed copy", copy), ("strided view", view)):
    times = []
    for _ in range(7):
        start = time.perf_counter()
        edgeseg.segment(image, threads=4)
        times.append(time.perf_counter() - start)
    print(f"{name}: {image.shape[0]} x {image.shape[1]}, median {sorted(times)[3] * 1000:.1f} ms")
