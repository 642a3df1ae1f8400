#!/usr/bin/env bash
# Peak RSS and time of images of one pixel count at several shapes: 4, 8, 32
# and 256 pixels wide and as tall as the count makes them, and square; each
# as text and as an uncompressed TIFF. The images are generated (a gentle
# ramp with noise, rings, and blocks of bright and dark columns that give
# regions even at 4 pixels wide). The binaries given alternate, a run of
# each in turn (A B A B ...) after a warm-up, each run's outputs deleted
# right after it; prints for every input and binary the largest peak RSS
# over the runs against its budget of 2.5 bytes a pixel plus 32 MB, and the
# median wall and CPU (user + system) seconds with the CPU per pixel against
# the square image's.
# Usage: bench/shapes.sh [PIXELS] [ROUNDS] [BINARY...]
#        (default 40000000, 5, build/release/edgeseg)
set -euo pipefail
cd "$(dirname "$0")/.."
pixels=${1:-40000000}
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=(build/release/edgeseg)

/usr/bin/python3 -c 'import numpy, tifffile' >/dev/null 2>&1 || {
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends python3-numpy python3-tifffile
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
side=$(/usr/bin/python3 -c "import math; print(math.isqrt($pixels))")
shapes=("4 $((pixels / 4))" "8 $((pixels / 8))" "32 $((pixels / 32))" "256 $((pixels / 256))" "$side $side")
for shape in "${shapes[@]}"; do
  read -r w h <<<"$shape"
  /usr/bin/python3 - "$w" "$h" "$work/w$w" <<'EOF'
import sys
import numpy as np
import tifffile
w, h, stem = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(w * 7919 + h)
y = np.arange(h, dtype=np.float64)[:, None]
x = np.arange(w, dtype=np.float64)[None, :]
d = np.hypot(y % 37 - 18.5, x % 41 - 20.5)
image = 400 + 150 * np.sin(y / 90) + 0.3 * x + (np.abs(d - 9) < 2) * 350.0 + (d < 5) * 180.0
if w < 64:
    image = image + np.where((y % 37 < 14) & (x % 41 < 30), (np.arange(w) % 2) * 300.0, 0.0)
image = np.clip(np.rint(image + rng.normal(0, 6, size=(h, w))), 100, 999).astype(np.uint16)
tifffile.imwrite(stem + ".tif", image, rowsperstrip=max(1, 65536 // w))
# Three digits a sample: the text is four bytes a sample.
v = image.astype(np.int32)
text = np.empty((h, w, 4), dtype=np.uint8)
text[:, :, 0], text[:, :, 1], text[:, :, 2], text[:, :, 3] = 48 + v // 100, 48 + v // 10 % 10, 48 + v % 10, 32
text[:, -1, 3] = 10
open(stem + ".txt", "wb").write(text.tobytes())
EOF
done
sync

/usr/bin/python3 - "$work" "$rounds" "$side" "${binaries[@]}" <<'EOF'
import glob, os, statistics, subprocess, sys, time
work, rounds, side, binaries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]

def width(path):
    return int(os.path.basename(path)[1:].split(".")[0])

# The square first, as the yardstick of the CPU per pixel; then by width.
inputs = sorted(glob.glob(work + "/w*.*"), key=lambda p: (p.endswith(".tif"), width(p) != side, width(p)))

def run(binary, path):
    # Through GNU time for the peak RSS: a child forked from this script
    # would count the script's own pages in it. The CPU comes from the
    # rusage of time's child, to the microsecond.
    start = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", work + "/rss", binary, path, work + "/out"],
                         stdout=subprocess.DEVNULL)
    _, status, use = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    for f in glob.glob(work + "/out*"):
        os.remove(f)
    if status != 0:
        sys.exit(f"{binary} {path}: status {status}")
    return wall, use.ru_utime + use.ru_stime, int(open(work + "/rss").read().split()[-1]) / 1024

square = {}
print(f"{'input':>10} {'binary':>28} {'peak RSS MiB (budget)':>22} {'wall s':>7} {'CPU s':>6} {'CPU ns/px':>9} {'vs square':>9}")
for path in inputs:
    count = os.path.getsize(path.rsplit(".", 1)[0] + ".txt") // 4  # four bytes a sample
    budget = (2.5 * count + 32e6) / 2**20
    for b in binaries:
        run(b, path)  # warm-up
    runs = {b: [] for b in binaries}
    for _ in range(rounds):
        for b in binaries:
            runs[b].append(run(b, path))
    for b in binaries:
        wall = statistics.median(r[0] for r in runs[b])
        cpu = statistics.median(r[1] for r in runs[b])
        rss = max(r[2] for r in runs[b])
        per = cpu / count * 1e9
        key = (path.endswith(".tif"), b)
        if width(path) == side:
            square[key] = per
        print(f"{os.path.basename(path):>10} {b[-28:]:>28} {rss:>14.1f} ({budget:.0f}) {wall:>7.3f} {cpu:>6.3f}"
              f" {per:>9.1f} {per / square[key]:>9.2f}")
EOF
