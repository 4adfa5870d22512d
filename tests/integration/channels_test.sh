#!/usr/bin/env bash
# Channels end to end: ends A, B and C in namespaces of their own, joined over veth links
# to the development Authorization Manager and edge relay. A reaches services on B's
# 127.0.0.1 through B's pseudo address; C, registered with the same CA, is refused by B
# when it tries a channel B knows as A's; D is registered but never started, so the edge
# refuses A's channels to it. Needs root; outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
source "$source_dir/tests/integration/require_root.sh"
source "$source_dir/scripts/lib/ends_world.sh"

web_port=8080 udp_port=7070 echo_port=7007 guarded_port=7008 stale_port=7009 closed_port=9090 unlisted_port=9091
offline_port=7010

failures=0
pass() { echo "PASS $1: $2"; }
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }
finish() {
  if [ "$failures" -ne 0 ]; then
    world_dump_logs
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "all cases passed"
  exit 0
}
die() { echo "FAIL setup: $*"; world_dump_logs; exit 1; }

world_setup "$build_dir" || die "world"
world_start_fixtures || die "fixtures"
for end in a b c d; do world_add_end "$end" || die "end $end"; done

world_grant a b 6 "$web_port" --name web >/dev/null
world_grant a b 17 "$udp_port" --name udp-echo >/dev/null
world_grant a b 1 --name ping >/dev/null
world_grant a b 6 "$echo_port" --name tcp-echo >/dev/null
world_grant a d 6 "$offline_port" --name offline >/dev/null
# One channel UUID, two authorizations: the edge relays C's open request (it holds one
# with C as initiator), while B's list ends with the one whose initiator is A, which is
# the one B keeps. B must refuse C's inner session by C's certificate.
guarded=$(cat /proc/sys/kernel/random/uuid)
world_grant c b 6 "$guarded_port" --name guarded --uuid "$guarded" >/dev/null
world_grant a b 6 "$guarded_port" --name guarded --uuid "$guarded" >/dev/null

# A's list grants it B's port $closed_port under a channel that, by the time B fetches
# its list, grants port $stale_port instead: A opens the channel and sends, and B must
# refuse the packets by its own authorization. A keeps its list until its first refresh,
# a minute after it started, so that case runs first.
stale=$(cat /proc/sys/kernel/random/uuid)
world_grant a b 6 "$closed_port" --name stale --uuid "$stale" >/dev/null
world_start_agent a || die "agent of end a"
a_started=$(date +%s)
"$WORLD_AM" remove-authorization --state-dir "$WORLD_AM_DIR" --uuid "$stale" || die "remove the stale grant"
world_grant a b 6 "$stale_port" --name stale --uuid "$stale" >/dev/null
for end in b c; do world_start_agent "$end" || die "agent of end $end"; done

# B's services, all on its 127.0.0.1, and sniffers for the ports nobody may reach.
served="$WORLD_DIR/served"
mkdir -p "$served"
echo "hello from end b" >"$served/hello.txt"
head -c 100M /dev/urandom >"$served/big.bin"
serve() {
  local kind=$1 port=$2
  shift 2
  world_bg b "$WORLD_DIR/b-$kind-$port.log" "$@"
  world_wait_ready --while "$WORLD_BG_PID" "$kind" b "$port" || die "B's service on $kind port $port"
}
serve tcp "$web_port" python3 -m http.server --bind 127.0.0.1 --directory "$served" "$web_port"
serve udp "$udp_port" python3 "$WORLD_NET_TOOL" udp-echo "$udp_port"
for port in "$echo_port" "$guarded_port" "$closed_port" "$unlisted_port"; do
  serve tcp "$port" python3 "$WORLD_NET_TOOL" tcp-echo "$port"
done
# A sniffer's log holds one line per packet it saw, after its readiness line.
sniffed() { grep '^proto ' "$WORLD_DIR/b-sniff-$1.log"; }
world_bg b "$WORLD_DIR/b-sniff-guarded.log" python3 "$WORLD_NET_TOOL" sniff lo "$guarded_port"
world_wait_ready --while "$WORLD_BG_PID" line "$WORLD_DIR/b-sniff-guarded.log" "sniffing" || die "sniffer"
world_bg b "$WORLD_DIR/b-sniff-closed.log" python3 "$WORLD_NET_TOOL" sniff lo "$closed_port" "$unlisted_port"
world_wait_ready --while "$WORLD_BG_PID" line "$WORLD_DIR/b-sniff-closed.log" "sniffing" || die "sniffer"

b_from_a=$(world_pseudo_address a b)
b_from_c=$(world_pseudo_address c b)
if [[ $b_from_a =~ ^172\.21\.[0-9]+\.[0-9]+$ ]]; then
  pass dns "A's agent resolves B's UUID to $b_from_a"
else
  fail dns "A's agent answered '$b_from_a' for B's UUID"
  finish
fi
[[ $b_from_c =~ ^172\.21\. ]] || die "C's agent answered '$b_from_c' for B's UUID"
# Every query for a known UUID is answered at once: over UDP, ANY with the A record and
# AAAA with no answer; over TCP (dig asks ANY that way) the connection is refused at once.
# One try each, so a query left unanswered fails here.
ask() { world_exec a dig +time=3 +tries=1 "@$WORLD_DNS_ADDRESS" "${WORLD_UUID[b]}" "$@" 2>&1; }
any=$(ask ANY +notcp)
aaaa=$(ask AAAA)
any_tcp=$(ask ANY)
if ! grep -q 'status: NOERROR' <<<"$any" || ! grep -qE "^${WORLD_UUID[b]}\.?[[:space:]].*IN[[:space:]]+A[[:space:]]+$b_from_a\$" <<<"$any"; then
  fail dns-any "a query of type ANY for B's UUID: $(tr '\n' ' ' <<<"$any")"
elif ! grep -q 'status: NOERROR' <<<"$aaaa" || ! grep -q 'ANSWER: 0' <<<"$aaaa"; then
  fail dns-any "a query of type AAAA for B's UUID: $(tr '\n' ' ' <<<"$aaaa")"
elif ! grep -q 'connection refused' <<<"$any_tcp"; then
  fail dns-any "a query of type ANY over TCP: $(tr '\n' ' ' <<<"$any_tcp")"
else
  pass dns-any "ANY over UDP is answered with B's A record, AAAA with no answer, a query over TCP refused at once"
fi

# Ports of B that B does not grant: one that A holds a (stale) grant for, refused by B,
# and one nobody grants, refused by A itself. No packet may reach either port on B.
if world_exec a curl -sS --max-time 8 "http://$b_from_a:$closed_port/" >/dev/null 2>&1; then
  fail unauthorized-port "A connected to B's port $closed_port"
elif ! world_wait_log b "does not match channel authorization" 1 10 &&
  # A's stale grant lasts until A's first refresh a minute after its start; on a slow
  # machine the probe can come later, and then A refuses the port itself.
  [ $(($(date +%s) - a_started)) -lt 55 ]; then
  fail unauthorized-port "B logged no refused packet for port $closed_port ($(($(date +%s) - a_started)) s after A's start)"
elif world_exec a curl -sS --max-time 5 "http://$b_from_a:$unlisted_port/" >/dev/null 2>&1; then
  fail unauthorized-port "A connected to B's port $unlisted_port"
elif sniffed closed >/dev/null; then
  fail unauthorized-port "packets reached B's ports: $(sniffed closed | head -2 | tr '\n' ' ')"
else
  pass unauthorized-port "port $closed_port refused ($(grep -m1 -o 'INGRESS: Packet protocol.*' "$(world_agent_log b)" || echo "by A: its grant was refreshed away")), A refused port $unlisted_port, nothing reached either"
fi

# D is offline: the edge answers A's open request 404. What A set up for the instance while
# the request travelled (relay socket, inner connection) ends with the refusal, silently:
# no inner connect error or time-out, checked once the instance is reaped.
d_from_a=$(world_pseudo_address a d)
[[ $d_from_a =~ ^172\.21\. ]] || die "A's agent answered '$d_from_a' for D's UUID"
world_exec a curl -sS --max-time 3 "http://$d_from_a:$offline_port/" >/dev/null 2>&1

# TCP: a GET by pseudo address, and the same by B's UUID as host name.
body=$(world_exec a curl -sS --max-time 20 "http://$b_from_a:$web_port/hello.txt" 2>&1)
if [ "$body" = "hello from end b" ]; then
  pass tcp-get "GET by pseudo address returned B's page"
else
  fail tcp-get "GET by pseudo address returned '$body'"
fi
body=$(world_exec a curl -sS --max-time 20 "http://${WORLD_UUID[b]}:$web_port/hello.txt" 2>&1)
if [ "$body" = "hello from end b" ]; then
  pass tcp-get-by-name "GET by B's UUID (resolved by A's agent) returned B's page"
else
  fail tcp-get-by-name "GET by B's UUID returned '$body'"
fi
answer=$(world_exec a python3 "$WORLD_NET_TOOL" udp-ask "$b_from_a" "$udp_port" "ping over udp" 2>&1)
if [ "$answer" = "ping over udp" ]; then
  pass udp-echo "B's UDP echo answered"
else
  fail udp-echo "UDP echo answered '$answer'"
fi

pinged=$(world_exec a ping -n -c 3 -i 0.3 -w 15 "$b_from_a" 2>&1)
if grep -q '3 received' <<<"$pinged"; then
  pass icmp-echo "$(grep -o '[0-9]* packets transmitted.*loss' <<<"$pinged")"
else
  fail icmp-echo "$(tail -2 <<<"$pinged" | tr '\n' ' ')"
fi

# C holds a valid certificate but is not the initiator B knows for the guarded channel.
if world_exec c curl -sS --max-time 8 "http://$b_from_c:$guarded_port/" >/dev/null 2>&1; then
  fail third-end "C reached B's guarded port"
elif ! world_wait_log b "Rejecting inner session" 1 15; then
  fail third-end "B did not log a rejected inner session"
elif sniffed guarded >/dev/null; then
  fail third-end "packets reached B's port $guarded_port: $(sniffed guarded | head -2 | tr '\n' ' ')"
else
  pass third-end "$(grep -m1 -o 'Rejecting inner session.*' "$(world_agent_log b)")"
fi

# Bulk traffic last: 50 flows at once, then 100 MB on one.
if flows=$(world_exec a python3 "$WORLD_NET_TOOL" tcp-flows "$b_from_a" "$echo_port" --count 50 --size 65536 2>&1); then
  pass parallel-flows "$(head -1 <<<"$flows")"
else
  fail parallel-flows "$(head -5 <<<"$flows" | tr '\n' ' ')"
fi

started=$(date +%s%N)
world_exec a curl -sS --connect-timeout 15 --max-time 150 -o "$WORLD_DIR/big.copy" "http://$b_from_a:$web_port/big.bin" 2>&1
elapsed=$(( ($(date +%s%N) - started) / 1000000 ))
want=$(sha256sum <"$served/big.bin" | cut -d' ' -f1)
got=$(sha256sum <"$WORLD_DIR/big.copy" 2>/dev/null | cut -d' ' -f1)
if [ "$want" = "$got" ]; then
  pass tcp-100mb "100 MB arrived with the same sha256 in ${elapsed} ms"
else
  fail tcp-100mb "sha256 $got (size $(stat -c %s "$WORLD_DIR/big.copy" 2>/dev/null || echo 0)) instead of $want"
fi
rm -f "$WORLD_DIR/big.copy"

if ! world_wait_log a "Open Channel failed with status code: 404" 1 10; then
  fail offline-peer "A logged no refused open request for offline D"
elif ! world_wait_log a "Reaped stale non-established session" 1 30; then
  fail offline-peer "A did not reap the instance the edge refused"
elif grep -q "Pseudo WT connect timed out" "$(world_agent_log a)"; then
  fail offline-peer "A logged an inner connect time-out for an instance the edge refused"
elif grep -q "Failed to connect to the Pseudo WebTransport server" "$(world_agent_log a)"; then
  fail offline-peer "A logged $(grep -m1 -o 'Failed to connect to the Pseudo WebTransport server.*' "$(world_agent_log a)")"
else
  pass offline-peer "the edge refused A's channel to offline D; A reaped the instance without a connect error"
fi

# The edge goes away and comes back on the same port: both ends reconnect and carry again.
world_restart_edge || die "edge restart"
if world_wait_log a 'Connected to the Edge!' 2 40 && world_wait_log b 'Connected to the Edge!' 2 40; then
  body=$(world_exec a curl -sS --max-time 20 --retry 2 --retry-all-errors "http://$b_from_a:$web_port/hello.txt" 2>&1)
  answer=$(world_exec a python3 "$WORLD_NET_TOOL" udp-ask "$b_from_a" "$udp_port" "after restart" 2>&1)
  if [ "$body" = "hello from end b" ] && [ "$answer" = "after restart" ]; then
    pass edge-restart "both ends reconnected; TCP and UDP carried again"
  else
    fail edge-restart "after reconnecting: GET '$body', UDP '$answer'"
  fi
else
  fail edge-restart "the ends did not reconnect to the restarted edge"
fi

finish
