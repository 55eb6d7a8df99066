#!/usr/bin/env bash
# Runs the gold symbol probe end to end, on a fresh machine too: installs what
# is missing (scripts/bootstrap.sh), builds the probe and the LP simulator with
# the default preset, then
#
#  * with deployment settings -- an env file named by FIX_ENV_FILE, or
#    deploy/gateway.env, or YOFX_HOST already set in the environment -- runs
#    the probe against the configured LP;
#  * otherwise starts the LP simulator on a free loopback port, points the
#    probe at it (direct, plain TCP, a throwaway store directory) and stops
#    the simulator afterwards.
#
# Exits with the probe's status: 0 when it ran to its summary, 1 when it could
# not log in.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
cmake --preset default
cmake --build --preset default --target test_gold_symbols lp_simulator

bin=build/default/backend/cmd
probe="$bin/test_gold_symbols/test_gold_symbols"
simulator="$bin/lp_simulator/lp_simulator"

env_file=""
if [[ -n "${FIX_ENV_FILE:-}" ]]; then
  if [[ ! -f "$FIX_ENV_FILE" ]]; then
    echo "run_probe: FIX_ENV_FILE names $FIX_ENV_FILE, which is not a file" >&2
    exit 2
  fi
  env_file="$FIX_ENV_FILE"
elif [[ -f deploy/gateway.env ]]; then
  env_file=deploy/gateway.env
fi

if [[ -n "$env_file" || -n "${YOFX_HOST:-}" ]]; then
  if [[ -n "$env_file" ]]; then
    set -a
    # shellcheck disable=SC1090
    . "$env_file"
    set +a
    echo "run_probe: settings from $env_file; probing the configured LP" >&2
  else
    echo "run_probe: settings from the environment; probing the configured LP" >&2
  fi
  exec "$probe"
fi

# No deployment settings: play the LP locally.
run_dir="build/default/probe-run"
rm -rf "$run_dir"
mkdir -p "$run_dir"
sim_log="$run_dir/lp_simulator.log"

"$simulator" --port 0 >"$run_dir/lp_simulator.out" 2>"$sim_log" &
sim_pid=$!
# shellcheck disable=SC2317  # called through the trap
stop_simulator() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
trap stop_simulator EXIT

port=""
for _ in $(seq 1 100); do
  port=$(awk '$1 == "LISTENING" { print $2; exit }' "$run_dir/lp_simulator.out")
  [[ -n "$port" ]] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "run_probe: the LP simulator did not start; its log:" >&2
  cat "$sim_log" >&2
  exit 2
fi

echo "run_probe: no deployment settings; probing the LP simulator on 127.0.0.1:$port (log: $sim_log)" >&2
export YOFX_HOST=127.0.0.1 YOFX_PORT="$port" YOFX_USE_PROXY=false YOFX_SSL=false
export FIX_STORE_DIR="$run_dir/fixstore"

status=0
"$probe" || status=$?
exit "$status"
