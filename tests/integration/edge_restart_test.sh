#!/usr/bin/env bash
# An edge relay whose process dies while its host stays up. While nothing listens, the
# host answers the agent's datagrams with "port unreachable"; once the relay is started
# again, it answers them with a stateless reset. Either way the agent ends its edge
# session at once instead of after the idle time-out, and after its pause connects to
# the relay again. Needs root; outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/integration/require_root.sh"
source "$source_dir/scripts/lib/ends_world.sh"

die() { echo "FAIL: $*"; world_dump_logs; exit 1; }
ended_line() { grep -F 'Error reading from the Edge' "$log" | sed -n "${1}p"; }
seconds_since() { awk -v now="$(date +%s.%N)" -v then="$1" 'BEGIN {printf "%.1f", now - then}'; }

world_setup "$build_dir" || die "world"
world_start_fixtures || die "fixtures"
world_add_end a || die "end a"
world_start_agent a || die "agent of end a"
log=$(world_agent_log a)
refused="Error reading from the Edge: closed: the peer's host refuses its datagrams (port unreachable)"
reset="Error reading from the Edge: closed by peer: stateless reset (the peer no longer knows the connection)"

# The relay stays down until the session has ended (the idle time-out would take 15 s).
kill -KILL "$WORLD_EDGE_PID"
wait "$WORLD_EDGE_PID" 2>/dev/null || true
world_wait_log a 'Error reading from the Edge' 1 60 || die "the session did not end"
[[ $(ended_line 1) == *"$refused" ]] || die "the session did not end on the refusal: $(ended_line 1)"
_world_run_edge || die "edge relay restart"
restarted_at=$(date +%s.%N)
world_wait_log a 'Connected to the Edge!' 2 90 || die "no reconnection after the refusal"
echo "PASS: the session ended on the refusal; reconnected $(seconds_since "$restarted_at") s after the relay restarted"

# Started again at once, before the agent sends again: the new relay resets the session.
kill -KILL "$WORLD_EDGE_PID"
wait "$WORLD_EDGE_PID" 2>/dev/null || true
killed_at=$(date +%s.%N)
_world_run_edge || die "edge relay restart"
world_wait_log a 'Connected to the Edge!' 3 90 || die "no reconnection after the restart"
second=$(ended_line 2)
[[ $second == *"$reset" || $second == *"$refused" ]] || die "the session did not end on the reset: $second"
echo "PASS: the session ended on \"${second#*Error reading from the Edge: }\"; reconnected $(seconds_since "$killed_at") s after the kill"
