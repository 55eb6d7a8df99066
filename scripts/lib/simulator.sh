# Starts the LP simulator on a free loopback port for a local run, and points
# the gateway's YOFX sessions at it. Sourced by the run scripts.
#
#   start_simulator BINARY RUN_DIR
#
# On return the simulator runs in the background (stopped when the calling
# shell exits), its log is RUN_DIR/lp_simulator.log, and YOFX_HOST,
# YOFX_PORT, YOFX_USE_PROXY, YOFX_SSL and FIX_STORE_DIR (RUN_DIR/fixstore) are
# exported. Exits 2 when the simulator does not start.

start_simulator() {
  local binary="$1" run_dir="$2"
  rm -rf "$run_dir"
  mkdir -p "$run_dir"
  sim_log="$run_dir/lp_simulator.log"

  "$binary" --port 0 >"$run_dir/lp_simulator.out" 2>"$sim_log" &
  sim_pid=$!
  trap stop_simulator EXIT

  local port=""
  for _ in $(seq 1 100); do
    port=$(awk '$1 == "LISTENING" { print $2; exit }' "$run_dir/lp_simulator.out")
    [[ -n "$port" ]] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [[ -z "$port" ]]; then
    echo "the LP simulator did not start; its log:" >&2
    cat "$sim_log" >&2
    exit 2
  fi

  export YOFX_HOST=127.0.0.1 YOFX_PORT="$port" YOFX_USE_PROXY=false YOFX_SSL=false
  export FIX_STORE_DIR="$run_dir/fixstore"
}

# shellcheck disable=SC2317  # called through the trap
stop_simulator() {
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
