#!/usr/bin/env bash
# End-to-end performance table: edgeseg against the I/O floor and against the
# same pipeline written with numpy/scipy and with OpenCV (bench/peers/).
#
# Usage: bench/run.sh
#   EDGESEG_BUILD_ROOT=dir  build trees go to dir/release and dir/bench
#                           (default: build/, the presets' own directories)
#   EDGESEG_PERF_DIR=dir    inputs and outputs (default /tmp/edgeseg-perf;
#                           removed afterwards); the floor is measured there
#   ROUNDS=n                edgeseg runs per input (default 5; 3 for the
#                           largest input); figures are medians
#
# Inputs are generated deterministically by bench/perftool.cpp: realistic
# images (smooth background, sensor noise, filled blobs and rings, values
# 0..4095) of 512 x 512, 2048 x 2048, 4096 x 4096 and 16384 x 4096, and two
# adversarial 2048 x 2048 images: a zero corridor winding up the image (the
# background growth must follow it) and a comb whose arms join only at the
# bottom (the labelling must merge them).
#
# Each round runs edgeseg under /usr/bin/time -v, then measures the floor:
# one read of the input from the page cache plus writing as many bytes as
# the four outputs hold into new files. Every round writes new files (nothing
# is overwritten or deleted until the input is done), so edgeseg and the
# floor meet the same fresh page-cache memory. The peers run once per input
# (not on the largest, where they take minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

# Tools: cmake and compilers (scripts/deps.sh), GNU time, and the peers'
# Debian packages for /usr/bin/python3.
bash scripts/deps.sh >/dev/null
need=()
[ -x /usr/bin/time ] || need+=(time)
/usr/bin/python3 -c 'import numpy, scipy.ndimage' >/dev/null 2>&1 || need+=(python3-numpy python3-scipy)
/usr/bin/python3 -c 'import cv2' >/dev/null 2>&1 || need+=(python3-opencv)
/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1 || need+=(python3-pil)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

root=${EDGESEG_BUILD_ROOT:-$repo/build}
cmake --preset release -B "$root/release" >/dev/null
cmake --build "$root/release" -j2 --target edgeseg >/dev/null
cmake --preset bench -B "$root/bench" >/dev/null
cmake --build "$root/bench" -j2 --target perftool >/dev/null
edgeseg=$root/release/edgeseg
perftool=$root/bench/perftool

work=${EDGESEG_PERF_DIR:-/tmp/edgeseg-perf}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# seconds since the epoch, microseconds
now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

inputs=(
  "realistic 512 512"
  "realistic 2048 2048"
  "realistic 4096 4096"
  "realistic 16384 4096"
  "corridor 2048 2048"
  "comb 2048 2048"
)

rows=()
for entry in "${inputs[@]}"; do
  read -r kind w h <<<"$entry"
  name="${kind} ${w}x${h}"
  input="$work/input.txt"
  "$perftool" gen "$kind" "$w" "$h" "$input"
  cat "$input" >/dev/null  # in the page cache, as the floor assumes
  megapixels=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.2f", w * h / 1e6 }')
  rounds=${ROUNDS:-5}
  [ $((w * h)) -le $((4096 * 4096)) ] || rounds=${ROUNDS:-3}

  walls=() rss=() floors=() users=() systems=()
  for ((i = 0; i < rounds; i++)); do
    out="$work/out$i"
    start=$(now)
    /usr/bin/time -v -o "$work/time$i" "$edgeseg" "$input" "$out"
    end=$(now)
    walls+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
    rss+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time$i")")
    users+=("$(awk -F': ' '/User time/ { print $2 }' "$work/time$i")")
    systems+=("$(awk -F': ' '/System time/ { print $2 }' "$work/time$i")")
    bytes=$(stat -c %s "$out" "$out"_In.bmp "$out"_Reg.bmp "$out"_Grad.bmp | awk '{ s += $1 } END { print s }')
    mkdir -p "$work/floor$i"
    floors+=("$("$perftool" floor "$input" "$bytes" "$work/floor$i" | awk '{ print $1 }')")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  user=$(printf '%s\n' "${users[@]}" | median)
  system=$(printf '%s\n' "${systems[@]}" | median)
  peak_kb=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  floor=$(printf '%s\n' "${floors[@]}" | median)
  input_kb=$(( $(stat -c %s "$input") / 1024 ))
  budget_kb=$(( input_kb + w * h * 24 / 1024 ))

  if [ $((w * h)) -le $((4096 * 4096)) ]; then
    start=$(now)
    /usr/bin/python3 bench/peers/numpy_scipy.py "$input" "$work/np" >/dev/null
    numpy=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
    start=$(now)
    /usr/bin/python3 bench/peers/opencv.py "$input" "$work/cv" >/dev/null
    opencv=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
    numpy_x=$(awk -v p="$numpy" -v e="$wall" 'BEGIN { printf "%.1f", p / e }')
    opencv_x=$(awk -v p="$opencv" -v e="$wall" 'BEGIN { printf "%.1f", p / e }')
  else
    numpy="skipped" opencv="skipped" numpy_x="-" opencv_x="-"
  fi
  rows+=("$(printf '%s|%s|%.3f|%.2f|%.2f|%d|%d|%.3f|%.2f|%s|%s|%s|%s|%s' "$name" "$megapixels" "$wall" "$user" "$system" \
    $((peak_kb / 1024)) $((budget_kb / 1024)) "$floor" "$(awk -v e="$wall" -v f="$floor" 'BEGIN { print e / f }')" \
    "$numpy" "$numpy_x" "$opencv" "$opencv_x" \
    "$(awk -v e="$wall" -v m="$megapixels" 'BEGIN { printf "%.1f", 1000 * e / m }')")")
  rm -rf "$work"/out* "$work"/floor* "$work"/np* "$work"/cv* "$work"/time*
done

echo
echo "| input | MP | edgeseg s | ms/MP | user s | sys s | peak RSS MiB (budget) | floor s | edgeseg/floor | numpy s | numpy/edgeseg | OpenCV s | OpenCV/edgeseg |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${rows[@]}"; do
  IFS='|' read -r name mp wall user system peak budget floor ratio numpy nx opencv ox msmp <<<"$row"
  echo "| $name | $mp | $wall | $msmp | $user | $system | $peak ($budget) | $floor | $ratio | $numpy | $nx | $opencv | $ox |"
done
echo
echo "edgeseg s: median wall time of the runs (user s and sys s: median CPU time in the program and in"
echo "the kernel on its behalf); floor s: median of the floors measured after each run;"
echo "budget: input file size + 24 bytes per pixel; peers: one run each."
