#!/usr/bin/env bash
# TCP throughput and first-byte latency to a service on end B's 127.0.0.1, in one run,
# along three paths: through the tunnel (a client on end A connects to B's pseudo
# address: A's agent, the development edge relay, B's agent), through `ssh -L` between
# the same two namespaces (sshd in B's namespace, the forwarding client in A's), and
# directly on B's loopback. Prints a table with the ratios tunnel/direct and tunnel/ssh.
#
#   bench/tunnel_bench.sh [MEGABYTES [CONNECTIONS [RUNS]]]     defaults 200 200 3
#
# Everything runs in network namespaces the benchmark creates and removes on exit,
# failure included. sshd gets a throwaway host key, client key and configuration of its
# own in the world's directory; the host's ssh configuration and service are not used.
source "$(dirname "$0")/lib/world_bench.sh" "$@"

# The project's set-up does not install an SSH server: on most hosts installing one also
# starts a system service, which only this comparison needs.
[ -x /usr/sbin/sshd ] || { echo "bench: the ssh -L comparison needs sshd: apt-get install openssh-server" >&2; exit 1; }

megabytes=${1:-200} connections=${2:-200} runs=${3:-3}
service_port=7400 forward_port=7401 ssh_port=2222
probe="$PWD/bench/tcp_probe.py"


world_setup "$build"
world_start_fixtures
world_add_end a
world_add_end b
world_grant a b 6 "$service_port" --name bench >/dev/null
world_start_agent a
world_start_agent b
b_pseudo=$(world_pseudo_address a b)
b_address=${WORLD_ADDRESS[b]}

world_bg b "$WORLD_DIR/b-probe.log" python3 "$probe" serve "$service_port"
world_wait_ready --while "$WORLD_BG_PID" tcp b "$service_port"

# sshd in B's namespace, on B's veth address. Its privilege separation directory
# /run/sshd comes from a tmpfs in a mount namespace of its own, so the host's /run is
# left as it is.
ssh_dir="$WORLD_DIR/ssh"
mkdir -m 0700 "$ssh_dir"
ssh-keygen -q -t ed25519 -N '' -C bench-host -f "$ssh_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C bench-client -f "$ssh_dir/client_key"
cp "$ssh_dir/client_key.pub" "$ssh_dir/authorized_keys"
echo "[$b_address]:$ssh_port $(cut -d' ' -f1,2 "$ssh_dir/host_key.pub")" >"$ssh_dir/known_hosts"
cat >"$ssh_dir/sshd_config" <<CONFIG
ListenAddress $b_address:$ssh_port
HostKey $ssh_dir/host_key
AuthorizedKeysFile $ssh_dir/authorized_keys
PidFile $ssh_dir/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding local
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
CONFIG
ip netns exec "${WORLD_NS[b]}" unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd &&
  exec /usr/sbin/sshd -D -e -f "$1"' sh "$ssh_dir/sshd_config" >"$WORLD_DIR/b-sshd.log" 2>&1 &
world_wait_ready --while $! tcp b "$ssh_port"

world_bg a "$WORLD_DIR/a-ssh.log" ssh -N -F none -i "$ssh_dir/client_key" -o IdentitiesOnly=yes \
  -o BatchMode=yes -o UserKnownHostsFile="$ssh_dir/known_hosts" -o StrictHostKeyChecking=yes \
  -o ExitOnForwardFailure=yes -p "$ssh_port" -L "127.0.0.1:$forward_port:127.0.0.1:$service_port" \
  "root@$b_address"
world_wait_ready --while "$WORLD_BG_PID" tcp a "$forward_port"

results="$WORLD_DIR/results"
mkdir "$results"
# A path that fails is reported as failed in the table; the others are still measured.
measure() {
  local path=$1 end=$2 host=$3 port=$4
  echo "measuring $path: end $end -> $host:$port" >&2
  world_exec "$end" python3 "$probe" latency "$host" "$port" --count "$connections" \
    >"$results/$path-latency.json" || true
  world_exec "$end" python3 "$probe" throughput "$host" "$port" --megabytes "$megabytes" --runs "$runs" \
    >"$results/$path-throughput.json" || true
}
measure direct b 127.0.0.1 "$service_port"
measure ssh a 127.0.0.1 "$forward_port"
measure tunnel a "$b_pseudo" "$service_port"

status=0
python3 "$probe" report "$results" >"$results/table" || status=$?
[ "$status" -eq 0 ] || world_dump_logs
echo
echo "TCP to a service on end B's 127.0.0.1: $megabytes MB one way, $runs runs; first byte (connect," \
  "1-byte request, 1-byte reply) over $connections fresh connections"
echo "$(nproc) CPUs, $(uname -sr), $(ssh -V 2>&1)"
cat "$results/table"
exit "$status"
