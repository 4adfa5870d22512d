# shellcheck shell=bash disable=SC2034,SC2154
# The world the benchmarks measure: ends A and B, A granted TCP to a port on B, both
# agents connected to the edge; for the tunnel benchmarks also the probe service
# (bench/tcp_probe.py) on B's 127.0.0.1 at that port. Sourced after
# bench/lib/world_bench.sh, whose `build` it reads; it sets variables for its caller.
#
#   bench_pin_cpus LIST          this shell and all it starts from now on to CPUs LIST
#   bench_keep_cpus_awake        until the world ends, no CPU this shell may use halts when
#                                idle (run after the world has started)
#   bench_two_ends PORT NAME     the world with ends A and B, A granted TCP to PORT on B
#                                (authorization NAME), both agents connected; B's pseudo
#                                address (as A sees it) in b_pseudo
#   tunnel_world_start PORT      the same, and the probe service on B at PORT
#   tunnel_wait_sessions SECONDS until neither agent holds a channel session, at most
#                                SECONDS; the sessions each still holds in TUNNEL_SESSIONS[a|b]
#   bench_need_sshd              fails with a hint when no SSH server is installed
#   bench_ssh_forward SERVICE_PORT FORWARD_PORT SSH_PORT
#                                sshd on B's address at SSH_PORT and `ssh -L` in A from
#                                127.0.0.1:FORWARD_PORT to B's 127.0.0.1:SERVICE_PORT; their
#                                pids in sshd_pid and ssh_client_pid
probe="$PWD/bench/tcp_probe.py"

bench_pin_cpus() {
  taskset --cpu-list --pid "$1" $$ >/dev/null || {
    echo "bench: cannot pin to CPUs $1 (this machine has $(nproc --all))" >&2
    return 1
  }
}

# One spinning process per CPU, at the lowest priority there is (SCHED_IDLE): it only takes
# time nothing else wants, so the world's threads still get every CPU at once, but no CPU
# halts. On a virtual machine waking a halted CPU costs tens of microseconds, so runs with
# and without show how much of a figure is that cost rather than the programs' own work.
# The spinners live in the fixture namespace, so the world's teardown ends them.
bench_keep_cpus_awake() {
  local cpu
  for cpu in $(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'); do
    ip netns exec "$WORLD_FIXTURE_NS" taskset --cpu-list "$cpu" chrt --idle 0 sh -c 'while :; do :; done' &
  done
}

bench_two_ends() {
  world_setup "$build"
  world_start_fixtures
  world_add_end a
  world_add_end b
  world_grant a b 6 "$1" --name "$2" >/dev/null
  world_start_agent a
  world_start_agent b
  b_pseudo=$(world_pseudo_address a b)
}

tunnel_world_start() {
  local port=$1
  bench_two_ends "$port" bench
  world_bg b "$WORLD_DIR/b-probe.log" python3 "$probe" serve "$port"
  world_wait_ready --while "$WORLD_BG_PID" tcp b "$port"
}

declare -A TUNNEL_SESSIONS=()
tunnel_wait_sessions() {
  local deadline=$((SECONDS + $1)) end
  for end in a b; do
    # Not ready in time is a figure here (the sessions left), not a failure.
    world_wait_ready --for $((deadline > SECONDS ? deadline - SECONDS : 0)) sessions "$end" 0 2>/dev/null || true
  done
  for end in a b; do TUNNEL_SESSIONS[$end]=$(world_session_count "$end"); done
}

# The project's set-up does not install an SSH server: on most hosts installing one also
# starts a system service, which only the ssh -L comparison needs.
bench_need_sshd() {
  [ -x /usr/sbin/sshd ] || { echo "bench: the ssh -L comparison needs sshd: apt-get install openssh-server" >&2; return 1; }
}

# sshd in B's namespace, on B's veth address, with a throwaway host key, client key and
# configuration in the world's directory. Its privilege separation directory /run/sshd
# comes from a tmpfs in a mount namespace of its own, so the host's /run is left as it is.
bench_ssh_forward() {
  local service_port=$1 forward_port=$2 ssh_port=$3
  local b_address=${WORLD_ADDRESS[b]} ssh_dir="$WORLD_DIR/ssh"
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
  sshd_pid=$!
  world_wait_ready --while "$sshd_pid" tcp b "$ssh_port"

  world_bg a "$WORLD_DIR/a-ssh.log" ssh -N -F none -i "$ssh_dir/client_key" -o IdentitiesOnly=yes \
    -o BatchMode=yes -o UserKnownHostsFile="$ssh_dir/known_hosts" -o StrictHostKeyChecking=yes \
    -o ExitOnForwardFailure=yes -p "$ssh_port" -L "127.0.0.1:$forward_port:127.0.0.1:$service_port" \
    "root@$b_address"
  ssh_client_pid=$WORLD_BG_PID
  world_wait_ready --while "$ssh_client_pid" tcp a "$forward_port"
}
