#!/usr/bin/env bash
# Builds and runs every test. Usage: scripts/test.sh [PRESET...]
# The presets are those of CMakePresets.json (release, debug, clang, asan, portable, tsan,
# aarch64, aarch64-portable: the last two cross-built, their tests run under
# qemu-user); the default is release. EDGESEG_WERROR=ON turns warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release)
bash scripts/deps.sh "${presets[@]}"

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" -DEDGESEG_WERROR="${EDGESEG_WERROR:-OFF}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
