#!/usr/bin/env bash
# Runs the program of several builds on the same inputs and checks that every
# build gives the same bytes: the four output files, standard output,
# standard error and the exit status. The default builds are the x86-64
# release and portable presets and their AArch64 counterparts, run under
# qemu-user; each is configured and built when its program is missing.
#
# Inputs: the golden cases (tests/golden), every fuzz seed (fuzz/corpus, each
# file given to the program as its input file) and the benchmark generator's
# images (bench/perftool.cpp: realistic, corridor, comb and checker at
# SIZE x SIZE, 1024 unless EDGESEG_CROSS_SIZE says otherwise). The fuzz
# targets' own replay programs are run on their corpora under each build too.
#
# Usage: scripts/cross_check.sh [PRESET...]   (the first preset is the one
# the others are compared with; a name containing "aarch64" runs under
# qemu-aarch64). Exit status 0 when all agree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(release portable aarch64 aarch64-portable)
size=${EDGESEG_CROSS_SIZE:-1024}
work=$root/build/cross_check
rm -rf "$work"
mkdir -p "$work/inputs"

emulator_of() {
  case $1 in *aarch64*) echo qemu-aarch64 ;; *) echo "" ;; esac
}

for preset in "${presets[@]}"; do
  if [ ! -x "build/$preset/edgeseg" ] || [ ! -x "build/$preset/fuzz/replay_pipeline" ]; then
    echo "== building $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" --target edgeseg \
      replay_reader replay_pipeline replay_regions replay_realistic replay_imagefile >/dev/null
  fi
done

# The inputs, named by where they come from.
for dir in tests/golden/*/; do
  cp "$dir/input.txt" "$work/inputs/golden-$(basename "$dir")"
done
for file in fuzz/corpus/*/*; do
  target=$(basename "$(dirname "$file")")
  cp "$file" "$work/inputs/seed-$target-$(basename "$file")"
done
g++ -std=c++20 -O2 -I"$root" bench/perftool.cpp -o "$work/perftool"
for kind in realistic corridor comb checker; do
  "$work/perftool" gen "$kind" "$size" "$size" "$work/inputs/bench-$kind-$size"
done
count=$(ls "$work/inputs" | wc -l)

# One line per input: status, then a digest of each output and stream.
for preset in "${presets[@]}"; do
  emulator=$(emulator_of "$preset")
  program=$root/build/$preset/edgeseg
  summary=$work/$preset.txt
  : >"$summary"
  start=$(date +%s)
  for input in "$work/inputs"/*; do
    name=$(basename "$input")
    run=$work/run-$preset
    rm -rf "$run"
    mkdir -p "$run"
    cp "$input" "$run/input"
    status=0
    (cd "$run" && $emulator "$program" input out >stdout 2>stderr) || status=$?
    line="$name status=$status"
    for file in out out_In.bmp out_Reg.bmp out_Grad.bmp stdout stderr; do
      if [ -f "$run/$file" ]; then
        line+=" $file=$(sha256sum "$run/$file" | cut -c1-16)"
      else
        line+=" $file=absent"
      fi
    done
    echo "$line" >>"$summary"
  done
  replays=0
  for target in reader pipeline regions realistic imagefile; do
    if ! $emulator "build/$preset/fuzz/replay_$target" "fuzz/corpus/$target" >"$work/replay.log" 2>&1; then
      cat "$work/replay.log"
      echo "$preset: replay_$target failed"
      exit 1
    fi
    replays=$((replays + 1))
  done
  echo "$preset: $count inputs run, $replays fuzz replays passed, $(($(date +%s) - start)) s"
done
rm -rf "$work"/run-*

reference=${presets[0]}
failed=0
for preset in "${presets[@]:1}"; do
  if cmp -s "$work/$reference.txt" "$work/$preset.txt"; then
    echo "$preset: all $count inputs give the same bytes as $reference"
  else
    echo "$preset: differs from $reference on:"
    diff "$work/$reference.txt" "$work/$preset.txt" | grep '^>' | cut -d' ' -f2 | sed 's/^/  /'
    failed=1
  fi
done
ok=$(grep -c ' status=0 ' "$work/$reference.txt" || true)
echo "$count inputs ($ok successful runs), ${#presets[@]} builds: $([ $failed = 0 ] && echo identical || echo DIFFERENT)"
exit $failed
