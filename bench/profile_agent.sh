#!/usr/bin/env bash
# Where end A's agent spends its CPU during a bulk transfer through the tunnel, or with
# --new-flows or --at-once while it sets up new channels: `perf record -g` of the agent
# (with --edge also of the development edge relay, with --end-b also of B's agent) while
# bench/tcp_probe.py streams from A to a service on B's 127.0.0.1, or opens one fresh
# connection after another to it and waits for each one's first byte, or opens bursts of
# connections at once (each answered and closed); then the transfer's rate, the first
# byte's median or each burst's time, the CPU each profiled process used, and by self
# time (`perf report --no-children`) its top shared objects, the system calls its kernel
# time falls under, and its top symbols. The perf.data files are kept for a closer look
# (`perf report -i FILE`).
#
#   bench/profile_agent.sh [OPTIONS]
#     --seconds S          the transfer, and so the profile, lasts S seconds (default 20)
#     --new-flows N        profile N new connections, one after another, instead of a transfer
#     --at-once N          profile bursts of N connections opened at once instead of a transfer
#     --bursts K           how many bursts --at-once profiles, one after another (default 5;
#                          all of them at most 511 connections)
#     --edge               profile the dev edge too
#     --end-b              profile end B's agent too (the responder of each new connection)
#     --cpus LIST          pin the whole world to CPUs LIST, e.g. 0,1
#     --call-graph MODE    perf's call graph: fp (default), dwarf or lbr
#     --top N              symbols listed per process (default 25)
#     --out DIR            where the perf.data files go (default BUILD/profile)
# shellcheck source=bench/lib/world_bench.sh
source "$(dirname "$0")/lib/world_bench.sh" "$@"
# shellcheck source=bench/lib/tunnel_world.sh
source bench/lib/tunnel_world.sh

usage_exit() {
  sed -n 's/^#   \(bench\/profile_agent.sh.*\)/usage: \1/p; s/^#     /  /p' "$0" >&2
  exit 2
}
seconds=20 new_flows=0 at_once=0 bursts=5 edge="" end_b="" cpus="" call_graph=fp top=25 out="$build/profile"
while [ $# -gt 0 ]; do
  case $1 in
    --edge) edge=1; shift; continue ;;
    --end-b) end_b=1; shift; continue ;;
    --seconds) seconds=${2:-} ;;
    --new-flows) new_flows=${2:-} ;;
    --at-once) at_once=${2:-} ;;
    --bursts) bursts=${2:-} ;;
    --cpus) cpus=${2:-} ;;
    --call-graph) call_graph=${2:-} ;;
    --top) top=${2:-} ;;
    --out) out=${2:-} ;;
    *) usage_exit ;;
  esac
  [ $# -ge 2 ] || usage_exit
  shift 2
done
[[ $seconds =~ ^[1-9][0-9]*$ && $new_flows =~ ^[0-9]+$ && $at_once =~ ^[0-9]+$ && $bursts =~ ^[1-9][0-9]*$ &&
  $top =~ ^[1-9][0-9]*$ ]] || usage_exit

command -v perf >/dev/null || { echo "bench: profiling needs perf: apt-get install linux-perf" >&2; exit 1; }

# A closed connection's channel instance, and its data stream on the edge session, stays
# until the reaper finds it idle for 30 s: bursts that follow one another all stay open at
# once. Past the edge session's 512 streams, a burst would wait for stream credit (seconds,
# with the SYNs resent) instead of showing the agents' work.
if [ $((at_once * bursts + 1)) -gt 512 ]; then
  echo "bench: $bursts bursts of $at_once keep more than the 512 streams an edge session may have open" >&2
  exit 2
fi

[ -z "$cpus" ] || bench_pin_cpus "$cpus"
service_port=7400
tunnel_world_start "$service_port"
mkdir -p "$out"

processes=("agent-a=${WORLD_AGENT_PID[a]}")
[ -z "$end_b" ] || processes+=("agent-b=${WORLD_AGENT_PID[b]}")
[ -z "$edge" ] || processes+=("dev-edge=$WORLD_EDGE_PID")

# A first short transfer, so the channel's first set-up is not in the profile.
world_exec a python3 "$probe" throughput "$b_pseudo" "$service_port" --megabytes 10 --runs 1 >/dev/null

if [ "$at_once" -gt 0 ]; then
  workload=(burst "$b_pseudo" "$service_port" --count "$at_once")
  echo "profiling ${processes[*]%=*} during $bursts bursts of $at_once connections at once from A to B's 127.0.0.1:$service_port" >&2
elif [ "$new_flows" -gt 0 ]; then
  workload=(latency "$b_pseudo" "$service_port" --count "$new_flows" --warmup 0)
  echo "profiling ${processes[*]%=*} during $new_flows new connections from A to B's 127.0.0.1:$service_port" >&2
else
  workload=(throughput "$b_pseudo" "$service_port" --seconds "$seconds" --runs 1)
  echo "profiling ${processes[*]%=*} during a ${seconds} s transfer from A to B's 127.0.0.1:$service_port" >&2
fi
recorders=()
for process in "${processes[@]}"; do
  perf record --quiet --call-graph "$call_graph" -p "${process#*=}" -o "$out/${process%=*}.data" \
    2>"$WORLD_DIR/perf-${process%=*}.log" &
  recorders+=($!)
done
usage="$WORLD_DIR/usage.jsonl"
python3 bench/lib/process_usage.py start "$usage" transfer "${processes[@]}"
: >"$WORLD_DIR/transfer.json"
for ((run = 0; run < (at_once > 0 ? bursts : 1); run++)); do
  world_exec a python3 "$probe" "${workload[@]}" >>"$WORLD_DIR/transfer.json"
done
python3 bench/lib/process_usage.py end "$usage" transfer "${processes[@]}"
# perf writes its data when interrupted.
kill -INT "${recorders[@]}"
for recorder in "${recorders[@]}"; do wait "$recorder" || true; done

echo
echo "$(nproc) CPUs${cpus:+ (world pinned to CPUs $cpus)} of $(nproc --all), load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$WORLD_DIR/transfer.json" "$usage" <<'PYTHON'
import json, sys
with open(sys.argv[1], encoding="utf-8") as file:
    runs = [json.loads(line) for line in file]
transfer = runs[0]
if "all_ms" in transfer:
    print(f"bursts of {transfer['connections']} connections at once, all answered within (ms): "
          + ", ".join(f"{run['all_ms']:.0f}" for run in runs))
elif "megabytes_total" in transfer:
    print(f"transfer: {transfer['megabytes_total']:.1f} MB at {transfer['median_mb_per_s']:.1f} MB/s")
else:
    print(f"new connections: {transfer['connections']}, first byte median {transfer['median_ms']:.2f} ms")
with open(sys.argv[2], encoding="utf-8") as file:
    start, end = (json.loads(line) for line in file)
wall = end["time"] - start["time"]
for name, figures in end["processes"].items():
    cpu = figures["cpu_s"] - start["processes"][name]["cpu_s"]
    print(f"{name}: {cpu:.2f} CPU s in {wall:.1f} s ({cpu / wall * 100:.0f} % of a CPU), peak RSS {figures['peak_kb'] / 1024:.1f} MB")
PYTHON
# perf report's table without its comments, blank lines and trailing padding; the first
# LINES rows (read to the end, so perf never writes into a closed pipe).
table() {
  local lines=$1
  shift
  perf report "$@" --no-children --stdio -g none 2>/dev/null |
    awk -v lines="$lines" '!/^#/ && NF && shown++ < lines { sub(/ +$/, ""); print }'
}
for process in "${processes[@]}"; do
  name=${process%=*} data="$out/${process%=*}.data"
  echo
  echo "== $name ($data): shared objects by self time"
  table 10 -i "$data" --sort dso --percent-limit 0.5
  echo "== $name: samples under each system call (the rest is user space, interrupts and the like)"
  table 10 -i "$data" --sort parent --parent '^__[a-z0-9]+_sys_' --percent-limit 0.5
  echo "== $name: top $top symbols by self time"
  table "$top" -i "$data" -F overhead,dso,sym
done
