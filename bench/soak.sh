#!/usr/bin/env bash
# Soak: two ends A and B in the namespace world, A sending steady TCP requests to an echo
# service on B's 127.0.0.1 through the tunnel, and the edge relay killed and started
# again every minute. Prints each agent's resident memory, open descriptors and threads
# at the start and at the end, and after each kill how long each agent took to connect
# to the edge again (with its figures then). Run by hand (root; not part of the test suite):
#
#   bench/soak.sh [MINUTES]     default 10
# shellcheck source=bench/lib/world_bench.sh
source "$(dirname "$0")/lib/world_bench.sh" "$@"
# shellcheck source=bench/lib/tunnel_world.sh
source bench/lib/tunnel_world.sh

minutes=${1:-10}
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/soak.sh [MINUTES]" >&2; exit 2; }
echo_port=7500

# "RSS 27.1 MB, 41 fds, 263 threads" of an end's agent.
agent_figures() {
  local pid=${WORLD_AGENT_PID[$1]} rss_kb threads fds
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  awk -v kb="$rss_kb" -v fds="$fds" -v threads="$threads" 'BEGIN {printf "RSS %.1f MB, %d fds, %d threads", kb / 1024, fds, threads}'
}

connected_count() {
  grep -cF 'Connected to the Edge!' "$(world_agent_log "$1")" || true
}

bench_two_ends "$echo_port" soak

world_bg b "$WORLD_DIR/b-echo.log" python3 "$WORLD_NET_TOOL" tcp-echo "$echo_port"
world_wait_ready --for 10 --while "$WORLD_BG_PID" line "$WORLD_DIR/b-echo.log" 'tcp echo on '

# Steady requests: eight 16 KiB echo flows every half second, outcomes counted.
requests_log="$WORLD_DIR/requests.log"
world_exec a sh -c 'while :; do python3 "$1" tcp-flows "$2" "$3" --count 8 --size 16384 --timeout 5; sleep 0.5; done' \
  sh "$WORLD_NET_TOOL" "$b_pseudo" "$echo_port" >"$requests_log" 2>&1 &
requests_pid=$!

declare -A start_figures=()
for end in a b; do start_figures[$end]=$(agent_figures "$end"); done
echo "soak: $minutes minute(s), edge killed every minute, requests from A to B's pseudo address $b_pseudo"

for ((minute = 1; minute <= minutes; minute++)); do
  sleep 60
  declare -A before=()
  for end in a b; do before[$end]=$(connected_count "$end"); done
  killed_at=$(date +%s.%N)
  kill -KILL "$WORLD_EDGE_PID"
  wait "$WORLD_EDGE_PID" 2>/dev/null || true
  _world_run_edge
  line="minute $minute: edge killed;"
  for end in a b; do
    world_wait_log "$end" 'Connected to the Edge!' "$((before[$end] + 1))" 60
    line+=$(awk -v end="$end" -v now="$(date +%s.%N)" -v then="$killed_at" \
      'BEGIN {printf " %s reconnected after %.1f s", end, now - then}')
    line+=" ($(agent_figures "$end"));"
  done
  echo "$line"
done

kill "$requests_pid" 2>/dev/null || true
wait "$requests_pid" 2>/dev/null || true
ok=$(grep -cE '^8/8 flows' "$requests_log" || true)
rounds=$(grep -cE '^[0-9]+/8 flows' "$requests_log" || true)
echo "requests: $ok of $rounds rounds had all 8 flows echoed (rounds during an edge outage fail)"
printf '%-4s %-40s %s\n' end start end
for end in a b; do printf '%-4s %-40s %s\n' "$end" "${start_figures[$end]}" "$(agent_figures "$end")"; done
