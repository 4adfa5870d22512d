#!/usr/bin/env bash
# Starts the utility's `serve` as the window would, inside the private mount namespace this
# script is run in (unshare --mount --propagation private): a fresh home directory, a status
# socket answered from a file, a systemctl that records its calls, and a scripted agent
# beside a copy of the utility. The world directory (outside /tmp) holds what the test sets
# and reads: home/, status.json, active, systemctl.log, agent.log, cert_info.json, token.
# Usage (as root): start.sh UTILITY WORLD PORT
set -euo pipefail
utility=$1 world=$2 port=$3
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$world/bin" "$world/home" "$world/units"
cp "$utility" "$world/bin/brindlemoors-end-utility"
# Everything the namespace runs is copied first: the fixtures may live under /tmp,
# which the namespace covers.
cp "$here/fake_agent.sh" "$world/bin/brindlemoors-end"
cp "$here/fake_systemctl.sh" "$here/fake_status_socket.mjs" "$world/bin/"
printf '[Unit]\nDescription=test unit\n' > "$world/units/brindlemoors-end.service"
printf '#!/bin/sh\nexec %q %q "$@"\n' "$world/bin/fake_systemctl.sh" "$world" > "$world/bin/systemctl"
chmod 0755 "$world/bin/brindlemoors-end" "$world/bin/systemctl" "$world/bin/fake_systemctl.sh"

mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/lib
mkdir /var/lib/brindlemoors-end
mount --bind "$world/home" /var/lib/brindlemoors-end
mount --bind "$world/units" /lib/systemd/system
mount --bind "$world/bin/systemctl" /usr/bin/systemctl

node "$world/bin/fake_status_socket.mjs" /tmp/brindlemoors-end.sock "$world/status.json" &

install -m 0600 "$world/token" /tmp/ui.token
exec "$world/bin/brindlemoors-end-utility" serve --port "$port" --token-file /tmp/ui.token
