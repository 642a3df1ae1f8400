#!/usr/bin/env bash
# Wall and CPU time of two builds of the command on one realistic 16-bit
# image (perftool gen) as a TIFF in three layouts: deflate with horizontal
# differencing in strips of 64 rows, deflate in 256 x 256 tiles, and
# uncompressed; and as a 16-bit PNG (Pillow, zlib level 6, as bench/run.sh
# writes it). Runs alternate A, B after a warm-up, each run's outputs
# deleted right after it; prints, per file, each build's median wall and
# CPU (user + system) seconds and the median of the per-pair ratios B / A,
# then each build's peak resident memory on each file.
# Usage: bench/tiff.sh A B [WIDTH] [HEIGHT] [PAIRS]   (A, B: edgeseg
# programs; default 4096 x 4096, 9 pairs). Needs perftool (bench preset, or
# PERFTOOL=path), numpy, tifffile and Pillow. PREFIX runs both builds under
# a command: PREFIX="taskset -c 0,1" for 2 CPUs, PREFIX="env
# EDGESEG_THREADS=1" for one thread.
set -euo pipefail
cd "$(dirname "$0")/.."
a=$1
b=$2
width=${3:-4096}
height=${4:-4096}
pairs=${5:-9}
perftool=${PERFTOOL:-build/bench/perftool}
read -r -a prefix <<<"${PREFIX:-}"
[ -x "$perftool" ] || { cmake --preset bench >/dev/null && cmake --build --preset bench -j2 --target perftool >/dev/null; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$perftool" gen realistic "$width" "$height" "$work/image.txt"
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
import tifffile
from PIL import Image
work = sys.argv[1]
image = np.loadtxt(work + "/image.txt", dtype=np.uint16, ndmin=2)
tifffile.imwrite(work + "/strips.tif", image, compression="zlib", predictor=True, rowsperstrip=64)
tifffile.imwrite(work + "/tiles.tif", image, compression="zlib", tile=(256, 256))
tifffile.imwrite(work + "/plain.tif", image)
Image.fromarray(image).save(work + "/image.png")
PY
rm -f "$work/image.txt"
ls -l "$work"/*.tif "$work"/*.png

run() {  # prints "wall cpu" seconds of one run of program $1 on $2
  local start end
  start=$(date +%s%N)
  "${prefix[@]}" "$perftool" time "$work/time" "$1" "$work/$2" "$work/out" >/dev/null
  end=$(date +%s%N)
  rm -f "$work/out" "$work"/out_*.bmp
  awk -v wall=$((end - start)) '{ printf "%.6f %.6f\n", wall / 1e9, $1 + $2 }' "$work/time"
}

for f in strips.tif tiles.tif plain.tif image.png; do
  run "$a" "$f" >/dev/null
  run "$b" "$f" >/dev/null
  : >"$work/times"
  for ((r = 0; r < pairs; ++r)); do echo "$(run "$a" "$f") $(run "$b" "$f")" >>"$work/times"; done
  /usr/bin/python3 - "$work/times" "$f" <<'PY'
import statistics, sys
rows = [[float(t) for t in line.split()] for line in open(sys.argv[1])]
med = lambda i: statistics.median(r[i] for r in rows)
ratio = lambda i, j: statistics.median(r[j] / r[i] for r in rows if r[i] > 0)
print(f"{sys.argv[2]}: A wall {med(0):.4f} cpu {med(1):.4f}   B wall {med(2):.4f} cpu {med(3):.4f}"
      f"   B/A wall {ratio(0, 2):.2f} cpu {ratio(1, 3):.2f}  ({len(rows)} pairs)")
PY
done
for p in "$a" "$b"; do
  for f in strips.tif tiles.tif plain.tif image.png; do
    "${prefix[@]}" "$perftool" time "$work/time" "$p" "$work/$f" "$work/out" >/dev/null
    rm -f "$work/out" "$work"/out_*.bmp
    echo "$p: peak RSS $(awk '{ print $3 }' "$work/time") KiB on $f ($width x $height)"
  done
done
