#!/usr/bin/env bash
# TCP to a service on end B's 127.0.0.1 along three paths, in one run: through the tunnel
# (a client on end A connects to B's pseudo address: A's agent, the development edge
# relay, B's agent), through `ssh -L` between the same two namespaces (sshd in B's
# namespace, the forwarding client in A's), and directly on B's loopback. For each path:
# throughput, first byte over fresh connections (median, p99) and the time until
# CHANNELS connections opened at once were all answered; the tunnel's ratios; each
# transfer's rate, and what the namespaces dropped or sent again meanwhile. For the
# tunnel also what each phase cost the agents and the edge relay (CPU seconds, peak and
# current RSS), CHANNELS idle channels held open for a while (idle CPU, RSS), RSS after
# closing them and after repeated cycles of CHANNELS connections, and on request a long
# transfer. Ends with the figures the performance targets are read from.
#
#   bench/tunnel_bench.sh [OPTIONS] [MEGABYTES [CONNECTIONS [RUNS]]]    defaults 200 200 3
#     --cpus LIST          pin the whole world (agents, edge, sshd, clients) to CPUs LIST,
#                          e.g. 0,1 for a 2-core run
#     --channels N         connections opened at once and held idle (default 100)
#     --idle-seconds S     each idle measurement window (default 60)
#     --cycles N           cycles of N connections opened and closed (default 4)
#     --settle-seconds S   the longest wait for the agents to drop closed sessions (default 120)
#     --long SECONDS       also a transfer of that length through the tunnel, with RSS
#                          after it (e.g. 600; default none)
#     --keep-cpus-awake    keep idle CPUs from halting with lowest-priority spinners, to
#                          show what waking halted CPUs costs (on a virtual machine)
#
# First byte is connect, a 1-byte request and a 1-byte reply. The default run takes a few
# minutes, most of it the two idle windows and the waits until the agents have dropped
# the sessions of closed connections (RSS is read after them). Everything runs in network
# namespaces the benchmark creates and removes on exit, failure included. sshd gets a
# throwaway host key, client key and configuration of its own in the world's directory;
# the host's ssh configuration and service are not used.
# shellcheck source=bench/lib/world_bench.sh
source "$(dirname "$0")/lib/world_bench.sh" "$@"
# shellcheck source=bench/lib/tunnel_world.sh
source bench/lib/tunnel_world.sh

usage_exit() {
  sed -n 's/^#   \(bench\/tunnel_bench.sh.*\)/usage: \1/p; s/^#     /  /p' "$0" >&2
  exit 2
}
cpus="" channels=100 idle_seconds=60 cycles=4 settle_seconds=120 long_seconds=0 awake=""
while [[ ${1:-} == --* ]]; do
  if [ "$1" = --keep-cpus-awake ]; then
    awake=1
    shift
    continue
  fi
  [ $# -ge 2 ] || usage_exit
  case $1 in
    --cpus) cpus=$2 ;;
    --channels) channels=$2 ;;
    --idle-seconds) idle_seconds=$2 ;;
    --cycles) cycles=$2 ;;
    --settle-seconds) settle_seconds=$2 ;;
    --long) long_seconds=$2 ;;
    *) usage_exit ;;
  esac
  shift 2
done
megabytes=${1:-200} connections=${2:-200} runs=${3:-3}
for count in "$channels" "$idle_seconds" "$cycles" "$settle_seconds" "$long_seconds" "$megabytes" "$connections" "$runs"; do
  [[ $count =~ ^[0-9]+$ ]] || usage_exit
done

bench_need_sshd

[ -z "$cpus" ] || bench_pin_cpus "$cpus"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
service_port=7400 forward_port=7401 ssh_port=2222 reaper_period=5
tunnel_world_start "$service_port"
[ -z "$awake" ] || bench_keep_cpus_awake

bench_ssh_forward "$service_port" "$forward_port" "$ssh_port"

results="$WORLD_DIR/results"
mkdir "$results"
cat >"$results/settings.json" <<JSON
{"megabytes": $megabytes, "connections": $connections, "runs": $runs, "channels": $channels,
 "idle_seconds": $idle_seconds, "cycles": $cycles, "long_seconds": $long_seconds, "cpu_count": $(nproc)}
JSON

world_processes=("agent A=${WORLD_AGENT_PID[a]}" "agent B=${WORLD_AGENT_PID[b]}" "dev edge=$WORLD_EDGE_PID")
ssh_processes=("ssh client=$ssh_client_pid" "sshd=$sshd_pid")
# usage start|end|snapshot PHASE: what the world's processes cost in PHASE; in ssh -L's
# phases what ssh's cost, and nothing on the direct path, which has no process of ours.
usage() {
  local processes=("${world_processes[@]}")
  case $2 in
    direct-*) return 0 ;;
    ssh-*) processes=("${ssh_processes[@]}") ;;
  esac
  python3 bench/lib/process_usage.py "$1" "$results/usage.jsonl" "$2" "${processes[@]}"
}
# measured PHASE CMD...: CMD, with what the phase cost.
measured() {
  usage start "$1"
  "${@:2}"
  usage end "$1"
}
# losses start|end PHASE: what the namespaces PHASE's path crosses dropped or sent again
# (the direct path stays on B's loopback, where nothing is dropped).
losses() {
  local namespaces=("A=${WORLD_AGENT_PID[a]}" "B=${WORLD_AGENT_PID[b]}")
  case $2 in
    direct-*) return 0 ;;
    tunnel-* | long-*) namespaces+=("edge=$WORLD_EDGE_PID") ;;
  esac
  python3 bench/lib/net_losses.py "$1" "$results/losses.jsonl" "$2" "${namespaces[@]}"
}
# probe RESULT END ARGS...: bench/tcp_probe.py ARGS in END's namespace, its figures in
# RESULT. A measurement that fails is reported as failed; the others are still made.
probe() {
  world_exec "$2" python3 "$probe" "${@:3}" >"$results/$1.json" || true
}
measure_path() {
  local path=$1 end=$2 host=$3 port=$4
  echo "measuring $path: end $end -> $host:$port" >&2
  measured "$path-latency" probe "$path-latency" "$end" latency "$host" "$port" --count "$connections"
  losses start "$path-throughput"
  measured "$path-throughput" probe "$path-throughput" "$end" throughput "$host" "$port" \
    --megabytes "$megabytes" --runs "$runs"
  losses end "$path-throughput"
}

# settle PHASE: until the agents have dropped the sessions of closed connections (at most
# --settle-seconds), then their RSS after one more reaper period: an agent hands the
# memory of ended instances back on its reaper's next pass, once their tasks have let go.
settle() {
  local started=$SECONDS
  echo "waiting up to ${settle_seconds} s for the agents to drop closed sessions" >&2
  tunnel_wait_sessions "$settle_seconds"
  echo "{\"seconds\": $((SECONDS - started)), \"sessions\": {\"a\": ${TUNNEL_SESSIONS[a]}, \"b\": ${TUNNEL_SESSIONS[b]}}}" \
    >"$results/$1.json"
  sleep "$reaper_period"
  usage snapshot "$1"
}

usage snapshot started
measure_path direct b 127.0.0.1 "$service_port"
probe direct-burst b burst 127.0.0.1 "$service_port" --count "$channels"
measure_path ssh a 127.0.0.1 "$forward_port"
probe ssh-burst a burst 127.0.0.1 "$forward_port" --count "$channels"

echo "measuring idle agents: ${idle_seconds} s without channels" >&2
measured idle sleep "$idle_seconds"

measure_path tunnel a "$b_pseudo" "$service_port"
settle tunnel-settled

# CHANNELS connections at once, then held idle: the holder keeps them open until its
# standard input, a pipe this shell holds open, ends.
echo "measuring $channels channels at once, then held idle for ${idle_seconds} s" >&2
mkfifo "$WORLD_DIR/hold"
usage start tunnel-burst
world_exec a python3 "$probe" burst "$b_pseudo" "$service_port" --count "$channels" --hold \
  <"$WORLD_DIR/hold" >"$results/tunnel-burst.json" 2>"$WORLD_DIR/a-holder.log" &
holder=$!
exec {hold}>"$WORLD_DIR/hold"
if world_wait_ready --for 120 --while "$holder" line "$results/tunnel-burst.json" '"all_ms"'; then
  usage end tunnel-burst
  measured held sleep "$idle_seconds"
fi
exec {hold}>&-
wait "$holder" || true
usage snapshot closed

echo "measuring $cycles cycles of $channels connections at once" >&2
for ((cycle = 1; cycle <= cycles; cycle++)); do
  measured "cycle-$cycle" probe "cycle-$cycle" a burst "$b_pseudo" "$service_port" --count "$channels"
done
settle cycles-settled

if [ "$long_seconds" -gt 0 ]; then
  echo "measuring a ${long_seconds} s transfer through the tunnel" >&2
  losses start long-throughput
  measured long-throughput probe long-throughput a throughput "$b_pseudo" "$service_port" \
    --seconds "$long_seconds" --runs 1
  losses end long-throughput
  settle long-settled
fi

status=0
python3 bench/lib/tunnel_report.py "$results" >"$results/report" || status=$?
[ "$status" -eq 0 ] || world_dump_logs
echo
echo "TCP to a service on end B's 127.0.0.1: $megabytes MB one way, $runs runs; first byte (connect," \
  "1-byte request, 1-byte reply) over $connections fresh connections; $channels connections at once"
echo "$(nproc) CPUs${cpus:+ (world pinned to CPUs $cpus)} of $(nproc --all)${awake:+, idle CPUs kept awake}," \
  "$(uname -sr), $(ssh -V 2>&1)"
echo "load average at the start $load_before, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$results/report"
exit "$status"
