#!/usr/bin/env bash
# Builds edgeseg and segments the bundled sample image. The four outputs go to
# out/: cells.txt (region labels), cells.txt_In.bmp, cells.txt_Reg.bmp and
# cells.txt_Grad.bmp.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target edgeseg
mkdir -p out
status=0
build/release/edgeseg examples/cells.txt out/cells.txt || status=$?
if [ "$status" -ne 0 ]; then
  echo
  echo "edgeseg failed with exit status $status" >&2
  exit "$status"
fi
echo "wrote:"
ls -l out/cells.txt out/cells.txt_In.bmp out/cells.txt_Reg.bmp out/cells.txt_Grad.bmp
