#!/usr/bin/env bash
# Builds the gateway and runs the whole test suite. Installs what is missing
# first (Debian packages via scripts/bootstrap.sh).
#   FIX_PRESET=asan|tsan|ci scripts/test.sh   -- another CMake preset
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
preset="${FIX_PRESET:-default}"
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset"
