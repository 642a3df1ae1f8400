#!/usr/bin/env bash
# perftool floor: the files it writes (their sizes with --keep, none left
# without), the thread count it reports (never above the CPUs the process
# may use, under taskset too) and the arguments it refuses.
# Usage: bench/perftool_test.sh PERFTOOL
set -euo pipefail
perftool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$perftool" gen realistic 256 256 "$work/in.txt"
mkdir "$work/out"

# Every count tried, the fastest reported, nothing left behind.
result=$("$perftool" floor "$work/in.txt" 3000000 "$work/out" 2>/dev/null) || fail "floor failed"
read -r seconds threads <<<"$result"
[ -z "$(ls -A "$work/out")" ] || fail "files left: $(ls "$work/out")"
"$perftool" floor-threads | grep -qx "$threads" || fail "T=$threads is not one of the counts tried"
[ "$threads" -le "$(nproc)" ] || fail "T=$threads above the $(nproc) allowed CPUs"
awk -v s="$seconds" 'BEGIN { exit !(s > 0) }' || fail "seconds '$seconds'"
[ "$("$perftool" floor-threads | tail -1)" = "$(nproc)" ] || fail "the allowed CPUs are not tried"

if command -v taskset >/dev/null && taskset -c 0 true 2>/dev/null; then
  [ "$(taskset -c 0 "$perftool" floor-threads | tr '\n' ' ')" = "1 " ] || fail "one CPU: counts other than 1"
  result=$(taskset -c 0 "$perftool" floor "$work/in.txt" 3000000 "$work/out" 2>/dev/null) || fail "one CPU: failed"
  read -r _ threads <<<"$result"
  [ "$threads" = 1 ] || fail "one CPU: T=$threads"
fi

# With --keep the four files stay, sized as asked: split as given, or the
# total in four (the remainder in the first).
sizes() { stat -c %s "$work"/out/floor_{0,1,2,3}_* | tr '\n' ' '; }
cases=(
  "10,0,3000000,1048577|10 0 3000000 1048577 "
  "1000003|250003 250000 250000 250000 "
)
for entry in "${cases[@]}"; do
  IFS='|' read -r bytes expected <<<"$entry"
  "$perftool" floor "$work/in.txt" "$bytes" "$work/out" --threads 3 --keep >/dev/null 2>&1 || fail "$bytes: failed"
  [ "$(sizes)" = "$expected" ] || fail "$bytes: sizes $(sizes), expected $expected"
  rm -f "$work"/out/*
done

# Refused: no number of bytes, --keep with several counts, T below 1 (2);
# a missing input, or a file in the way (1), which is left as it was.
refused=(
  "2|$work/in.txt abc $work/out"
  "2|$work/in.txt 100 $work/out --keep"
  "2|$work/in.txt 100 $work/out --threads 0"
  "1|$work/missing.txt 100 $work/out --threads 1"
)
for entry in "${refused[@]}"; do
  IFS='|' read -r code args <<<"$entry"
  rc=0
  # shellcheck disable=SC2086
  "$perftool" floor $args >/dev/null 2>&1 || rc=$?
  [ "$rc" = "$code" ] || fail "floor $args: exit $rc, expected $code"
done
[ -z "$(ls -A "$work/out")" ] || fail "files left after a refusal"

# A file of the same name in the way (the names carry the process id: a
# subshell's exec keeps it): refused, and the file kept.
(
  echo keep >"$work/out/floor_2_$BASHPID"
  exec "$perftool" floor "$work/in.txt" 100 "$work/out" --threads 1 >/dev/null 2>&1
) && fail "a file in the way not refused"
[ "$(cat "$work"/out/floor_2_*)" = keep ] || fail "the file in the way was changed"
[ "$(ls "$work/out" | wc -l)" = 1 ] || fail "files left beside the one in the way: $(ls "$work/out")"
echo "perftool floor: ok"
