#!/usr/bin/env bash
# End-to-end time of one 16-bit image given as text, as an uncompressed TIFF
# and as a PNG (Pillow's default compression): the same realistic image
# (perftool gen), the same four outputs. Runs alternate text, TIFF, PNG after
# a warm-up, each run's outputs deleted right after it; prints each format's
# median wall time and the medians of the per-round ratios to text.
# Usage: bench/formats.sh [SIDE] [ROUNDS]   (default 4096, 9)
set -euo pipefail
cd "$(dirname "$0")/.."
side=${1:-4096}
rounds=${2:-9}

bash scripts/deps.sh
/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1 || {
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3-numpy
}
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target edgeseg perftool >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/perftool gen realistic "$side" "$side" "$work/image.txt"
/usr/bin/python3 - "$work" <<'EOF'
import sys
import numpy as np
from PIL import Image
work = sys.argv[1]
rows = open(work + "/image.txt").read().split("\n")[:-1]
image = np.array([np.array(row.split(), dtype=np.uint16) for row in rows])
Image.fromarray(image).save(work + "/image.tif")  # uncompressed 16-bit
Image.fromarray(image).save(work + "/image.png")  # 16-bit, zlib level 6
EOF
ls -l "$work"/image.*

run() {  # prints the wall time of one run in nanoseconds
  local start end
  start=$(date +%s%N)
  build/bench/edgeseg "$work/$1" "$work/out" >/dev/null
  end=$(date +%s%N)
  rm -f "$work/out" "$work"/out_*.bmp
  echo $((end - start))
}

for f in image.txt image.tif image.png; do run "$f" >/dev/null; done  # warm-up
: >"$work/times"
for ((r = 0; r < rounds; ++r)); do
  echo "$(run image.txt) $(run image.tif) $(run image.png)" >>"$work/times"
done
/usr/bin/python3 - "$work/times" "$side" <<'EOF'
import statistics, sys
rounds = [[int(t) / 1e9 for t in line.split()] for line in open(sys.argv[1])]
side = sys.argv[2]
text, tiff, png = (statistics.median(r[i] for r in rounds) for i in range(3))
print(f"{side} x {side}, 16-bit, {len(rounds)} alternating rounds, median wall seconds:")
print(f"  text {text:.3f}   TIFF (uncompressed) {tiff:.3f}   PNG {png:.3f}")
print(f"  median of per-round ratios to text: TIFF {statistics.median(r[1] / r[0] for r in rounds):.2f}"
      f"   PNG {statistics.median(r[2] / r[0] for r in rounds):.2f}")
EOF
