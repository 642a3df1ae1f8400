#!/usr/bin/env bash
# End-to-end performance tables: edgeseg against the parallel I/O floor, with
# all threads and with one, and against the same pipeline written with
# numpy/scipy and with OpenCV (bench/peers/); then one image in every input
# format, with all threads, on 2 CPUs and on one thread, each against its
# own floor (and against `vips avg` where vips is installed).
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
#   FORMAT_SIZES="w h;..."  the sizes of the formats table (default
#                           "4096 4096;16384 4096")
#   TABLES="inputs formats" the tables to make (default both)
#   QUICK=1                 few rounds for a first look: PAIRS=3,
#                           PEER_PAIRS=1, formats at 4096 x 4096 only (each
#                           still overridable)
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
# The floor (perftool floor) is the parallel floor: the input read by T
# threads in 1 MiB preads from the page cache, then as many bytes as the
# four outputs hold, split as they split, written into four new files
# allocated ahead by T threads taking 1 MiB pwrites in turn across the files.
# It is timed like edgeseg, as a process from start to exit, at one T a
# process (--threads T): the warm-up of each configuration times the floor
# three times at each T of `perftool floor-threads` (1, 2, 4, 8 and the CPUs
# the process may use, so at most 2 under taskset -c 0,1) and keeps the
# fastest T (by the median) for the measured rounds; the one-thread
# configuration compares with the floor at T = 1. The floor's files are
# removed after each run, outside its timing, as edgeseg's outputs are.
#
# Fair pairing: the commands alternate, so that each meets the machine (its
# load, the page cache, background writeback) in the same state as the one it
# is compared with. Each round runs edgeseg with all threads, the floor at
# the warm-up's T, edgeseg with EDGESEG_THREADS=1 and the floor at T = 1,
# after a warm-up of each; every run's output files are deleted right after
# it. A figure in
# the table is the median over the rounds of the ratio within each round
# (all threads / the floor after it, one thread / the floor after it, one
# thread / all threads); times are medians of the runs. The peers alternate
# with edgeseg (all threads) the same way.
#
# Formats table: one realistic image (perftool gen, the same samples) as
# text, uncompressed TIFF, binary PGM, TIFF deflate + horizontal predictor in
# strips of 64 rows, TIFF deflate in 256 x 256 tiles and 16-bit PNG (written
# by tifffile and Pillow). For each file three configurations, one after the
# other: all threads, 2 CPUs (`taskset -c 0,1` on edgeseg and on the floor,
# the stand-in for a 2-CPU machine) and one thread (EDGESEG_THREADS=1); each
# is a warm-up (edgeseg once, the choice of T) then PAIRS rounds of edgeseg
# and the floor after it (A B A B ...), a figure being the median of the
# ratios within the rounds. Where `vips` (libvips-tools) is installed, the
# PNG and deflate TIFF rows add `vips avg FILE` (decode and mean), PAIRS
# rounds alternating with edgeseg (all threads).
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
/usr/bin/python3 -c 'import tifffile' >/dev/null 2>&1 || need+=(python3-tifffile)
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
quick=${QUICK:-0}
if [ "$quick" = 1 ]; then
  pairs=${PAIRS:-3}
  peer_pairs=${PEER_PAIRS:-1}
  format_sizes=${FORMAT_SIZES:-4096 4096}
else
  pairs=${PAIRS:-7}
  peer_pairs=${PEER_PAIRS:-3}
  format_sizes=${FORMAT_SIZES:-4096 4096;16384 4096}
fi
tables=${TABLES:-inputs formats}
pin=()  # the CPU pinning of edgeseg and the floor (taskset), none by default
cpus=$(nproc)

# seconds since the epoch, microseconds
now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

# Runs edgeseg (THREADS= empty for the default) on the input, under $pin,
# deletes its outputs, and sets wall, user, sys, cpu (their sum), rss_kb
# and sizes (the four outputs' sizes, for the floor).
# perftool time reads the CPU times to the microsecond.
run_edgeseg() {
  local threads=$1 out="$work/out"
  local start end
  start=$(now)
  if [ -n "$threads" ]; then
    EDGESEG_THREADS=$threads "${run[@]}" "${pin[@]}" "$perftool" time "$work/time" "$edgeseg" "$input" "$out"
  else
    "${run[@]}" "${pin[@]}" "$perftool" time "$work/time" "$edgeseg" "$input" "$out"
  fi
  end=$(now)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  read -r user sys rss_kb <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.6f", u + s }')
  sizes=$(stat -c %s "$out" "$out"_In.bmp "$out"_Reg.bmp "$out"_Grad.bmp | paste -sd,)
  rm -f "$out" "$out"_In.bmp "$out"_Reg.bmp "$out"_Grad.bmp "$work/time"
}

# The floor at T=$1 threads for the last run's $sizes, under $pin, its files
# deleted right after; sets wall.
run_floor() {
  mkdir -p "$work/floor"
  local start end
  start=$(now)
  "${run[@]}" "${pin[@]}" "$perftool" floor "$input" "$sizes" "$work/floor" --threads "$1" --keep 2>/dev/null >/dev/null
  end=$(now)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
  rm -rf "$work/floor"
}

# The warm-up's choice of T under $pin: the floor three times at each count
# perftool offers, in turn; sets floor_threads to the count of the lowest
# median.
pick_floor_threads() {
  local counts t try best=""
  mapfile -t counts < <("${pin[@]}" "$perftool" floor-threads)
  declare -A times=()
  for ((try = 0; try < 3; try++)); do
    for t in "${counts[@]}"; do
      run_floor "$t"
      times[$t]="${times[$t]:-} $wall"
    done
  done
  for t in "${counts[@]}"; do
    local m
    m=$(tr ' ' '\n' <<<"${times[$t]}" | grep . | median)
    if [ -z "$best" ] || awk -v a="$m" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$m floor_threads=$t
    fi
  done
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
[[ " $tables " == *" inputs "* ]] || inputs=()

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

  # Warm-up: one of each, and the floor's T for all threads.
  run_edgeseg ""
  pick_floor_threads
  run_edgeseg 1
  run_floor 1

  walls=() users=() systems=() cpus_used=() rss=() floors=() one_floors=() ones=() one_users=() r_all=() r_one=() r_speed=()
  for ((i = 0; i < pairs; i++)); do
    run_edgeseg ""
    all=$wall
    walls+=("$wall") users+=("$user") systems+=("$sys") cpus_used+=("$cpu") rss+=("$rss_kb")
    run_floor "$floor_threads"
    floors+=("$wall")
    r_all+=("$(ratio "$all" "$wall")")
    run_edgeseg 1
    one=$wall
    ones+=("$wall") one_users+=("$user") rss+=("$rss_kb")
    r_speed+=("$(ratio "$one" "$all")")
    run_floor 1
    one_floors+=("$wall")
    r_one+=("$(ratio "$one" "$wall")")
  done
  m_wall=$(printf '%s\n' "${walls[@]}" | median)
  m_user=$(printf '%s\n' "${users[@]}" | median)
  m_sys=$(printf '%s\n' "${systems[@]}" | median)
  cpu_per_mp=$(printf '%s\n' "${cpus_used[@]}" | median | awk -v p="$((w * h))" '{ printf "%.2f", $1 * 1e3 / (p / 1e6) }')
  one=$(printf '%s\n' "${ones[@]}" | median)
  one_user=$(printf '%s\n' "${one_users[@]}" | median)
  floor=$(printf '%s\n' "${floors[@]}" | median)
  one_floor=$(printf '%s\n' "${one_floors[@]}" | median)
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

  rows+=("$(printf '%s|%s|%.3f|%.3f|%.3f|%s|%.2f|%.3f (%d)|%.3f|%.3f|%.3f|%.2f|%.2f|%d (%d)|%s|%s|%s|%s' "$name" "$megapixels" \
    "$m_wall" "$m_user" "$m_sys" "$cpu_per_mp" "$ratio_all" "$floor" "$floor_threads" "$one" "$one_floor" "$one_user" "$ratio_one" "$speedup" \
    $((peak_kb / 1024)) "$budget_mib" "$bytes_per_px" "$versus" "${peers[0]}" "${peers[1]}")")
done

if [ ${#rows[@]} -gt 0 ]; then
  echo
  echo "$cpus CPUs; $pairs rounds per input (peers: $peer_pairs)${run[*]:+; every command under ${run[*]}}"
  echo
  echo "| input | MP | all threads s | user s | sys s | CPU ms/MP | all/floor | floor s (T) | 1 thread s | 1-thread floor s | 1 thread user s | 1 thread/1-thread floor | speed-up 1→all | peak RSS MiB (budget) | B/px | vs realistic | numpy/edgeseg | OpenCV/edgeseg |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for row in "${rows[@]}"; do
    IFS='|' read -r name mp wall user system cpu_mp rall floor one onefloor oneuser rone speed peak bpp versus np cv <<<"$row"
    echo "| $name | $mp | $wall | $user | $system | $cpu_mp | $rall | $floor | $one | $onefloor | $oneuser | $rone | $speed | $peak | $bpp | $versus | $np | $cv |"
  done
  echo
  echo "Ratios (all/floor, 1 thread/floor, speed-up, peers) are medians of the ratios within each round;"
  echo "times are medians of the runs. user s and sys s: CPU time in the program and in the kernel on its"
  echo "behalf; CPU ms/MP: the median over the runs of their sum, per megapixel. Peak RSS over every run"
  echo "(budget: 2.5 bytes per pixel + 32 MB). vs realistic: wall time against the realistic image of the"
  echo "same size."
  echo "floor: the parallel floor at the T (threads) the warm-up found fastest; 1-thread floor: at T = 1."
fi

# One configuration of a formats row: the warm-up (edgeseg once, then the
# floor's T under $pin, or T = 1 when THREADS is 1), then $pairs rounds of
# edgeseg and the floor after it. Sets cfg_wall, cfg_floor, cfg_t and
# cfg_ratio (the median of the rounds' ratios).
format_config() {
  local threads=$1 i e walls=() floors=() ratios=()
  run_edgeseg "$threads"
  if [ "$threads" = 1 ]; then
    floor_threads=1
    run_floor 1
  else
    pick_floor_threads
  fi
  for ((i = 0; i < pairs; i++)); do
    run_edgeseg "$threads"
    e=$wall
    walls+=("$wall")
    run_floor "$floor_threads"
    floors+=("$wall")
    ratios+=("$(ratio "$e" "$wall")")
  done
  cfg_wall=$(printf '%s\n' "${walls[@]}" | median)
  cfg_floor=$(printf '%s\n' "${floors[@]}" | median)
  cfg_t=$floor_threads
  cfg_ratio=$(printf '%s\n' "${ratios[@]}" | median)
  printf -v cfg_wall '%.3f' "$cfg_wall"
  printf -v cfg_floor '%.3f' "$cfg_floor"
  printf -v cfg_ratio '%.2f' "$cfg_ratio"
}

# `vips avg` on the input (decode and mean) against edgeseg with all
# threads, alternating after a warm-up of each; sets vips_wall (median) and
# vips_ratio (median of vips / edgeseg within the rounds).
vips_config() {
  local i e start end walls=() ratios=()
  run_edgeseg ""
  vips avg "$input" >/dev/null
  for ((i = 0; i < pairs; i++)); do
    run_edgeseg ""
    e=$wall
    start=$(now)
    "${run[@]}" vips avg "$input" >/dev/null
    end=$(now)
    wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')
    walls+=("$wall")
    ratios+=("$(ratio "$wall" "$e")")
  done
  vips_wall=$(printf '%s\n' "${walls[@]}" | median)
  vips_ratio=$(printf '%s\n' "${ratios[@]}" | median)
  printf -v vips_wall '%.3f' "$vips_wall"
  printf -v vips_ratio '%.2f' "$vips_ratio"
}

# The formats, each file made from the same samples: perftool writes the text
# and the PGM, tifffile the TIFFs and Pillow the PNG (from the PGM's samples).
make_formats() {
  "$perftool" gen realistic "$1" "$2" "$work/image.txt"
  "$perftool" gen realistic "$1" "$2" "$work/image.pgm"
  /usr/bin/python3 - "$work" "$1" "$2" <<'EOF'
import sys
import numpy as np
import tifffile
from PIL import Image
work, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(work + "/image.pgm", "rb").read()
samples = np.frombuffer(data[len(data) - 2 * w * h:], dtype=">u2").reshape(h, w).astype(np.uint16)
tifffile.imwrite(work + "/image.tif", samples)
tifffile.imwrite(work + "/image_strips.tif", samples, compression="zlib", predictor=True, rowsperstrip=64)
tifffile.imwrite(work + "/image_tiles.tif", samples, compression="zlib", tile=(256, 256))
Image.fromarray(samples).save(work + "/image.png")  # 16-bit, zlib level 6
EOF
}

formats=(
  "text|image.txt|"
  "TIFF, uncompressed|image.tif|"
  "PGM|image.pgm|"
  "TIFF, deflate + predictor, strips of 64 rows|image_strips.tif|vips"
  "TIFF, deflate, 256² tiles|image_tiles.tif|vips"
  "PNG, 16-bit|image.png|vips"
)
have_vips=0
command -v vips >/dev/null && have_vips=1
two_cpus=0
taskset -c 0,1 true 2>/dev/null && two_cpus=1

format_rows=()
sizes_list=()
[[ " $tables " == *" formats "* ]] && IFS=';' read -r -a sizes_list <<<"$format_sizes"
for size in "${sizes_list[@]}"; do
  read -r w h <<<"$size"
  make_formats "$w" "$h"
  for entry in "${formats[@]}"; do
    IFS='|' read -r name file with_vips <<<"$entry"
    input="$work/$file"
    sync
    cat "$input" >/dev/null
    file_mb=$(stat -c %s "$input" | awk '{ printf "%.1f", $1 / 1e6 }')
    pin=()
    format_config ""
    row="${w}x${h}|$name|$file_mb|$cfg_wall|$cfg_floor ($cfg_t)|$cfg_ratio"
    if [ "$two_cpus" = 1 ]; then
      pin=(taskset -c "0,1")
      format_config ""
      pin=()
      row+="|$cfg_wall|$cfg_floor ($cfg_t)|$cfg_ratio"
    else
      row+="|-|-|-"
    fi
    format_config 1
    row+="|$cfg_wall|$cfg_floor|$cfg_ratio"
    if [ "$have_vips" = 1 ]; then
      if [ -n "$with_vips" ]; then
        vips_config
        row+="|$vips_wall|$vips_ratio"
      else
        row+="|-|-"
      fi
    fi
    format_rows+=("$row")
  done
  rm -f "$work"/image*
done

if [ ${#format_rows[@]} -gt 0 ]; then
  echo
  echo "Formats: $cpus CPUs; $pairs rounds per configuration${run[*]:+; every command under ${run[*]}}"
  echo
  header="| size | input (same image) | file MB | all threads s | floor s (T) | all threads/floor | 2 CPUs s | 2-CPU floor s (T) | 2 CPUs/floor | 1 thread s | 1-thread floor s | 1 thread/floor |"
  rule="|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  if [ "$have_vips" = 1 ]; then
    header+=" vips avg s | vips avg/all threads |"
    rule+="---:|---:|"
  fi
  echo "$header"
  echo "$rule"
  for row in "${format_rows[@]}"; do
    echo "| ${row//|/ | } |"
  done
  echo
  echo "Each configuration: a warm-up, then edgeseg and its floor alternating; a ratio is the median of the"
  echo "ratios within the rounds, a time the median of the runs. floor: the parallel floor at the fastest"
  echo "T (threads) of the warm-up; 2 CPUs: edgeseg and the floor under taskset -c 0,1 (the stand-in for a"
  echo "2-CPU machine); 1 thread: EDGESEG_THREADS=1 against the floor at T = 1."
  [ "$have_vips" = 1 ] || echo "vips is not installed (libvips-tools): no vips avg column."
fi
