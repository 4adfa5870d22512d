#!/usr/bin/env bash
# The demo as an end-to-end test: a registered agent connects to the development edge,
# reports it in its status, answers DNS for a peer's end UUID, and reconnects after the
# edge went away. Needs root (namespaces); outside CI it skips without.
set -uo pipefail
source_dir=$1
build_dir=$2
if [ "$(id -u)" -ne 0 ]; then
  [ -n "${CI:-}" ] && { echo "CI runs as root"; exit 1; }
  echo "needs root"; exit 77
fi
out=$(BM_DEMO_SKIP_BUILD=1 BUILD_DIR="$build_dir" bash "$source_dir/scripts/demo" 2>&1)
code=$?
echo "$out"
failed=0
check() {
  if ! grep -qE "$1" <<<"$out"; then echo "MISSING: $2"; failed=1; fi
}
[ "$code" -eq 0 ] || { echo "demo exited with $code"; failed=1; }
check '^registered as [0-9a-f-]{36}; registration.json is mode 600$' "registration"
check '"connected": true' "edge connected in the status document"
check '^172\.21\.0\.[0-9]+$' "DNS answer for the peer's end UUID"
check 'Reconnecting to the Edge \.\.\.' "reconnection after the edge went away"
[ "$(grep -c 'Connected to the Edge!' <<<"$out")" -ge 2 ] || { echo "MISSING: second connection"; failed=1; }
exit $failed
