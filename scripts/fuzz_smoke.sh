#!/usr/bin/env bash
# Fuzz smoke: builds the libFuzzer targets (CMake preset "fuzz": clang-19,
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every target for a
# short, bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# The seed corpora are only read; inputs found on the way go to a scratch
# directory that is removed at the end. A crash, a broken property, a leak or
# a hang fails the script; the input that did it is kept under
# <build dir>/fuzz-artifacts/ and its log is printed.
#
#   FUZZ_SECONDS=20          time per target (default 20)
#   FUZZ_BUILD_DIR=build/fuzz  where to build (default: the preset's directory)
#   FUZZ_TARGETS="a b"       only these targets (default: every *_fuzzer)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
build="${FUZZ_BUILD_DIR:-build/fuzz}"

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzzers

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# The scratch directory (new inputs, and the files the targets write) goes on
# a memory file system where there is one: the sequence-number file's
# replacing save syncs the file and its directory, which on a disk costs
# milliseconds per input and starves that target.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  scratch="$(mktemp -d -p /dev/shm)"
else
  scratch="$(mktemp -d)"
fi
trap 'rm -rf "$scratch"' EXIT

targets="${FUZZ_TARGETS:-}"
if [[ -z "$targets" ]]; then
  targets="$(cd "$build/fuzz" && ls -1 *_fuzzer)"
fi

failed=0
for name in $targets; do
  bin="$build/fuzz/$name"
  seeds="fuzz/corpus/$name"
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$artifacts/$name-")
  [[ -d "$seeds" ]] || seeds=""
  echo "=== $name (${seconds}s)"
  if TMPDIR="$scratch" "$bin" "${args[@]}" "$scratch/$name" $seeds >"$log" 2>&1; then
    grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" || true
  else
    echo "!!! $name failed; log follows (inputs kept in $artifacts)"
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
