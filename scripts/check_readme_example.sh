#!/usr/bin/env bash
# Checks that each code block of README.md marked
#   <!-- example: PATH -->
# is exactly the file PATH, so the README shows code that CI compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
checked=0
while IFS= read -r path; do
  block=$(awk -v marker="<!-- example: $path -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' README.md)
  if [[ "$block" != "$(cat "$path")" ]]; then
    echo "README.md: the example block differs from $path" >&2
    diff <(printf '%s\n' "$block") "$path" >&2 || true
    status=1
  fi
  checked=$((checked + 1))
done < <(sed -n 's/^<!-- example: \(.*\) -->$/\1/p' README.md)
if [[ $checked -eq 0 ]]; then
  echo "README.md: no example block found" >&2
  exit 1
fi
exit "$status"
