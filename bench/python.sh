#!/usr/bin/env bash
# The Python package's figures: segment() against the program's compute and
# the numpy/scipy peer (bench/python_segment.py), a strided view against its
# packed copy (bench/python_view.py), and batch throughput on 2
# local Dask workers against 1 (bench/python_batch.py). Builds the bench
# preset (Google Benchmark, perftool, segment_time and the module).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target edgeseg perftool segment_time _edgeseg >/dev/null
export PYTHONPATH=$PWD/build/bench/python
/usr/bin/python3 bench/python_segment.py
/usr/bin/python3 bench/python_view.py
/usr/bin/python3 bench/python_batch.py
