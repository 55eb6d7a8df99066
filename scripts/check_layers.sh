#!/usr/bin/env bash
# Fails when an include runs from a lower layer to a higher one: in the
# gateway library (backend/fix/), support -> codec -> transport / store ->
# session -> app; in the bridge (backend/bridge/), records / publish ->
# config -> pump -> monitor, with testing on its own. docs/architecture.md
# draws the same rules. The gateway's public headers (fix/<name>.h) may be
# included anywhere; the library's own tests and benchmarks (*_test.cc,
# *_bench.cc), which drive a component through the engine, are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each folder may include: "fix/<layer>" and "bridge/<room>" prefixes.
declare -A allowed=(
  [backend/fix/include]=""
  [backend/fix/support]="fix/support"
  [backend/fix/codec]="fix/support fix/codec"
  [backend/fix/transport]="fix/support fix/codec fix/transport"
  [backend/fix/store]="fix/support fix/codec fix/store"
  [backend/fix/session]="fix/support fix/codec fix/transport fix/store fix/session"
  [backend/fix/app]="fix/support fix/codec fix/transport fix/store fix/session fix/app"
  [backend/bridge/records]="bridge/records"
  [backend/bridge/publish]="bridge/publish"
  [backend/bridge/config]="fix/codec bridge/config bridge/records bridge/publish"
  [backend/bridge/pump]="fix/support bridge/pump bridge/config bridge/records bridge/publish"
  [backend/bridge/monitor]="fix/support bridge/monitor bridge/pump bridge/config bridge/records bridge/publish"
  [backend/bridge/testing]="fix/support bridge/testing"
)

bad=0
for dir in "${!allowed[@]}"; do
  while IFS= read -r file; do
    case "$file" in *_test.cc | *_bench.cc) continue ;; esac
    while IFS= read -r target; do
      # A public header of the gateway: fix/<name>.h.
      [[ "$target" =~ ^fix/[^/]+\.h$ ]] && continue
      ok=0
      for prefix in ${allowed[$dir]}; do
        [[ "$target" == "$prefix"/* ]] && ok=1
      done
      if ((ok == 0)); then
        echo "$file includes $target"
        bad=1
      fi
    done < <(sed -n 's/^#include "\(\(fix\|bridge\)\/[^"]*\)".*/\1/p' "$file")
  done < <(git ls-files "$dir/*.h" "$dir/*.cc")
done
if ((bad)); then
  echo "an include runs against the layers (docs/architecture.md)"
  exit 1
fi
echo "layers: every include runs down"
