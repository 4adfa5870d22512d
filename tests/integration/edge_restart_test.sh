#!/usr/bin/env bash
# An edge relay whose process dies while its host stays up: the host answers the agent's
# next datagrams with "port unreachable", so the agent ends its edge session at once
# instead of after the idle time-out, and after its pause finds the relay started again.
# Needs root; outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/integration/require_root.sh"
source "$source_dir/scripts/lib/ends_world.sh"

die() { echo "FAIL: $*"; world_dump_logs; exit 1; }

world_setup "$build_dir" || die "world"
world_start_fixtures || die "fixtures"
world_add_end a || die "end a"
world_start_agent a || die "agent of end a"

log=$(world_agent_log a)
killed_at=$(date +%s.%N)
kill -KILL "$WORLD_EDGE_PID"
wait "$WORLD_EDGE_PID" 2>/dev/null || true
_world_run_edge || die "edge relay restart"
# Up to the idle time-out and the pause, and well beyond: the reason is what counts.
world_wait_log a 'Connected to the Edge!' 2 90 || die "no reconnection"
awk -v now="$(date +%s.%N)" -v then="$killed_at" 'BEGIN {printf "reconnected %.1f s after the kill\n", now - then}'

reason="Error reading from the Edge: closed: the peer's host refuses its datagrams (port unreachable)"
grep -qF "$reason" "$log" || die "the session did not end on the refusal: $(grep -F 'Error reading from the Edge' "$log")"
echo "PASS: the edge session ended on the refusal and the agent reconnected"
