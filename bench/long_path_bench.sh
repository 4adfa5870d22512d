#!/usr/bin/env bash
# TCP from end A to end B over a long path, along three paths in one run: plain TCP to a
# service on B's address, `ssh -L` between the same two namespaces, and the tunnel (A's
# agent, the development edge relay, B's agent). A delay line sits between each end and
# the fixture bridge (WORLD_DELAY_LINES in scripts/lib/ends_world.sh), so A's round trip
# to B is the same for all three paths. Each case is a world of its own; it prints one
# table of median rates.
#
#   bench/long_path_bench.sh [OPTIONS]
#     --cases LIST         comma-separated cases (default 0,40,40-after,100,100-after,40-loss):
#                          RTT is the A-B round trip in ms; "-after" sets the delay once the
#                          agents have connected to the edge (by default it is there before);
#                          "-loss" also drops frames
#     --loss-percent P     share of frames lost each way A-B in "-loss" cases (default 0.5)
#     --megabytes N        bytes per transfer (default 40)
#     --runs N             transfers per path and case (default 3)
#
# A case with a 40 ms round trip takes about a minute; one with the delay added after
# connecting can take several, as long as the tunnel is slow there.
# shellcheck source=bench/lib/world_bench.sh
source "$(dirname "$0")/lib/world_bench.sh" "$@"
# shellcheck source=bench/lib/tunnel_world.sh
source bench/lib/tunnel_world.sh

usage_exit() {
  sed -n 's/^#   \(bench\/long_path_bench.sh.*\)/usage: \1/p; s/^#     /  /p' "$0" >&2
  exit 2
}
cases=0,40,40-after,100,100-after,40-loss loss_percent=0.5 megabytes=40 runs=3 one_case=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage_exit
  case $1 in
    --cases) cases=$2 ;;
    --loss-percent) loss_percent=$2 ;;
    --megabytes) megabytes=$2 ;;
    --runs) runs=$2 ;;
    --one-case) one_case=$2 ;;  # internal: run one case in this process
    *) usage_exit ;;
  esac
  shift 2
done
for count in "$megabytes" "$runs"; do [[ $count =~ ^[0-9]+$ ]] || usage_exit; done
[[ $loss_percent =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage_exit
bench_need_sshd

# run_case CASE: the three paths in a world of their own; one JSON line on standard output.
run_case() {
  local name=$1 rtt after="" loss=0
  [[ $name =~ ^([0-9]+)((-after|-loss)*)$ ]] || { echo "bench: unknown case $name" >&2; return 2; }
  rtt=${BASH_REMATCH[1]}
  [[ $name == *-after* ]] && after=1
  # Each way A-B crosses both ends' lines.
  [[ $name == *-loss* ]] && loss=$(python3 -c "print($loss_percent / 2)")
  local delay
  delay=$(python3 -c "print($rtt / 4)")
  local service_port=7400 forward_port=7401 plain_port=7402 ssh_port=2222
  WORLD_DELAY_LINES=1
  world_setup "$build"
  world_start_fixtures
  world_add_end a
  world_add_end b
  world_grant a b 6 "$service_port" --name bench >/dev/null
  if [ -z "$after" ]; then
    world_delay a "$delay" "$loss"
    world_delay b "$delay" "$loss"
  fi
  world_start_agent a
  world_start_agent b
  b_pseudo=$(world_pseudo_address a b)
  world_bg b "$WORLD_DIR/b-probe.log" python3 "$probe" serve "$service_port"
  world_wait_ready --while "$WORLD_BG_PID" tcp b "$service_port"
  world_bg b "$WORLD_DIR/b-plain-probe.log" python3 "$probe" serve "$plain_port" --host "${WORLD_ADDRESS[b]}"
  world_wait_ready --while "$WORLD_BG_PID" tcp b "$plain_port"
  bench_ssh_forward "$service_port" "$forward_port" "$ssh_port"
  if [ -n "$after" ]; then
    world_delay a "$delay" "$loss"
    world_delay b "$delay" "$loss"
  fi
  local results="$WORLD_DIR/results"
  mkdir "$results"
  local path host port
  for path in plain ssh tunnel; do
    case $path in
      plain) host=${WORLD_ADDRESS[b]} port=$plain_port ;;
      ssh) host=127.0.0.1 port=$forward_port ;;
      tunnel) host=$b_pseudo port=$service_port ;;
    esac
    echo "case $name: $path, $runs x $megabytes MB" >&2
    world_exec a python3 "$probe" throughput "$host" "$port" --megabytes "$megabytes" --runs "$runs" \
      >"$results/$path.json" || true
  done
  python3 - "$name" "$results" <<'PY'
import json, sys
name, results = sys.argv[1], sys.argv[2]
row = {"case": name}
for path in ("plain", "ssh", "tunnel"):
    with open(f"{results}/{path}.json") as file:
        row[path] = json.loads(file.read() or '{"error": "no output"}')
print(json.dumps(row))
PY
}

if [ -n "$one_case" ]; then
  run_case "$one_case"
  exit
fi

rows=()
IFS=, read -ra case_list <<<"$cases"
for name in "${case_list[@]}"; do
  row=$(BM_BENCH_SKIP_BUILD=1 bash "$0" --one-case "$name" --loss-percent "$loss_percent" \
    --megabytes "$megabytes" --runs "$runs" | tail -1) || row="{\"case\": \"$name\", \"error\": \"the case failed\"}"
  rows+=("$row")
done

echo
echo "TCP from end A to end B, $runs x $megabytes MB one way per path; medians in MB/s (each run's rate in brackets)"
echo "cases: A-B round trip in ms; -after: delay set once the agents were connected; -loss: ~$loss_percent % lost each way"
printf '%s\n' "${rows[@]}" | python3 <(cat <<'PY'
import json, sys
def cell(result):
    if not result or "error" in result:
        return "failed: " + (result or {}).get("error", "?")
    runs = " ".join(f"{rate:.1f}" for rate in result["runs_mb_per_s"])
    return f"{result['median_mb_per_s']:.2f} ({runs})"
print("| case | plain TCP | ssh -L | tunnel | tunnel / ssh -L |")
print("|---|---|---|---|---|")
for line in sys.stdin:
    row = json.loads(line)
    ssh, tunnel = row.get("ssh"), row.get("tunnel")
    ratio = "-"
    if ssh and tunnel and "error" not in ssh and "error" not in tunnel:
        ratio = f"{tunnel['median_mb_per_s'] / ssh['median_mb_per_s']:.2f}x"
    print(f"| {row['case']} | {cell(row.get('plain'))} | {cell(ssh)} | {cell(tunnel)} | {ratio} |")
PY
)
