#!/usr/bin/env bash
# Runs edgeseg once on a large generated image and checks its four outputs.
# Not part of CI: the default 20000 x 20000 image is a 2 GB text file, the
# outputs take about 7 GB more and the run needs several GB of memory.
#
# Usage: bench/large.sh [WIDTH [HEIGHT]]
#   EDGESEG=path/to/edgeseg   program to run (default build/release/edgeseg,
#                             built with the release preset when missing)
#   TMPDIR=dir                where the files go (default /tmp); removed after
#
# Prints the wall time and peak resident memory of the run, the number of
# regions, and fails when an output is missing, of the wrong size or not a
# well-formed label text of WIDTH x HEIGHT.
set -euo pipefail
cd "$(dirname "$0")/.."

width=${1:-20000}
height=${2:-$width}
program=${EDGESEG:-build/release/edgeseg}
if [ ! -x "$program" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target edgeseg >/dev/null
fi
program=$(realpath "$program")

work=$(mktemp -d "${TMPDIR:-/tmp}/edgeseg-large.XXXXXX")
trap 'rm -rf "$work"' EXIT

# About 5 bytes of input text and 2 of labels per pixel, 12 bytes of previews.
need_kb=$(( width * height * 20 / 1024 ))
free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "not enough space in $work: $((free_kb / 1048576)) GiB free, about $((need_kb / 1048576)) GiB needed" >&2
  exit 1
fi

# The generator and checker: a few dozen lines of C++, compiled here so that
# gigabytes of text take seconds, not the minutes of a script language.
cat > "$work/tool.cpp" <<'EOF'
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Cells on a flat background with a little noise: one cell of random size and
// brightness in each 64 x 64 tile, a bright membrane around a mid-grey inside.
static uint64_t Mix(uint64_t x) {
  x ^= x >> 33; x *= 0xff51afd7ed558ccdULL; x ^= x >> 33; x *= 0xc4ceb9fe1a85ec53ULL; x ^= x >> 33;
  return x;
}

static int Generate(long width, long height) {
  std::vector<char> line(static_cast<size_t>(width) * 6 + 1);
  uint64_t noise = 42;
  for (long y = 0; y < height; ++y) {
    char* out = line.data();
    for (long x = 0; x < width; ++x) {
      const uint64_t tile = Mix(static_cast<uint64_t>(y / 64) * 1000003u + static_cast<uint64_t>(x / 64));
      const long cx = 32 + static_cast<long>(tile % 9) - 4;
      const long cy = 32 + static_cast<long>((tile >> 8) % 9) - 4;
      const long r = 12 + static_cast<long>((tile >> 16) % 14);
      const long dx = x % 64 - cx, dy = y % 64 - cy;
      const long d2 = dx * dx + dy * dy;
      noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
      long v = 700 + static_cast<long>((noise >> 40) % 4);
      if (d2 <= r * r) v = d2 >= (r - 3) * (r - 3) ? 3000 + static_cast<long>((tile >> 24) % 400) : 1700;
      char digits[8];
      int n = 0;
      do { digits[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v > 0);
      while (n > 0) *out++ = digits[--n];
      *out++ = x + 1 < width ? ' ' : '\n';
    }
    if (fwrite(line.data(), 1, static_cast<size_t>(out - line.data()), stdout) != static_cast<size_t>(out - line.data()))
      return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

// The writer's form exactly: decimal values without leading zeros, one space
// between values, every line ended by one line feed; width values a line and
// height lines. Prints the largest label.
static int Check(const char* path, long width, long height) {
  FILE* f = fopen(path, "rb");
  if (!f) return 1;
  std::vector<char> buf(1 << 24);
  long lines = 0, values = 0;
  uint64_t value = 0, largest = 0;
  int digits = 0;
  bool leadingZero = false;
  char prev = '\n';
  size_t got;
  while ((got = fread(buf.data(), 1, buf.size(), f)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        if (digits == 1 && value == 0) leadingZero = true;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
      } else if (c == ' ' || c == '\n') {
        if (digits == 0 || leadingZero || value > 4294967295u) { fprintf(stderr, "bad value at line %ld\n", lines); return 1; }
        if (value > largest) largest = value;
        ++values;
        value = 0; digits = 0;
        if (c == '\n') {
          if (values != width) { fprintf(stderr, "line %ld holds %ld values\n", lines, values); return 1; }
          values = 0;
          ++lines;
        }
      } else {
        fprintf(stderr, "unexpected byte %d at line %ld\n", c, lines);
        return 1;
      }
      prev = c;
    }
  }
  fclose(f);
  if (prev != '\n' || lines != height) { fprintf(stderr, "%ld lines, last byte %d\n", lines, prev); return 1; }
  printf("%llu\n", static_cast<unsigned long long>(largest));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "gen") == 0) return Generate(atol(argv[2]), atol(argv[3]));
  if (argc == 5 && strcmp(argv[1], "check") == 0) return Check(argv[2], atol(argv[3]), atol(argv[4]));
  return 2;
}
EOF
c++ -std=c++17 -O2 -o "$work/tool" "$work/tool.cpp"

start=$(date +%s.%N)
"$work/tool" gen "$width" "$height" > "$work/in.txt"
echo "generated ${width} x ${height}: $(stat -c %s "$work/in.txt") bytes in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s"

status=0
/usr/bin/time -v -o "$work/time.txt" "$program" "$work/in.txt" "$work/out" > "$work/stdout.txt" || status=$?
echo "exit status $status, output: '$(cat "$work/stdout.txt")'"
grep -E 'Elapsed \(wall clock\)|Maximum resident set size' "$work/time.txt" | sed 's/^[[:space:]]*//'
[ "$status" -eq 0 ] || exit 1

fail=0
expect_size() {
  local file=$1 bytes=$2 actual
  actual=$(stat -c %s "$file" 2>/dev/null || echo missing)
  if [ "$actual" != "$bytes" ]; then
    echo "FAIL $(basename "$file"): $actual bytes, expected $bytes"
    fail=1
  else
    echo "ok   $(basename "$file"): $bytes bytes"
  fi
}
expect_size "$work/out_In.bmp" $(( 54 + 4 * width * height ))
expect_size "$work/out_Reg.bmp" $(( 54 + 4 * width * height ))
expect_size "$work/out_Grad.bmp" $(( 54 + 4 * (width - 1) * (height - 1) ))
if regions=$("$work/tool" check "$work/out" "$width" "$height"); then
  echo "ok   out: ${width} x ${height} labels, $(stat -c %s "$work/out") bytes, $regions regions"
else
  echo "FAIL out: not a label text of ${width} x ${height}"
  fail=1
fi
exit $fail
