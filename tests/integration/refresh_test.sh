#!/usr/bin/env bash
# The running agent's periodic refresh end to end: a registered agent connected to the
# development edge, then, while it runs, the Authorization Manager grants a channel to a
# new peer and renames the end. At the first refresh, one period after start, the new
# peer resolves through the agent's DNS responder, the name is stored and api-cache.json
# is rewritten. Runs in a network and mount namespace of its own; needs root, and outside
# CI skips without.
set -uo pipefail
build=$1

if [ -z "${BM_REFRESH_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    [ -n "${CI:-}" ] && { echo "CI runs as root"; exit 1; }
    echo "needs root"; exit 77
  fi
  exec env BM_REFRESH_INSIDE=1 unshare --net --mount --propagation private --fork bash "$0" "$@"
fi

ip link set lo up
# world_wait_ready, the one readiness wait of the scripts (no world is set up here); read
# before /tmp is replaced, since the checkout itself may lie under /tmp.
source "$(dirname "$0")/../../scripts/lib/ends_world.sh"
# A private /tmp for the agent's fixed status socket; a build under /tmp stays visible.
exec 9</tmp
mount -t tmpfs tmpfs /tmp
if [[ $build == /tmp/* ]]; then
  mkdir -p "$build"
  mount --no-canonicalize --bind "/proc/self/fd/9/${build#/tmp/}" "$build"
fi
agent="$build/src/agent/brindlemoors-end"
am="$build/tools/dev-auth-manager/dev-auth-manager"
edge="$build/tools/dev-edge/dev-edge"
work=$(mktemp -d /tmp/refresh.XXXXXX)
home="$work/home"
mkdir -p "$home"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

fail() {
  echo "FAILED: $*"
  echo "--- agent output"; cat "$work/agent.out" 2>/dev/null
  exit 1
}
# The address the agent's DNS responder gives a name, or nothing.
resolve() { dig +short +time=2 +tries=1 @172.21.255.254 "$1" A | grep -E '^[0-9.]+$'; }
new_uuid() { cat /proc/sys/kernel/random/uuid; }

"$am" init --state-dir "$work/am" >/dev/null || fail "dev-auth-manager init"
"$am" serve --state-dir "$work/am" --port 0 >"$work/am.out" 2>&1 &
pids+=($!)
world_wait_ready --for 30 --while $! line "$work/am.out" 'Listening on ' || fail "the Authorization Manager did not start"
endpoint=$(sed -n 's/^Listening on //p' "$work/am.out")
export SSL_CERT_FILE="$work/am/ca-cert.pem"

install -m 0600 "$work/am/bootstrap-cert.pem" "$work/am/bootstrap-key.pem" "$home/"
(cd "$home" && "$agent" init --auth-manager-endpoint "$endpoint" --end-name refresh-end) >/dev/null ||
  fail "brindlemoors-end init"
end_uuid=$(sed -n 's/.*"end_uuid": "\(.*\)".*/\1/p' "$home/registration.json")

edge_uuid=$(new_uuid)
"$am" issue-edge-cert --state-dir "$work/am" --uuid "$edge_uuid" \
  --cert-out "$work/edge-cert.pem" --key-out "$work/edge-key.pem" || fail "edge certificate"
"$edge" serve --cert "$work/edge-cert.pem" --key "$work/edge-key.pem" --ca "$work/am/ca-cert.pem" \
  --authorizations "$work/am" --port 0 >"$work/edge.out" 2>&1 &
pids+=($!)
world_wait_ready --for 30 --while $! line "$work/edge.out" 'Listening on ' || fail "the edge did not start"
edge_port=$(sed -n 's/^Listening on https:\/\/127.0.0.1://p' "$work/edge.out")

first_peer=$(new_uuid)
new_peer=$(new_uuid)
"$am" add-edge --state-dir "$work/am" --name refresh-edge --address 127.0.0.1 --port "$edge_port" \
  --uuid "$edge_uuid" >/dev/null || fail "add-edge"
"$am" add-authorization --state-dir "$work/am" --initiator "$end_uuid" --responder "$first_peer" \
  --protocol 6 --destination-port 80 --name web >/dev/null || fail "add-authorization"
cat >"$home/brindlemoors-end.yaml" <<'YAML'
TargetNetworks:
  - 172.21.0.0/16
EdgeBearer: refresh_bearer_1
YAML

(cd "$home" && exec "$agent") >"$work/agent.out" 2>&1 &
pids+=($!)
world_wait_ready --for 30 --while $! line "$work/agent.out" 'Egress capture thread started' || fail "the agent did not connect to the edge"
[[ $(resolve "$first_peer") =~ ^172\.21\. ]] || fail "the first peer does not resolve"
[ -z "$(resolve "$new_peer")" ] || fail "the new peer resolves before it was granted"
grep -q "$new_peer" "$home/api-cache.json" && fail "api-cache.json names the new peer already"

# The Authorization Manager changes while the agent runs, well before its first refresh.
"$am" add-authorization --state-dir "$work/am" --initiator "$end_uuid" --responder "$new_peer" \
  --protocol 17 --destination-port 53 --name dns >/dev/null || fail "add-authorization of the new peer"
"$am" rename-end --state-dir "$work/am" --uuid "$end_uuid" --name renamed-end >/dev/null || fail "rename-end"
grep -q 'Channel authorizations changed' "$work/agent.out" && fail "a refresh before the first period"

world_wait_ready --for 90 --while "${pids[-1]}" line "$work/agent.out" \
  'Channel authorizations changed, remapping pseudo IP addresses' ||
  fail "no refresh within 90 s of the agent's start"
grep -q 'End name updated: "refresh-end" -> "renamed-end"' "$work/agent.out" || fail "no name change logged"
grep -q '"end_name": "renamed-end"' "$home/registration.json" || fail "registration.json keeps the old name"
address=""
for _ in $(seq 1 10); do
  address=$(resolve "$new_peer")
  [ -n "$address" ] && break
  sleep 0.5
done
[[ $address =~ ^172\.21\.[0-9]+\.[0-9]+$ ]] || fail "the new peer does not resolve after the refresh: '$address'"
grep -q "Mapping End UUID $new_peer to Pseudo IP Address $address\$" "$work/agent.out" ||
  fail "the mapper and the DNS responder disagree on the new peer"
# Addresses follow the order of UUIDs, so the first peer may have been renumbered: it
# resolves to what the mapper gave it last.
first_address=$(sed -n "s/^Mapping End UUID $first_peer to Pseudo IP Address //p" "$work/agent.out" | tail -1)
[ "$(resolve "$first_peer")" = "$first_address" ] || fail "the first peer does not resolve to $first_address"
world_wait_ready --for 10 line "$home/api-cache.json" "$new_peer" || fail "api-cache.json was not rewritten with the new peer"
grep -E "Channel authorizations changed|End name updated|Mapping End UUID" "$work/agent.out"
echo "new peer $new_peer resolves to $address"
