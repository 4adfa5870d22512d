#!/usr/bin/env bash
# Flows towards a stalled peer: A holds 40 UDP flows to a sink on B's 127.0.0.1; B's
# agent is stopped (SIGSTOP) while A floods them with 1,200-byte datagrams. What A buffers
# for them all stays within its budgets, so its peak RSS stays under 100 MB; when B goes
# on, only what the windows held reaches the sink late, and the datagrams that queued up
# during the stall are not delivered after it. Needs root; outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/integration/require_root.sh"
source "$source_dir/scripts/lib/ends_world.sh"

sink_port=7300 flows=40 flood_seconds=8
# Peak RSS the agent of A may reach, flood included.
rss_limit_kb=$((100 * 1024))
# Datagrams that may reach the sink late: what 40 streams' first windows (64 KiB) and
# the edge connection's window hold, rounded up. Without the bounds all that queued
# during the stall came late: tens of thousands.
stale_limit=4000

failures=0
pass() { echo "PASS $1: $2"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
die() { echo "FAIL setup: $*"; world_dump_logs; exit 1; }
b_stopped=""
resume_b() {
  [ -n "$b_stopped" ] && kill -CONT "${WORLD_AGENT_PID[b]}" 2>/dev/null
  b_stopped=""
}

world_setup "$build_dir" || die "world"
# A stopped process must still go when the world is torn down.
trap 'resume_b; world_teardown' EXIT
world_start_fixtures || die "fixtures"
for end in a b; do world_add_end "$end" || die "end $end"; done
world_grant a b 17 "$sink_port" --name sink >/dev/null
for end in a b; do world_start_agent "$end" || die "agent of end $end"; done

sink_log="$WORLD_DIR/b-sink.log"
world_bg b "$sink_log" python3 "$WORLD_NET_TOOL" udp-late-sink "$sink_port"
world_wait_ready --while "$WORLD_BG_PID" line "$sink_log" "udp sink on" || die "B's sink"
b_from_a=$(world_pseudo_address a b)
[[ $b_from_a =~ ^172\.21\. ]] || die "A's agent answered '$b_from_a' for B's UUID"
sink_figures() { grep '^flows ' "$sink_log" | tail -1; }

flood_log="$WORLD_DIR/a-flood.log"
world_bg a "$flood_log" python3 "$WORLD_NET_TOOL" udp-flows-flood "$b_from_a" "$sink_port" --flows "$flows" \
  --seconds "$flood_seconds"
flood_pid=$WORLD_BG_PID
world_wait_ready --for 90 --while "$flood_pid" line "$sink_log" "flows $flows " ||
  die "the $flows flows did not all reach B's sink: $(sink_figures)"

a_pid=${WORLD_AGENT_PID[a]}
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$a_pid/status")
kill -STOP "${WORLD_AGENT_PID[b]}"
b_stopped=1
before_stall=$(sink_figures)
# The flooder runs as a child of nsenter: the signal goes to the python process itself.
flooder=$(pgrep -P "$flood_pid" -f udp-flows-flood || true)
[ -n "$flooder" ] || flooder=$(pgrep -f "udp-flows-flood $b_from_a $sink_port" | head -1)
[ -n "$flooder" ] || die "no flooder process"
kill -USR1 "$flooder"
world_wait_ready --for 120 line "$flood_log" "flood done" || die "the flood did not end"
rss_peak=$(awk '/^VmHWM/ {print $2}' "/proc/$a_pid/status")
rss_after=$(awk '/^VmRSS/ {print $2}' "/proc/$a_pid/status")
during_stall=$(sink_figures)
resume_b

flood_text="$(grep -o 'flood done.*' "$flood_log") with B stopped; A's RSS ${rss_before} kB before, ${rss_after} kB after, peak ${rss_peak} kB"
if [ "$rss_peak" -lt "$rss_limit_kb" ]; then
  pass stalled-memory "$flood_text"
else
  fail stalled-memory "$flood_text (limit $rss_limit_kb kB)"
fi

# A fresh flow gets through once B is back; then the late datagrams have had their way
# once the sink's figures have stopped changing.
answer=$(world_exec a python3 "$WORLD_NET_TOOL" udp-ask "$b_from_a" "$sink_port" marker --tries 20 2>&1)
[ "$answer" = marker ] || die "no answer through the tunnel after B resumed: $answer"
last="" steady=0
for ((i = 0; i < 600 && steady < 20; i++)); do
  now=$(sink_figures)
  if [ "$now" = "$last" ]; then steady=$((steady + 1)); else steady=0 last=$now; fi
  sleep 0.1
done
# Late ones counted before the stall (first datagrams that waited for their channel)
# are not the stall's.
stale=$(($(awk '{print $6}' <<<"$last") - $(awk '{print $6}' <<<"$during_stall")))
figures="sink before the stall: '$before_stall', during: '$during_stall', after: '$last'"
if [ "$steady" -lt 20 ]; then
  fail stale-after-resume "the sink kept receiving late datagrams; $figures"
elif [ "$stale" -le "$stale_limit" ]; then
  pass stale-after-resume "$stale late datagrams (limit $stale_limit); $figures"
else
  fail stale-after-resume "$stale late datagrams (limit $stale_limit); $figures"
fi

if [ "$failures" -ne 0 ]; then
  world_dump_logs
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
