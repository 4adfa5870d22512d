# shellcheck shell=bash
# A world of network namespaces for running whole ends: a fixture namespace with the
# development Authorization Manager and edge relay, and end namespaces joined to it by
# veth pairs. Sourced by scripts/demo, the end-to-end tests and the benchmarks.
#
# Addresses: the fixture namespace holds a bridge with 10.231.0.1/24; end K gets
# 10.231.0.(10+K)/24 on its side of its veth pair. These addresses exist only inside the
# world's namespaces; nothing is configured in the caller's own namespace. Everything
# the world creates (namespaces, processes in them, its work directory) is removed on
# exit, also after a failure.
#
#   world_setup BUILD_DIR            work directory, namespace names, exit trap
#   world_start_fixtures             fixture namespace, Authorization Manager, edge relay
#   world_add_end NAME               end namespace, home directory, `init`; UUID in WORLD_UUID[NAME]
#   world_delay NAME MS [LOSS%]      (re)start the end's delay line: MS each way, LOSS% of the
#                                    frames dropped each way (needs WORLD_DELAY_LINES)
#   world_grant FROM TO PROTO [PORT] [--name N] [--uuid U]   a channel authorization
#   world_start_agent NAME           the agent in run mode, until it connects to the edge
#   world_start_daemon NAME          the daemon supervising the agent, until it connects
#   world_daemon_log NAME            the end's daemon log
#   world_supervised_agent_pid NAME  the pid of the agent the end's daemon started last
#   world_wait_daemon_log NAME TEXT [COUNT] [SECONDS]   until the daemon.log has TEXT COUNT times
#   world_stop_daemon NAME           SIGTERM to the daemon; its exit code in WORLD_DAEMON_EXIT
#   world_exec NAME CMD...           CMD in the end's network and mount namespaces
#   world_bg NAME LOGFILE CMD...     the same in the background; its PID in WORLD_BG_PID
#   world_status NAME                the end agent's status document
#   world_session_count NAME         how many channel sessions the end's agent holds
#   world_pseudo_address NAME PEER   PEER's pseudo address, from NAME's DNS responder
#   world_wait_log NAME TEXT [COUNT] [SECONDS]   until the end's log has TEXT COUNT times
#   world_wait_ready [--for S] [--while PID] tcp|udp NAME PORT | line FILE TEXT [COUNT] | sessions NAME MAX
#                                    until a port listens in the end's namespace, a file
#                                    has a line, or the end's agent holds at most MAX
#                                    channel sessions; the one way the world waits for readiness
#   world_restart_edge               stop the edge relay and start it on the same port
#   world_dump_logs                  every log of the world, on standard error
#
# WORLD_DELAY_LINES, when set before world_add_end, puts a delay line (tools/delay-line) in
# a namespace of its own between each end and the bridge, at first without delay or loss.
# Every link the frames cross then has its offloads off, so the line holds and drops
# frames of the size a wire carries. An end's round trip to the fixtures is 2 MS; from
# one end to another it is 4 MS.
# WORLD_EDGE_OPTIONS, when set, is added to the edge relay's command line (e.g. "--threads 1").
# The caller runs as root (namespaces) and sets `set -u`-clean variables only.

WORLD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
WORLD_FIXTURE_ADDRESS=10.231.0.1
WORLD_DNS_ADDRESS=172.21.255.254
WORLD_BEARER=world_bearer_01
WORLD_RESOLVER_DOMAIN=brindlemoors.internal
declare -A WORLD_UUID=() WORLD_NS=() WORLD_HOME=() WORLD_AGENT_PID=() WORLD_ADDRESS=() WORLD_AGENT_LOG=()
declare -A WORLD_DELAY_NS=() WORLD_DELAY_PID=()
WORLD_BG_PID=""
WORLD_ENDS=()
WORLD_NAMESPACES=()
WORLD_DIR=""
WORLD_KEEP_ON_FAILURE=${WORLD_KEEP_ON_FAILURE:-}

world_setup() {
  local build=$1
  [[ $build == /* ]] || build="$WORLD_ROOT/$build"
  WORLD_BUILD=$build
  WORLD_AGENT="$build/src/agent/brindlemoors-end"
  WORLD_DAEMON="$build/src/daemon/brindlemoors-end-daemon"
  WORLD_AM="$build/tools/dev-auth-manager/dev-auth-manager"
  WORLD_EDGE="$build/tools/dev-edge/dev-edge"
  WORLD_DELAY_LINE="$build/tools/delay-line/delay-line"
  WORLD_NET_TOOL="$WORLD_ROOT/scripts/lib/net_tool.py"
  local binary
  local binaries=("$WORLD_AGENT" "$WORLD_AM" "$WORLD_EDGE")
  [ -z "${WORLD_DELAY_LINES:-}" ] || binaries+=("$WORLD_DELAY_LINE")
  for binary in "${binaries[@]}"; do
    [ -x "$binary" ] || { echo "world: $binary is not built" >&2; return 1; }
  done
  # Namespace names are unique per world, so worlds may run side by side.
  WORLD_PREFIX="bmw$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  WORLD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/brindlemoors-world.XXXXXX")
  WORLD_FIXTURE_NS="$WORLD_PREFIX-fx"
  trap world_teardown EXIT
  trap 'exit 130' INT TERM
}

world_teardown() {
  local code=$?
  trap - EXIT
  local ns pid
  for ns in "${WORLD_NAMESPACES[@]}"; do
    # Every process in these namespaces was started by this world.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  # A short grace to end on their own (the agents remove their routes), then KILL.
  local grace=$((SECONDS + 3))
  while [ "$SECONDS" -lt "$grace" ] && _world_any_pid_left; do sleep 0.1; done
  for ns in "${WORLD_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [ -n "$WORLD_DIR" ] && [ -d "$WORLD_DIR" ]; then
    if [ "$code" -ne 0 ] && [ -n "$WORLD_KEEP_ON_FAILURE" ]; then
      echo "world: kept $WORLD_DIR" >&2
    else
      rm -rf "$WORLD_DIR"
    fi
  fi
  exit "$code"
}

_world_any_pid_left() {
  local ns
  for ns in "${WORLD_NAMESPACES[@]}"; do
    [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && return 0
  done
  return 1
}

_world_add_namespace() {
  ip netns add "$1"
  WORLD_NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}

# world_wait_ready [--for SECONDS] [--while PID] WHAT...
#   tcp NAME PORT          a TCP socket listens on PORT in end NAME's network namespace
#   udp NAME PORT          a UDP socket is bound to PORT there
#   line FILE TEXT [COUNT] FILE has at least COUNT (default 1) lines holding TEXT
#   sessions NAME MAX      end NAME's agent holds at most MAX channel sessions
# Returns 0 once WHAT holds; 1 after SECONDS (default 60), or as soon as process PID (the
# one that is to become ready) has ended. Services are never given a fixed time to start:
# on a loaded machine any fixed time is too short.
world_wait_ready() {
  local seconds=60 pid=""
  while [[ ${1:-} == --* ]]; do
    case $1 in
      --for) seconds=$2 ;;
      --while) pid=$2 ;;
      *) echo "world_wait_ready: unknown option $1" >&2; return 2 ;;
    esac
    shift 2
  done
  local deadline=$((SECONDS + seconds))
  while :; do
    _world_ready_now "$@" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "world: process $pid ended before it was ready ($*)" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "world: not ready within ${seconds}s: $*" >&2
      return 1
    fi
    sleep 0.1
  done
}

_world_ready_now() {
  local found
  case $1 in
    tcp) [ -n "$(world_exec "$2" ss -Htln "sport = :$3" 2>/dev/null)" ] ;;
    udp) [ -n "$(world_exec "$2" ss -Huln "sport = :$3" 2>/dev/null)" ] ;;
    line)
      found=$(grep -cF -- "$3" "$2" 2>/dev/null) || found=0
      [ "$found" -ge "${4:-1}" ]
      ;;
    sessions)
      found=$(world_session_count "$2") && [ "$found" -le "$3" ]
      ;;
    *) echo "world_wait_ready: unknown readiness '$1'" >&2; return 2 ;;
  esac
}

world_start_fixtures() {
  local fx=$WORLD_FIXTURE_NS
  _world_add_namespace "$fx"
  # A bridge takes the lowest address of its ports unless it has one of its own: each end
  # added later could change it, and ends that learned the old one would lose the fixtures
  # until their neighbour entry expires.
  ip -n "$fx" link add br0 address 02:00:0a:e7:00:01 type bridge
  ip -n "$fx" addr add "$WORLD_FIXTURE_ADDRESS/24" dev br0
  ip -n "$fx" link set br0 up

  WORLD_AM_DIR="$WORLD_DIR/am"
  "$WORLD_AM" init --state-dir "$WORLD_AM_DIR" --server-address "$WORLD_FIXTURE_ADDRESS" >/dev/null
  ip netns exec "$fx" "$WORLD_AM" serve --state-dir "$WORLD_AM_DIR" --host "$WORLD_FIXTURE_ADDRESS" --port 0 \
    >"$WORLD_DIR/am.log" 2>&1 &
  world_wait_ready --for 30 --while $! line "$WORLD_DIR/am.log" 'Listening on ' || return 1
  WORLD_AM_ENDPOINT=$(sed -n 's/^Listening on //p' "$WORLD_DIR/am.log")

  WORLD_EDGE_UUID=$(cat /proc/sys/kernel/random/uuid)
  "$WORLD_AM" issue-edge-cert --state-dir "$WORLD_AM_DIR" --uuid "$WORLD_EDGE_UUID" \
    --cert-out "$WORLD_DIR/edge-cert.pem" --key-out "$WORLD_DIR/edge-key.pem"
  WORLD_EDGE_PORT=0
  _world_run_edge || return 1
  WORLD_EDGE_PORT=$(sed -n 's/^Listening on https:\/\/[0-9.]*://p' "$WORLD_DIR/edge.log" | tail -1)
  "$WORLD_AM" add-edge --state-dir "$WORLD_AM_DIR" --name world-edge --address "$WORLD_FIXTURE_ADDRESS" \
    --port "$WORLD_EDGE_PORT" --uuid "$WORLD_EDGE_UUID" >/dev/null
}

_world_run_edge() {
  local before options=()
  before=$(grep -cF 'Listening on ' "$WORLD_DIR/edge.log" 2>/dev/null) || before=0
  read -ra options <<<"${WORLD_EDGE_OPTIONS:-}"
  ip netns exec "$WORLD_FIXTURE_NS" "$WORLD_EDGE" serve --cert "$WORLD_DIR/edge-cert.pem" \
    --key "$WORLD_DIR/edge-key.pem" --ca "$WORLD_AM_DIR/ca-cert.pem" --authorizations "$WORLD_AM_DIR" \
    --host "$WORLD_FIXTURE_ADDRESS" --port "$WORLD_EDGE_PORT" "${options[@]}" >>"$WORLD_DIR/edge.log" 2>&1 &
  WORLD_EDGE_PID=$!
  world_wait_ready --for 30 --while "$WORLD_EDGE_PID" line "$WORLD_DIR/edge.log" 'Listening on ' $((before + 1)) || {
    echo "world: the edge relay did not start" >&2
    return 1
  }
}

world_restart_edge() {
  kill "$WORLD_EDGE_PID"
  wait "$WORLD_EDGE_PID" 2>/dev/null || true
  _world_run_edge
}

world_add_end() {
  local name=$1 index=$((${#WORLD_ENDS[@]} + 1))
  local ns="$WORLD_PREFIX-$name" home="$WORLD_DIR/$name"
  _world_add_namespace "$ns"
  if [ -n "${WORLD_DELAY_LINES:-}" ]; then
    _world_add_delay_line "$name" "$ns"
  else
    ip -n "$WORLD_FIXTURE_NS" link add "v-$name" type veth peer name eth0 netns "$ns"
  fi
  ip -n "$WORLD_FIXTURE_NS" link set "v-$name" master br0 up
  WORLD_ADDRESS[$name]="10.231.0.$((10 + index))"
  ip -n "$ns" addr add "${WORLD_ADDRESS[$name]}/24" dev eth0
  ip -n "$ns" link set eth0 up
  WORLD_ENDS+=("$name")
  WORLD_NS[$name]=$ns
  WORLD_HOME[$name]=$home

  mkdir -p "$home"
  install -m 0600 "$WORLD_AM_DIR/bootstrap-cert.pem" "$WORLD_AM_DIR/bootstrap-key.pem" "$home/"
  (cd "$home" && SSL_CERT_FILE="$WORLD_AM_DIR/ca-cert.pem" ip netns exec "$ns" \
    "$WORLD_AGENT" init --auth-manager-endpoint "$WORLD_AM_ENDPOINT" --end-name "end-$name") \
    >"$WORLD_DIR/$name-init.log" 2>&1 || {
    echo "world: init of end $name failed" >&2
    cat "$WORLD_DIR/$name-init.log" >&2
    return 1
  }
  WORLD_UUID[$name]=$(sed -n 's/.*"end_uuid": "\(.*\)".*/\1/p' "$home/registration.json")
  cat >"$home/brindlemoors-end.yaml" <<YAML
TargetNetworks:
  - 172.21.0.0/16
EdgeBearer: $WORLD_BEARER
${WORLD_END_YAML_EXTRA:-}
YAML
}

# The end's link to the bridge through a namespace of its own, where the delay line
# forwards frames between "end" (towards the end's eth0) and "bridge" (towards the
# fixture's port v-NAME).
_world_add_delay_line() {
  local name=$1 ns=$2 delay_ns="$WORLD_PREFIX-dl-$1"
  _world_add_namespace "$delay_ns"
  WORLD_DELAY_NS[$name]=$delay_ns
  ip netns exec "$delay_ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$delay_ns" link add end type veth peer name eth0 netns "$ns"
  ip -n "$delay_ns" link add bridge type veth peer name "v-$name" netns "$WORLD_FIXTURE_NS"
  ip -n "$delay_ns" link set end up
  ip -n "$delay_ns" link set bridge up
  # Segmentation and checksums in software before a frame leaves its stack: the line
  # forwards wire-sized frames with their checksums filled in.
  local offloads=(tso off gso off gro off tx off)
  ip netns exec "$delay_ns" ethtool -K end "${offloads[@]}" >/dev/null
  ip netns exec "$delay_ns" ethtool -K bridge "${offloads[@]}" >/dev/null
  ip netns exec "$ns" ethtool -K eth0 "${offloads[@]}" >/dev/null
  ip netns exec "$WORLD_FIXTURE_NS" ethtool -K "v-$name" "${offloads[@]}" >/dev/null
  ip netns exec "$WORLD_FIXTURE_NS" ethtool -K br0 "${offloads[@]}" >/dev/null
  world_delay "$name" 0
}

world_delay() {
  local name=$1 delay=$2 loss=${3:-0} log="$WORLD_DIR/$1-delay-line.log"
  local old=${WORLD_DELAY_PID[$name]:-}
  # Two lines at once would forward each frame twice.
  if [ -n "$old" ]; then
    kill "$old" 2>/dev/null || true
    wait "$old" 2>/dev/null || true
  fi
  local started
  started=$(grep -c 'forwarding between' "$log" 2>/dev/null) || started=0
  ip netns exec "${WORLD_DELAY_NS[$name]}" "$WORLD_DELAY_LINE" end bridge --delay-ms "$delay" \
    --loss-percent "$loss" --seed "$RANDOM" >>"$log" 2>&1 &
  WORLD_DELAY_PID[$name]=$!
  world_wait_ready --for 30 --while "${WORLD_DELAY_PID[$name]}" line "$log" 'forwarding between' $((started + 1))
}

# Prints the new authorization's UUID.
world_grant() {
  local from=$1 to=$2 protocol=$3
  shift 3
  local extra=()
  if [ $# -gt 0 ] && [[ $1 != --* ]]; then
    extra+=(--destination-port "$1")
    shift
  fi
  "$WORLD_AM" add-authorization --state-dir "$WORLD_AM_DIR" --initiator "${WORLD_UUID[$from]}" \
    --responder "${WORLD_UUID[$to]}" --protocol "$protocol" "${extra[@]}" "$@"
}

# Starts CMD in the background in the end's network namespace and in a mount namespace
# with a /tmp of its own, in the end's home directory; its pid in WORLD_AGENT_PID[NAME].
_world_spawn_in_end() {
  local name=$1 log=$2
  shift 2
  # The status socket has a fixed path under /tmp, so each end gets a /tmp of its own.
  # The world's directory, the build and the checkout stay visible when they live under
  # /tmp, through a handle on the old /tmp. The development CA stands in for the system
  # trust store.
  SSL_CERT_FILE="$WORLD_AM_DIR/ca-cert.pem" ip netns exec "${WORLD_NS[$name]}" unshare --mount --propagation private sh -c '
    home=$1 dns=$2
    shift 2
    exec 9</tmp
    mount -t tmpfs tmpfs /tmp
    for path in "$1" "$2" "$3"; do
      case $path in /tmp/*)
        mkdir -p "$path"
        mount --no-canonicalize --bind "/proc/self/fd/9/${path#/tmp/}" "$path" ;;
      esac
    done
    shift 3
    exec 9<&-
    # Names are resolved by the DNS responder of the agent, as the resolver files make it.
    echo "nameserver $dns" >/tmp/resolv.conf
    mount --bind /tmp/resolv.conf /etc/resolv.conf
    cd "$home" && exec "$@"' sh "${WORLD_HOME[$name]}" "$WORLD_DNS_ADDRESS" "$WORLD_DIR" "$WORLD_BUILD" "$WORLD_ROOT" "$@" \
    >"$log" 2>&1 &
  WORLD_AGENT_PID[$name]=$!
}

world_start_agent() {
  local name=$1
  _world_spawn_in_end "$name" "$WORLD_DIR/$name-agent.log" "$WORLD_AGENT"
  world_wait_log "$name" 'Connected to the Edge!' 1 30
}

# The daemon starts the agent from its own directory: both go into one directory.
_world_daemon_programs() {
  [ -x "$WORLD_DIR/bin/brindlemoors-end-daemon" ] && return 0
  [ -x "$WORLD_DAEMON" ] || { echo "world: $WORLD_DAEMON is not built" >&2; return 1; }
  mkdir -p "$WORLD_DIR/bin"
  cp "$WORLD_AGENT" "$WORLD_DAEMON" "$WORLD_DIR/bin/"
}

world_start_daemon() {
  local name=$1 home=${WORLD_HOME[$1]}
  _world_daemon_programs || return 1
  if ! grep -q '^Directory:' "$home/brindlemoors-end.yaml"; then
    printf 'Directory:\n  HomeDirectory: %s\nDnsResolverDomains:\n  - %s\n' "$home" "$WORLD_RESOLVER_DOMAIN" \
      >>"$home/brindlemoors-end.yaml"
  fi
  # Run as root, the daemon refuses a configuration that others could change.
  chmod 0644 "$home/brindlemoors-end.yaml"
  WORLD_AGENT_LOG[$name]="$home/logs/end.log"
  _world_spawn_in_end "$name" "$WORLD_DIR/$name-daemon.out" "$WORLD_DIR/bin/brindlemoors-end-daemon" \
    --config "$home/brindlemoors-end.yaml"
  world_wait_log "$name" 'Connected to the Edge!' 1 30
}

# END's daemon log: the daemon rotates it once when it starts in a fresh logs directory.
world_daemon_log() {
  cat "${WORLD_HOME[$1]}/logs/daemon.log.1" "${WORLD_HOME[$1]}/logs/daemon.log" 2>/dev/null || true
}

# The pid of the agent that END's daemon started last.
world_supervised_agent_pid() {
  world_daemon_log "$1" | sed -n 's/.*Spawned end binary (PID: Some(\([0-9]*\)))$/\1/p' | tail -1
}

# Until END's daemon.log has TEXT COUNT times, up to SECONDS.
world_wait_daemon_log() {
  local name=$1 text=$2 count=${3:-1} seconds=${4:-30} i found
  for ((i = 0; i < seconds * 10; i++)); do
    found=$(world_daemon_log "$name" | grep -cF -- "$text") || found=0
    [ "$found" -ge "$count" ] && return 0
    sleep 0.1
  done
  echo "world: the daemon of end $name did not log \"$text\" $count times within ${seconds}s" >&2
  return 1
}

# SIGTERM to END's daemon; its exit code in WORLD_DAEMON_EXIT once it has ended (not in
# a subshell: only this shell can wait for it).
world_stop_daemon() {
  local pid=${WORLD_AGENT_PID[$1]}
  kill -TERM "$pid"
  WORLD_DAEMON_EXIT=0
  wait "$pid" || WORLD_DAEMON_EXIT=$?
}

world_exec() {
  local name=$1
  shift
  nsenter -t "${WORLD_AGENT_PID[$name]}" -n -m -- "$@"
}

world_bg() {
  local name=$1 log=$2
  shift 2
  world_exec "$name" "$@" >"$log" 2>&1 &
  WORLD_BG_PID=$!
}

world_status() {
  world_exec "$1" "$WORLD_AGENT" status
}

world_session_count() {
  local count
  count=$(world_status "$1" 2>/dev/null | sed -n 's/^ *"count": \([0-9]*\).*/\1/p')
  [ -n "$count" ] && echo "$count"
}

world_pseudo_address() {
  local name=$1 peer=$2
  world_exec "$name" dig +short +time=2 +tries=2 "@$WORLD_DNS_ADDRESS" "${WORLD_UUID[$peer]}" A
}

world_agent_log() {
  echo "${WORLD_AGENT_LOG[$1]:-$WORLD_DIR/$1-agent.log}"
}

world_wait_log() {
  local name=$1 text=$2 count=${3:-1} seconds=${4:-30}
  world_wait_ready --for "$seconds" --while "${WORLD_AGENT_PID[$name]}" \
    line "$(world_agent_log "$name")" "$text" "$count" || {
    echo "world: end $name did not log \"$text\" $count times within ${seconds}s" >&2
    return 1
  }
}

world_dump_logs() {
  local file
  for file in "$WORLD_DIR"/*.log "$WORLD_DIR"/*.out "$WORLD_DIR"/*/logs/*.log; do
    [ -f "$file" ] || continue
    printf '\n----- %s\n' "${file#"$WORLD_DIR"/}" >&2
    tail -n 200 "$file" >&2
  done
}
