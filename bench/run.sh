#!/usr/bin/env bash
# End-to-end performance table: edgeseg against the I/O floor, with all
# threads and with one, and against the same pipeline written with
# numpy/scipy and with OpenCV (bench/peers/).
#
# Usage: bench/run.sh
#   EDGESEG_BUILD_ROOT=dir  build trees go to dir/release and dir/bench
#                           (default: build/, the presets' own directories)
#   EDGESEG_PERF_DIR=dir    inputs and outputs (default /tmp/edgeseg-perf;
#                           removed afterwards); the floor is measured there
#   PAIRS=n                 measured rounds per input after the warm-up
#                           (default 7)
#   PEER_PAIRS=n            measured rounds of each peer against edgeseg
#                           (default 3; 0 skips the peers)
#   INPUTS="kind w h;..."   the inputs instead of the list below
#   CHRT=1                  runs every timed command (edgeseg, the floor, the
#                           peers) under `chrt -f 10` (root only): on a machine
#                           shared with other work, a real-time task is not
#                           made to wait for the others' CPU share, so the
#                           figures approach those of an idle machine
#
# Inputs are generated deterministically by bench/perftool.cpp: realistic
# images (smooth background, sensor noise, filled blobs and rings, values
# 0..4095) of 512 x 512, 2048 x 2048, 4096 x 4096 and 16384 x 4096, and three
# adversarial 2048 x 2048 images: a zero corridor winding up the image (the
# background growth must follow it) and a comb whose arms join only at the
# bottom (the labelling must merge them), and a checkerboard.
#
# Fair pairing: the commands alternate, so that each meets the machine (its
# load, the page cache, background writeback) in the same state as the one it
# is compared with. Each round runs edgeseg with all threads, the floor,
# edgeseg with EDGESEG_THREADS=1 and the floor again, after one warm-up run
# of each; every run's output files are deleted right after it. A figure in
# the table is the median over the rounds of the ratio within each round
# (all threads / the floor after it, one thread / the floor after it, one
# thread / all threads); times are medians of the runs. The floor is one
# read of the input plus writing as many bytes as the four outputs hold into
# new files (perftool floor), timed like edgeseg, as a process from start to
# exit. The peers alternate with edgeseg (all threads) the same way.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

# Tools: cmake and compilers (scripts/deps.sh) and the peers' Debian
# packages for /usr/bin/python3.
bash scripts/deps.sh >/dev/null
need=()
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

run=()
[ "${CHRT:-0}" = 1 ] && run=(chrt -f 10)
pairs=${PAIRS:-7}
peer_pairs=${PEER_PAIRS:-3}
cpus=$(nproc)

# seconds since the epoch, microseconds
now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

# Runs edgeseg (THREADS= empty for the default) on the input, deletes its
# outputs, and sets wall, user, sys, cpu (their sum), rss_kb and bytes (the
# outputs' size). perftool time reads the CPU times to the microsecond.
run_edgeseg() {
  local threads=$1 out="$work/out"
  local start end
  start=$(now)
  if [ -n "$threads" ]; then
    EDGESEG_THREADS=$threads "${run[@]}" "$perftool" time "$work/time" "$edgeseg" "$input" "$out"
  else
    "${run[@]}" "$perftool" time "$work/time" "$edgeseg" "$input" "$out"
  fi
  end=$(now)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  read -r user sys rss_kb <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f", u + s }')
  bytes=$(stat -c %s "$out" "$out"_In.bmp "$out"_Reg.bmp "$out"_Grad.bmp | awk '{ s += $1 } END { print s }')
  rm -f "$out" "$out"_In.bmp "$out"_Reg.bmp "$out"_Grad.bmp "$work/time"
}

# The floor for $bytes of output, its files deleted right after; sets wall.
run_floor() {
  mkdir -p "$work/floor"
  local start end
  start=$(now)
  "${run[@]}" "$perftool" floor "$input" "$bytes" "$work/floor" >/dev/null
  end=$(now)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  rm -rf "$work/floor"
}

# A peer script on the input, its outputs deleted right after; sets wall.
run_peer() {
  local start end
  start=$(now)
  "${run[@]}" /usr/bin/python3 "bench/peers/$1.py" "$input" "$work/peer" >/dev/null
  end=$(now)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  rm -f "$work"/peer*
}

# The largest input last: its gigabyte of output per run keeps the kernel's
# writeback busy for a while, which would slow whatever ran next.
inputs=(
  "realistic 512 512"
  "realistic 2048 2048"
  "realistic 4096 4096"
  "corridor 2048 2048"
  "comb 2048 2048"
  "checker 2048 2048"
  "realistic 16384 4096"
)

if [ -n "${INPUTS:-}" ]; then
  IFS=';' read -r -a inputs <<<"$INPUTS"
fi

rows=()
declare -A realistic_wall
for entry in "${inputs[@]}"; do
  read -r kind w h <<<"$entry"
  name="${kind} ${w}x${h}"
  input="$work/input.txt"
  "$perftool" gen "$kind" "$w" "$h" "$input"
  # Written back before the timing starts, so that its writeback does not
  # run during the measured runs; and in the page cache, as the floor assumes.
  sync
  cat "$input" >/dev/null
  megapixels=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.2f", w * h / 1e6 }')

  # Warm-up: one of each.
  run_edgeseg ""
  run_floor
  run_edgeseg 1
  run_floor

  walls=() users=() systems=() cpus_used=() rss=() floors=() ones=() one_users=() r_all=() r_one=() r_speed=()
  for ((i = 0; i < pairs; i++)); do
    run_edgeseg ""
    all=$wall
    walls+=("$wall") users+=("$user") systems+=("$sys") cpus_used+=("$cpu") rss+=("$rss_kb")
    run_floor
    floors+=("$wall")
    r_all+=("$(ratio "$all" "$wall")")
    run_edgeseg 1
    one=$wall
    ones+=("$wall") one_users+=("$user") rss+=("$rss_kb")
    r_speed+=("$(ratio "$one" "$all")")
    run_floor
    floors+=("$wall")
    r_one+=("$(ratio "$one" "$wall")")
  done
  m_wall=$(printf '%s\n' "${walls[@]}" | median)
  m_user=$(printf '%s\n' "${users[@]}" | median)
  m_sys=$(printf '%s\n' "${systems[@]}" | median)
  cpu_per_mp=$(printf '%s\n' "${cpus_used[@]}" | median | awk -v p="$((w * h))" '{ printf "%.2f", $1 * 1e3 / (p / 1e6) }')
  one=$(printf '%s\n' "${ones[@]}" | median)
  one_user=$(printf '%s\n' "${one_users[@]}" | median)
  floor=$(printf '%s\n' "${floors[@]}" | median)
  peak_kb=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  ratio_all=$(printf '%s\n' "${r_all[@]}" | median)
  ratio_one=$(printf '%s\n' "${r_one[@]}" | median)
  speedup=$(printf '%s\n' "${r_speed[@]}" | median)
  budget_mib=$(awk -v p="$((w * h))" 'BEGIN { printf "%d", (2.5 * p + 32e6) / 1048576 }')
  bytes_per_px=$(awk -v k="$peak_kb" -v p="$((w * h))" 'BEGIN { printf "%.2f", k * 1024 / p }')
  [ "$kind" = realistic ] && realistic_wall[$w.$h]=$m_wall
  versus="-"
  if [ "$kind" != realistic ] && [ -n "${realistic_wall[$w.$h]:-}" ]; then
    versus=$(awk -v a="$m_wall" -v b="${realistic_wall[$w.$h]}" 'BEGIN { printf "%.2f", a / b }')
  fi

  peers=()
  for peer in numpy_scipy opencv; do
    if [ "$peer_pairs" -gt 0 ] && [ $((w * h)) -le $((4096 * 4096)) ]; then
      run_peer "$peer"  # warm-up
      r=()
      for ((i = 0; i < peer_pairs; i++)); do
        run_edgeseg ""
        e=$wall
        run_peer "$peer"
        r+=("$(ratio "$wall" "$e")")
      done
      peers+=("$(printf '%s\n' "${r[@]}" | median | awk '{ printf "%.1f", $1 }')")
    else
      peers+=("-")
    fi
  done

  rows+=("$(printf '%s|%s|%.3f|%.3f|%.3f|%s|%.2f|%.3f|%.3f|%.3f|%.2f|%.2f|%d (%d)|%s|%s|%s|%s' "$name" "$megapixels" \
    "$m_wall" "$m_user" "$m_sys" "$cpu_per_mp" "$ratio_all" "$floor" "$one" "$one_user" "$ratio_one" "$speedup" \
    $((peak_kb / 1024)) "$budget_mib" "$bytes_per_px" "$versus" "${peers[0]}" "${peers[1]}")")
done

echo
echo "$cpus CPUs; $pairs rounds per input (peers: $peer_pairs)${run[*]:+; every command under ${run[*]}}"
echo
echo "| input | MP | all threads s | user s | sys s | CPU ms/MP | all/floor | floor s | 1 thread s | 1 thread user s | 1 thread/floor | speed-up 1→all | peak RSS MiB (budget) | B/px | vs realistic | numpy/edgeseg | OpenCV/edgeseg |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for row in "${rows[@]}"; do
  IFS='|' read -r name mp wall user system cpu_mp rall floor one oneuser rone speed peak bpp versus np cv <<<"$row"
  echo "| $name | $mp | $wall | $user | $system | $cpu_mp | $rall | $floor | $one | $oneuser | $rone | $speed | $peak | $bpp | $versus | $np | $cv |"
done
echo
echo "Ratios (all/floor, 1 thread/floor, speed-up, peers) are medians of the ratios within each round;"
echo "times are medians of the runs. user s and sys s: CPU time in the program and in the kernel on its"
echo "behalf; CPU ms/MP: the median over the runs of their sum, per megapixel. Peak RSS over every run"
echo "(budget: 2.5 bytes per pixel + 32 MB). vs realistic: wall time against the realistic image of the"
echo "same size."
