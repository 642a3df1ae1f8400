#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each for SECONDS on a
# scratch copy of its committed corpus (the committed seeds are never
# changed). Exits non-zero when any target finds a crash; the reproducer is
# left in build/fuzz/work/TARGET/artifacts/.
# Usage: fuzz/run.sh SECONDS [TARGET...]   (targets: reader pipeline regions realistic imagefile)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reader pipeline regions realistic imagefile)

# clang and its libFuzzer and sanitizer runtimes, when missing.
EDGESEG_FUZZ_DEPS=1 bash scripts/deps.sh

build=build/fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEDGESEG_FUZZ=ON -DEDGESEG_TESTS=OFF -DEDGESEG_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  case $target in
    reader) extra=(-dict="$PWD/fuzz/text.dict" -max_len=4096) ;;
    # The program's reasons and warnings on standard error would flood the log;
    # libFuzzer keeps its own output and the sanitizers' reports.
    pipeline) extra=(-dict="$PWD/fuzz/text.dict" -max_len=16384 -close_fd_mask=2) ;;
    regions) extra=(-max_len=1604) ;;
    realistic) extra=(-max_len=256) ;;
    imagefile) extra=(-dict="$PWD/fuzz/image.dict" -max_len=16384) ;;
    *) echo "unknown target: $target" >&2; exit 2 ;;
  esac
  work=$build/work/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  echo "== fuzz_$target for ${seconds}s"
  # One process, one input at a time: the machine is shared.
  if ! "$build/fuzz/fuzz_$target" "$work/corpus" -max_total_time="$seconds" -timeout=10 \
      -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${extra[@]}"; then
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]} (see $build/work/*/artifacts/)" >&2
  exit 1
fi
