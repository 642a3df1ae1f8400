"""Peak resident memory of one segment() of a uint16 view whose rows are not
packed (a slice of a larger array, read through its row stride), each in a
process of its own, against the same for its packed copy. Run with the
package on PYTHONPATH:
    PYTHONPATH=build/release/python /usr/bin/python3 bench/python_view_memory.py
The figures are the processes' peaks (ru_maxrss), the arrays included."""
import pathlib
import resource
import subprocess
import sys

CHILD = """
import pathlib, resource, sys
import numpy as np
import edgeseg
cells = edgeseg.read_text_image(pathlib.Path(sys.argv[1]) / "examples" / "cells.txt")
big = np.tile(cells, (24, 20))  # 6480 x 7200
image = big[5:-5, 7:-7]
if sys.argv[2] == "copy":
    image = np.ascontiguousarray(image)
del cells
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
edgeseg.segment(image, threads=4)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(f"{sys.argv[2]}: {image.shape[0]} x {image.shape[1]}, peak {after / 1024:.0f} MiB "
      f"({(after - before) / 1024:.0f} MiB above the peak before segment())")
"""

root = pathlib.Path(__file__).resolve().parents[1]
for kind in ("copy", "view"):
    subprocess.run([sys.executable, "-c", CHILD, str(root), kind], check=True)
