#!/usr/bin/env bash
# Formats the C++ sources with clang-format 19 and the repository's
# .clang-format.
#   scripts/format.sh              format every tracked source in place
#   scripts/format.sh FILE...      format these files in place
#   scripts/format.sh --check      fail, listing them, when a tracked source
#                                  is not formatted (what CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-19}"
command -v "$CLANG_FORMAT" >/dev/null || scripts/bootstrap.sh

check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*.cc' '*.h')
fi

if ((check == 0)); then
  "$CLANG_FORMAT" -i "${files[@]}"
  exit 0
fi

bad=()
for f in "${files[@]}"; do
  if ! "$CLANG_FORMAT" --dry-run --Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if ((${#bad[@]})); then
  echo "not formatted (run scripts/format.sh):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ${#files[@]} files clean"
