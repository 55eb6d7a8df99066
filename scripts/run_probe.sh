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
# shellcheck source=scripts/lib/simulator.sh
. scripts/lib/simulator.sh
start_simulator "$simulator" build/default/probe-run
echo "run_probe: no deployment settings; probing the LP simulator on 127.0.0.1:$YOFX_PORT (log: $sim_log)" >&2

status=0
"$probe" || status=$?
exit "$status"
