#!/usr/bin/env bash
# Draws the results files of fix_bench and fix_bridge_bench (their --csv
# output) as SVG pictures with gnuplot:
#   <out>/fix_bench_throughput.svg   flood throughput: the source, the floor,
#                                    the gateway (and with a synchronous log),
#                                    QuickFIX; median of the runs, bars from
#                                    the slowest to the fastest run
#   <out>/fix_bench_latency.svg      paced latency percentile curves per rate,
#                                    the gateway and QuickFIX (HdrHistogram
#                                    style: percentile on a log scale of
#                                    1/(1-p), latency on a log scale)
#   <out>/fix_bridge_bench.svg       the gateway alone and with the bridge into
#                                    JetStream beside JetStream's own ceiling
#                                    (a bare publisher, with and without the
#                                    bridge's headers) and the bridge's share
#                                    of it: throughput and latency curves
# Each picture names the command and the date of its run.
#
#   scripts/plot_bench.sh [--fix-bench FILE] [--bridge-bench FILE] OUT_DIR
#
# To make the pictures of the README:
#   build/default/backend/cmd/fix_bench/fix_bench --csv /tmp/fix_bench.csv
#   build/default/backend/cmd/fix_bridge_bench/fix_bridge_bench --csv /tmp/fix_bridge_bench.csv
#   scripts/plot_bench.sh --fix-bench /tmp/fix_bench.csv --bridge-bench /tmp/fix_bridge_bench.csv docs/bench
set -euo pipefail

fixBench=""
bridgeBench=""
while (($# > 1)); do
  case "$1" in
    --fix-bench) fixBench="$2"; shift 2 ;;
    --bridge-bench) bridgeBench="$2"; shift 2 ;;
    *) break ;;
  esac
done
if (($# != 1)) || [[ -z "$fixBench$bridgeBench" ]]; then
  echo "usage: scripts/plot_bench.sh [--fix-bench FILE] [--bridge-bench FILE] OUT_DIR" >&2
  exit 2
fi
out="$1"
mkdir -p "$out"
command -v gnuplot >/dev/null || { echo "plot_bench: gnuplot is missing (scripts/bootstrap.sh installs it)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The header line "# name: value" of a results file.
meta() { sed -n "s/^# $2: //p" "$1" | head -n 1; }

# Throughput bars of `file`, in the order of the file: "index name median min
# max" (the flood source's own rate is not a bar: it is said in the title).
bars() {
  awk -F, '$1 == "throughput" && $2 != "source" { if (!($2 in seen)) { seen[$2] = ++n; name[n] = $2 } v[$2, $3] = $4 }
    END { for (i = 1; i <= n; i++) printf "%d \"%s\" %s %s %s\n", i - 1, name[i], v[name[i], "median"], v[name[i], "min"], v[name[i], "max"] }' "$1"
}

# The latency series of `file`, one per line.
curves() { awk -F, '$1 == "latency" && !seen[$2]++ { print $2 }' "$1"; }

# One latency curve as "1/(1-p) microseconds"; the maximum (p = 100) stands
# one step beyond the last percentile.
curve() {
  awk -F, -v s="$2" '$1 == "latency" && $2 == s {
      if ($3 < 100) { x = 1 / (1 - $3 / 100); print x, $4; last = x } else { print last * 2, $4 } }' "$1"
}

# The median of one throughput series, as "1,234,567".
rate() {
  awk -F, -v s="$2" '$1 == "throughput" && $2 == s && $3 == "median" { printf "%d", $4 }' "$1" | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta'
}

# The gnuplot lines of a throughput bar chart from `bars` output in file $1:
# the median as the bar, the slowest and fastest run as whiskers, the median
# in thousands above each bar.
throughputBars() {
  cat <<EOF
set format y "%g"
set yrange [0:*]
set boxwidth 0.6
set xtics rotate by -20
unset key
plot "$1" using 1:(\$3 / 1000):xtic(2) with boxes lc rgb "#0969da", \
     "" using 1:(\$3 / 1000):(\$4 / 1000):(\$5 / 1000):(\$3 / 1000) with candlesticks whiskerbars 0.4 fill empty lc rgb "#1f2328" lw 1.5, \
     "" using 1:(\$5 / 1000):(sprintf("%.0fk", \$3 / 1000)) with labels offset 0,0.9 textcolor rgb "#1f2328"
EOF
}

style='
set terminal svg size 900,480 dynamic noenhanced font "DejaVu Sans,12" background rgb "white"
set border 3 lc rgb "#59636e"
set tics nomirror textcolor rgb "#1f2328"
set grid ytics lc rgb "#d1d9e0" dt 3
set key top left box opaque textcolor rgb "#1f2328"
set style fill solid 0.85 border -1
'
percentileAxis='
set logscale x 10
set logscale y 10
set xtics ("50%%" 2, "90%%" 10, "99%%" 100, "99.9%%" 1000, "99.99%%" 10000, "99.999%%" 100000)
set autoscale xfix
set rmargin 5
set key bottom right box opaque
set xlabel "percentile"
set ylabel "latency (us)"
set grid xtics ytics lc rgb "#d1d9e0" dt 3
'
colours=("#0969da" "#8250df" "#1a7f37" "#bf3989" "#9a6700" "#cf222e")

if [[ -n "$fixBench" ]]; then
  title="$(meta "$fixBench" date) · $(meta "$fixBench" command) · $(meta "$fixBench" machine)"
  source="$(rate "$fixBench" source)"
  bars "$fixBench" >"$work/bars.dat"
  gnuplot <<EOF
$style
set output "$out/fix_bench_throughput.svg"
set title "Flood throughput (messages/s): median of the runs, bars from the slowest to the fastest run\n(the flood source alone delivers ${source:-?} messages/s)"
set label 1 "$title" at screen 0.5, screen 0.03 center font ",9" textcolor rgb "#59636e"
set bmargin 6
set ylabel "thousand messages/s"
$(throughputBars "$work/bars.dat")
EOF
  plots=()
  i=0
  while IFS= read -r s; do
    curve "$fixBench" "$s" >"$work/curve$i.dat"
    dash=1
    [[ "$s" == QuickFIX* ]] && dash=2
    plots+=("\"$work/curve$i.dat\" using 1:2 with linespoints lw 2 pt 7 ps 0.5 dt $dash lc rgb \"${colours[$((i / 2 % ${#colours[@]}))]}\" title \"$s\"")
    i=$((i + 1))
  done < <(curves "$fixBench")
  if ((${#plots[@]})); then
    printf -v joined '%s, ' "${plots[@]}"
    gnuplot <<EOF
$style
$percentileAxis
set output "$out/fix_bench_latency.svg"
set title "Paced latency, source send stamp to the consumer (us), percentile distribution per rate"
set label 1 "$title" at screen 0.5, screen 0.03 center font ",9" textcolor rgb "#59636e"
set bmargin 6
plot ${joined%, }
EOF
  fi
fi

if [[ -n "$bridgeBench" ]]; then
  title="$(meta "$bridgeBench" date) · $(meta "$bridgeBench" command) · $(meta "$bridgeBench" machine)"
  share="$(awk -F, '$1 == "ratio" && $2 == "bridge / JetStream ceiling" { printf "%.2f", $4 }' "$bridgeBench")"
  throughputTitle="Flood throughput (quotes/s)"
  if [[ -n "$share" ]]; then
    throughputTitle+="\nthe bridge: $share of JetStream's ceiling with its headers"
  fi
  bars "$bridgeBench" >"$work/bbars.dat"
  plots=()
  i=0
  while IFS= read -r s; do
    curve "$bridgeBench" "$s" >"$work/bcurve$i.dat"
    plots+=("\"$work/bcurve$i.dat\" using 1:2 with linespoints lw 2 pt 7 ps 0.5 lc rgb \"${colours[$i % ${#colours[@]}]}\" title \"$s\"")
    i=$((i + 1))
  done < <(curves "$bridgeBench")
  printf -v joined '%s, ' "${plots[@]}"
  gnuplot <<EOF
$style
set terminal svg size 1100,480 dynamic noenhanced font "DejaVu Sans,12" background rgb "white"
set output "$out/fix_bridge_bench.svg"
set label 1 "$title" at screen 0.5, screen 0.03 center font ",9" textcolor rgb "#59636e"
set multiplot layout 1,2 title "The gateway alone and with the bridge into JetStream" margins 0.07, 0.98, 0.16, 0.86 spacing 0.08
set title "$throughputTitle"
set ylabel "thousand quotes/s"
$(throughputBars "$work/bbars.dat")
set title "Paced latency, send stamp to the consumer (us)"
set format y "%g"
set yrange [*:*]
set xtics norotate
$percentileAxis
plot ${joined%, }
unset multiplot
EOF
fi
ls "$out"/*.svg
