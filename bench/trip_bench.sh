#!/usr/bin/env bash
# Round trips of one byte over one kept TCP connection through an established channel
# (a client on end A, the echo of bench/tcp_probe.py on B's 127.0.0.1), and over the raw
# link between the two namespaces for comparison; then the same trips through the tunnel
# again with packet captures in A's, the edge's and B's namespaces, cut into the steps
# of a trip (bench/lib/trip_stages.py): capture on A, the inner packet on A's relay
# socket, the UDP to and from the edge, B's relay socket, the injection on B, and back.
#
#   bench/trip_bench.sh [--cpus LIST] [--count N] [--pause-ms MS] [--keep-cpus-awake]
#                                                            defaults: all, 200, 20
#
# Each trip waits MS first, so that it starts on an idle path, as the first byte of a new
# flow does.
# shellcheck source=bench/lib/world_bench.sh
source "$(dirname "$0")/lib/world_bench.sh" "$@"
# shellcheck source=bench/lib/tunnel_world.sh
source bench/lib/tunnel_world.sh

usage_exit() {
  sed -n 's/^#   \(bench\/trip_bench.sh.*\)/usage: \1/p' "$0" >&2
  exit 2
}
cpus="" count=200 pause_ms=20 awake=""
while [[ ${1:-} == --* ]]; do
  if [ "$1" = --keep-cpus-awake ]; then
    awake=1
    shift
    continue
  fi
  [ $# -ge 2 ] || usage_exit
  case $1 in
    --cpus) cpus=$2 ;;
    --count) count=$2 ;;
    --pause-ms) pause_ms=$2 ;;
    *) usage_exit ;;
  esac
  shift 2
done
[ $# -eq 0 ] || usage_exit
command -v tcpdump >/dev/null || { echo "bench: the captured trips need tcpdump: apt-get install tcpdump" >&2; exit 1; }

[ -z "$cpus" ] || bench_pin_cpus "$cpus"
service_port=7400 raw_port=7402
tunnel_world_start "$service_port"
if [ -n "$awake" ]; then
  bench_keep_cpus_awake
  echo "idle CPUs kept awake by lowest-priority spinners"
fi
world_bg b "$WORLD_DIR/b-raw-probe.log" python3 "$probe" serve "$raw_port" --host "${WORLD_ADDRESS[b]}"
world_wait_ready --while "$WORLD_BG_PID" tcp b "$raw_port"

trips() {
  world_exec a python3 "$probe" trips "$1" "$2" --count "$count" --pause-ms "$pause_ms"
}

echo "raw link:          $(trips "${WORLD_ADDRESS[b]}" "$raw_port")"
echo "tunnel:            $(trips "$b_pseudo" "$service_port")"

# Captures of the packet heads only, each in its namespace, all on the kernel's clock.
capture_pids=()
capture() {
  local place=$1
  ip netns exec "$2" tcpdump -i any -n -s 96 -U --time-stamp-precision=nano -w "$WORLD_DIR/$place.pcap" \
    >"$WORLD_DIR/$place-tcpdump.log" 2>&1 &
  capture_pids+=("$!")
  world_wait_ready --while "$!" line "$WORLD_DIR/$place-tcpdump.log" "listening on"
}
capture a "${WORLD_NS[a]}"
capture b "${WORLD_NS[b]}"
capture fx "$WORLD_FIXTURE_NS"
echo "tunnel, captured:  $(trips "$b_pseudo" "$service_port")"
kill -INT "${capture_pids[@]}"
wait "${capture_pids[@]}" 2>/dev/null || true

python3 bench/lib/trip_stages.py --a "${WORLD_ADDRESS[a]}" --b "${WORLD_ADDRESS[b]}" \
  --fixture "$WORLD_FIXTURE_ADDRESS" --port "$service_port" \
  "a=$WORLD_DIR/a.pcap" "fx=$WORLD_DIR/fx.pcap" "b=$WORLD_DIR/b.pcap"
