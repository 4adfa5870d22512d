#!/usr/bin/env bash
# The demo as an end-to-end test: two registered ends in namespaces of their own connect
# to the development edge; A reaches B's web server by pseudo address and by B's end
# UUID, and B's UDP echo service; both report in their status; after the edge restarts
# both reconnect and A reaches B again. Needs root (namespaces); outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/integration/require_root.sh"
out=$(BM_DEMO_SKIP_BUILD=1 BUILD_DIR="$build_dir" bash "$source_dir/scripts/demo" 2>&1)
code=$?
echo "$out"
failed=0
check() {
  if ! grep -qE "$1" <<<"$out"; then echo "MISSING: $2"; failed=1; fi
}
count_at_least() {
  local found
  found=$(grep -cE "$1" <<<"$out")
  [ "$found" -ge "$2" ] || { echo "MISSING: $3 ($found of $2)"; failed=1; }
}
uuid='[0-9a-f-]{36}'
[ "$code" -eq 0 ] || { echo "demo exited with $code"; failed=1; }
check "^end a \(10\.231\.0\.[0-9]+\) registered as $uuid; registration.json is mode 600$" "registration of end a"
check "^end b \(10\.231\.0\.[0-9]+\) registered as $uuid; registration.json is mode 600$" "registration of end b"
check "^\[a\] .*Connected to the Edge!" "end a connected to the edge"
check "^\[b\] .*Connected to the Edge!" "end b connected to the edge"
check "^$uuid -> 172\.21\.[0-9]+\.[0-9]+$" "DNS answer for B's end UUID from A's agent"
# By pseudo address, by end-UUID name, and again after the edge restarted.
count_at_least '^(after the reconnection: )?hello from end b$' 3 "B's page reached from A"
check '^udp echo: hello over udp$' "UDP echo through the channel"
count_at_least '"connected": true' 3 "edge connected in both status documents and after the restart"
check '"total_bytes_(sent|received)": [1-9]' "byte counters of the channel sessions"
check 'Reconnecting to the Edge \.\.\.' "reconnection after the edge went away"
check '^after the reconnection: hello from end b$' "traffic after the reconnection"
check "^\[a daemon\] .*brindlemoors-end-daemon starting \(config: .*brindlemoors-end.yaml\)$" "daemon of end a started"
check "^\[b daemon\] .* INFO brindlemoors_end_daemon::supervisor: Spawned end binary \(PID: Some\([0-9]+\)\)$" "agent of end b spawned by its daemon"
check "^$uuid\.brindlemoors\.internal -> 172\.21\.[0-9]+\.[0-9]+$" "DNS answer for B's end UUID under the resolver domain"
check '^by domain name: hello from end b$' "B's page reached by its name under the resolver domain"
check '^\[b daemon\] .* WARN .*End binary exited with status: signal: 9$' "daemon of end b saw its agent killed"
check '^\[b daemon\] .*Restarting end binary in 1s\.\.\.$' "restart after one second"
check '^after the restart: hello from end b$' "traffic after the agent was restarted"
check '^the daemon of end a exited with code 0$' "daemon of end a stopped cleanly"
check '^the daemon of end b exited with code 0$' "daemon of end b stopped cleanly"
count_at_least '^\[[ab] daemon\] .*Received SIGTERM$' 2 "SIGTERM received by both daemons"
count_at_least '^\[[ab] daemon\] .*End binary stopped$' 2 "both agents stopped by their daemons"
count_at_least '^no agent left in end [ab]$' 2 "no agent left after the daemons ended"
exit $failed
