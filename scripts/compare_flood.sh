#!/usr/bin/env bash
# Compares the gateway's flood rate of two fix_bench binaries (say, built
# before and after a change) on this machine: PAIRS rounds, each running the
# one and then the other (the order swapped every round, so neither always
# runs on a warmer or quieter machine), then the median of each and their
# ratio.
#   scripts/compare_flood.sh BEFORE_BIN AFTER_BIN [PAIRS] [QUOTES]
# PAIRS defaults to 7, QUOTES (per flood) to 500000. Prints every run's rate
# and the receiver's CPU time per message (less sensitive to a busy machine
# than the rate), and ends with "after / before: X.XXX" for the rate.
set -euo pipefail
before="$1"
after="$2"
pairs="${3:-7}"
quotes="${4:-500000}"

# One gateway flood (asynchronous log) of one binary; prints its msg/s and
# the receiver's CPU microseconds per message.
rate() {
  # The paced part that --only gateway adds is cut down to a token run.
  "$1" --only gateway --runs 1 --n "$quotes" --rates 1000 --seconds 0.25 |
    awk '/^  gateway   throughput/ { gsub(",", "", $3); for (i = 1; i < NF; i++) if ($i == "cpu") c = $(i + 1); print $3, c }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

b=()
a=()
bc=()
ac=()
for ((i = 1; i <= pairs; i++)); do
  if ((i % 2)); then
    read -r rb cb < <(rate "$before")
    read -r ra ca < <(rate "$after")
  else
    read -r ra ca < <(rate "$after")
    read -r rb cb < <(rate "$before")
  fi
  b+=("$rb")
  a+=("$ra")
  bc+=("$cb")
  ac+=("$ca")
  echo "pair $i: before $rb msg/s ($cb us/msg), after $ra msg/s ($ca us/msg) (load $(cut -d' ' -f1-3 /proc/loadavg))"
done
mb=$(printf '%s\n' "${b[@]}" | median)
ma=$(printf '%s\n' "${a[@]}" | median)
echo "median before: $mb msg/s, receiver cpu $(printf '%s\n' "${bc[@]}" | median) us/msg"
echo "median after:  $ma msg/s, receiver cpu $(printf '%s\n' "${ac[@]}" | median) us/msg"
awk -v a="$ma" -v b="$mb" 'BEGIN { printf "after / before: %.3f\n", a / b }'
