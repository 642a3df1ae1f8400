#!/usr/bin/env bash
# Checks that every C++ file git tracks is laid out as .clang-format says;
# lists the files that are not and fails. `clang-format -i FILE` lays one
# out. Tables of cases keep their hand-made layout between
# "// clang-format off" and "// clang-format on".
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format.sh: clang-format is not installed (scripts/deps.sh installs it)" >&2; exit 2; }
bad=()
while IFS= read -r -d '' file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files -z '*.h' '*.cpp')
if [ ${#bad[@]} -gt 0 ]; then
  printf 'not formatted (clang-format -i FILE): %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "every C++ file is formatted"
