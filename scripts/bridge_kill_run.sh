#!/usr/bin/env bash
# Kills fix_bridge (SIGKILL) again and again while the LP simulator sends fills, and counts with an independent
# consumer that every fill reached the durable stream exactly once.
#
#   scripts/bridge_kill_run.sh [single|cluster]
#
#   single   one nats-server; KILLS (default 20) SIGKILLs of the bridge, each after 0.5 to 2.5 s of running
#   cluster  a JetStream cluster of three nats-servers, the durable stream with three replicas; KILLS (default
#            6) SIGKILLs of the bridge, and the stream's leader killed (SIGKILL) a third and two thirds of the
#            way through, each started again a few seconds later
#
# Environment: KILLS, FILLS (default 1,500 per kill), RATE (fills per second, default 1000), BUILD (the build
# folder, default build/default). The simulator sends fills E1..E<FILLS> at RATE while the bridge is logged in,
# and sends again, when asked, what a killed bridge had not acknowledged. Beside the bridge, fix_bridge_tail reads
# fix.exec through a durable consumer the whole time (started again whenever it stops), the way a back office
# would. At the end it prints the totals: fills sent, ExecIDs in the stream, missing, stored under two stream
# sequences or more, and the consumer's deliveries (a redelivery of one stream sequence is the consumer's, not
# the bridge's). Exit status 0 when nothing is missing and nothing stored twice, 1 otherwise, 2 when something
# did not start. Everything it made stays in the run folder it names.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-single}"
case "$mode" in
  single) kills="${KILLS:-20}" ;;
  cluster) kills="${KILLS:-6}" ;;
  *)
    echo "usage: scripts/bridge_kill_run.sh [single|cluster]" >&2
    exit 2
    ;;
esac
fills="${FILLS:-$((kills * 1500))}"
rate="${RATE:-1000}"
build="${BUILD:-build/default}"
bin="$build/backend/cmd"
for b in fix_bridge/fix_bridge fix_bridge_tail/fix_bridge_tail lp_simulator/lp_simulator; do
  if [[ ! -x "$bin/$b" ]]; then
    echo "missing $bin/$b: build fix_bridge, fix_bridge_tail and lp_simulator first" >&2
    exit 2
  fi
done
run="$(mktemp -d /tmp/fix-bridge-kills.XXXXXX)"
echo "run folder: $run ($mode; $kills bridge kills; $fills fills at $rate/s)"

pids=()
cleanup() {
  touch "$run/stop-consumer"
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A loopback port nothing listens on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
}

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  exit 2
}

# ---- NATS
declare -a nats_pid nats_args
start_nats() { # index
  local i="$1"
  # shellcheck disable=SC2086  # the arguments are split on purpose
  nats-server ${nats_args[$i]} >>"$run/nats-$i.log" 2>&1 &
  nats_pid[$i]=$!
  pids+=("${nats_pid[$i]}")
}
if [[ "$mode" == single ]]; then
  port=$(free_port)
  nats_args[0]="-js -sd $run/nats-0 -a 127.0.0.1 -p $port"
  start_nats 0
  wait_port "$port"
  url="nats://127.0.0.1:$port"
  servers=1
else
  servers=3
  declare -a cports ports
  routes=""
  for i in 0 1 2; do
    ports[$i]=$(free_port)
    cports[$i]=$(free_port)
    routes+="${routes:+,}nats://127.0.0.1:${cports[$i]}"
  done
  url=""
  for i in 0 1 2; do
    nats_args[$i]="-js -sd $run/nats-$i -a 127.0.0.1 -p ${ports[$i]} --server_name n$i --cluster_name kills \
--cluster nats://127.0.0.1:${cports[$i]} --routes $routes"
    start_nats "$i"
    url+="${url:+,}nats://127.0.0.1:${ports[$i]}"
  done
  for i in 0 1 2; do wait_port "${ports[$i]}"; done
fi

# ---- The LP
"$bin/lp_simulator/lp_simulator" --port 0 --rate 0 --exec-count "$fills" --exec-rate "$rate" \
  --store "$run/sim-store" >"$run/sim.out" 2>"$run/sim.log" &
pids+=($!)
sim_port=""
for _ in $(seq 1 100); do
  sim_port=$(awk '$1 == "LISTENING" { print $2; exit }' "$run/sim.out")
  [[ -n "$sim_port" ]] && break
  sleep 0.1
done
[[ -n "$sim_port" ]] || {
  echo "the simulator did not start" >&2
  exit 2
}

# ---- The bridge, started again after each kill
export FIX_STORE_DIR="$run/store" YOFX_HOST=127.0.0.1 YOFX_PORT="$sim_port" YOFX_USE_PROXY=false \
  FIX_BRIDGE_NATS_URL="$url" FIX_BRIDGE_HTTP_ADDR= FIX_BRIDGE_STOP_TIMEOUT_MS=10000
if [[ "$mode" == cluster ]]; then export FIX_BRIDGE_REPLICAS=3; fi
bridge_pid=""
start_bridge() { # number
  "$bin/fix_bridge/fix_bridge" 2>"$run/bridge-$1.log" &
  bridge_pid=$!
  pids+=("$bridge_pid")
}

# ---- The independent consumer: fix.exec through a durable consumer, again whenever it stops
(
  while [[ ! -e "$run/stop-consumer" ]]; do
    "$bin/fix_bridge_tail/fix_bridge_tail" --url "$url" --durable counter --wait 2 fix.exec \
      >>"$run/consumed.txt" 2>>"$run/consumer.log" || sleep 0.5
  done
) &
consumer_pid=$!
pids+=("$consumer_pid")

# The leader of stream FIX: the server that logged last that it became the leader.
stream_leader() {
  local best="" best_line=""
  for i in 0 1 2; do
    local line
    # "[pid] date time [INF] ...": compared by the date and time.
    line=$(grep "new stream leader for '\$G > FIX'" "$run/nats-$i.log" | tail -1 | sed 's/^\[[0-9]*\] //' || true)
    if [[ -n "$line" && "$line" > "$best_line" ]]; then
      best_line="$line"
      best="$i"
    fi
  done
  echo "$best"
}

leader_kills=0
kill_leader() {
  local i
  i=$(stream_leader)
  if [[ -z "$i" ]]; then
    echo "  no stream leader found in the servers' logs"
    return
  fi
  echo "  SIGKILL to nats-server n$i, the leader of stream FIX"
  kill -KILL "${nats_pid[$i]}"
  wait "${nats_pid[$i]}" 2>/dev/null || true
  leader_kills=$((leader_kills + 1))
  sleep 5
  echo "  nats-server n$i started again"
  start_nats "$i"
}

start_bridge 0
sleep 2
for ((k = 1; k <= kills; k++)); do
  sleep "$(awk -v r="$RANDOM" 'BEGIN { printf "%.2f", 0.5 + 2 * r / 32768 }')"
  # The leader dies while the bridge publishes; the bridge is killed once it has gone on a while.
  if [[ "$mode" == cluster ]] && ((k == kills / 3 || k == 2 * kills / 3)); then kill_leader; fi
  echo "kill $k of $kills"
  kill -KILL "$bridge_pid"
  wait "$bridge_pid" 2>/dev/null || true
  start_bridge "$k"
done

# Until the simulator has sent everything and the consumer has seen every fill, or nothing more comes.
distinct() { grep -o '"lpOrderID":"E[0-9]*"' "$run/consumed.txt" 2>/dev/null | sort -u | wc -l; }
last=-1
quiet=0
while :; do
  n=$(distinct)
  if grep -q "Sent all" "$run/sim.log" && ((n >= fills)); then break; fi
  if ((n == last)); then quiet=$((quiet + 1)); else quiet=0; fi
  last=$n
  if ((quiet >= 30)); then
    echo "nothing new for 30 s ($n of $fills fills seen)"
    break
  fi
  sleep 1
done
kill -TERM "$bridge_pid"
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
sleep 3 # the consumer's last fetch
touch "$run/stop-consumer"
wait "$consumer_pid" || true

# ---- The figures: per ExecID, the stream sequences it was stored under
awk -v fills="$fills" '
  {
    if (!match($0, /"lpOrderID":"E[0-9]+"/)) next
    id = substr($0, RSTART + 13, RLENGTH - 14)
    deliveries++
    if (($1, id) in seen) { redelivered++; next }
    seen[$1, id] = 1
    seqs[id]++
  }
  END {
    missing = 0; twice = 0
    for (k = 1; k <= fills; k++) {
      id = "E" k
      if (!(id in seqs)) missing++
      else if (seqs[id] > 1) twice++
    }
    stored = 0
    for (id in seqs) stored++
    printf "fills sent %d; ExecIDs in the stream %d; missing %d; stored twice or more %d; consumer deliveries %d (%d redelivered)\n", fills, stored, missing, twice, deliveries, redelivered
    exit (missing == 0 && twice == 0) ? 0 : 1
  }' "$run/consumed.txt" | tee "$run/figures.txt"
status=${PIPESTATUS[0]}
found=$(cat "$run"/bridge-*.log | grep -o 'holds [0-9]* record(s)' | awk '{ s += $2 } END { print s + 0 }')
dups=$(cat "$run"/bridge-*.log | grep -o '([0-9]* duplicates)' | tr -d '(' | awk '{ s += $1 } END { print s + 0 }')
echo "bridge kills $kills, stream leader kills $leader_kills, servers $servers; the restarted bridges found $found" \
  "fill(s) stored and not acknowledged; the last bridge answered $dups duplicate(s) and exited $bridge_status" |
  tee -a "$run/figures.txt"
((bridge_status == 0)) || status=1
exit "$status"
