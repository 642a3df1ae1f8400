#!/usr/bin/env bash
# Runs two builds of the command on the same inputs at several thread counts
# and lists every input where they differ: the four output files, standard
# output, standard error and the exit status. For a change that must keep
# the bytes: the build before it against the build after.
#
# Inputs: the golden cases, every fuzz seed given as an input file, the
# examples, and the benchmark generator's images (realistic, corridor, comb,
# checker and noise at SIZE x SIZE, 1024 unless EDGESEG_DIFF_SIZE says
# otherwise; realistic images of narrow, tall and wide shapes), each as text
# and, where Pillow and tifffile are there, as a 16-bit PNG and a deflate
# TIFF.
#
# Usage: scripts/differential.sh BEFORE AFTER [THREADS...]   (programs;
# thread counts 1 2 3 15 unless given). Exit status 0 when every run agrees.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ $# -ge 2 ] || { echo "usage: scripts/differential.sh BEFORE AFTER [THREADS...]" >&2; exit 2; }
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
threads=("$@")
[ ${#threads[@]} -gt 0 ] || threads=(1 2 3 15)
size=${EDGESEG_DIFF_SIZE:-1024}
work=$(mktemp -d /tmp/edgeseg-differential.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inputs"

for dir in tests/golden/*/; do cp "$dir/input.txt" "$work/inputs/golden-$(basename "$dir")"; done
for file in fuzz/corpus/*/*; do
  cp "$file" "$work/inputs/seed-$(basename "$(dirname "$file")")-$(basename "$file")"
done
for file in examples/*.txt examples/*.png examples/*.tif examples/*.pgm; do
  [ -f "$file" ] && cp "$file" "$work/inputs/example-$(basename "$file")"
done
g++ -std=c++20 -O2 -I"$root" bench/perftool.cpp -o "$work/perftool"
for kind in realistic corridor comb checker noise; do
  "$work/perftool" gen "$kind" "$size" "$size" "$work/inputs/bench-$kind" 2>/dev/null || continue
done
# Narrow, tall and wide shapes, whose masks are kept differently.
for shape in 4x100000 5x30000 8x60000 33x20000 70x5000 129x3000 100000x6; do
  "$work/perftool" gen realistic "${shape%x*}" "${shape#*x}" "$work/inputs/shape-$shape" 2>/dev/null || continue
done
/usr/bin/python3 - "$work/inputs" <<'EOF' 2>/dev/null || true
import sys, pathlib, numpy as np, tifffile
from PIL import Image
for text in [*pathlib.Path(sys.argv[1]).glob("bench-*"), *pathlib.Path(sys.argv[1]).glob("shape-*")]:
    image = np.loadtxt(text, dtype=np.uint16, ndmin=2)
    Image.fromarray(image).save(f"{text}.png")
    tifffile.imwrite(f"{text}.tif", image, compression="zlib", predictor=True, rowsperstrip=64)
EOF

# One line per input and thread count: the status, then a digest of each
# output and stream.
summarise() {
  local program=$1 out=$2
  : >"$out"
  for input in "$work/inputs"/*; do
    for t in "${threads[@]}"; do
      local run=$work/run
      rm -rf "$run"
      mkdir -p "$run"
      cp "$input" "$run/input"
      local status=0
      (cd "$run" && EDGESEG_THREADS=$t "$program" input out >stdout 2>stderr) || status=$?
      local line="$(basename "$input") threads=$t status=$status"
      for file in out out_In.bmp out_Reg.bmp out_Grad.bmp stdout stderr; do
        if [ -f "$run/$file" ]; then line+=" $file=$(sha256sum "$run/$file" | cut -c1-16)"; else line+=" $file=absent"; fi
      done
      echo "$line" >>"$out"
    done
  done
}
summarise "$before" "$work/before.txt"
summarise "$after" "$work/after.txt"
runs=$(wc -l <"$work/before.txt")
ok=$(grep -c ' status=0 ' "$work/before.txt" || true)
if cmp -s "$work/before.txt" "$work/after.txt"; then
  echo "$runs runs ($ok successful) on $(ls "$work/inputs" | wc -l) inputs at threads ${threads[*]}: identical"
  exit 0
fi
echo "$runs runs ($ok successful): these differ (before, then after):"
diff "$work/before.txt" "$work/after.txt" | grep '^[<>]' || true
exit 1
