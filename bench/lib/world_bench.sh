# shellcheck shell=bash
# The start of a benchmark in the namespace world (scripts/lib/ends_world.sh): in the
# checkout's root, as root (re-run through sudo with the same arguments when needed),
# with the build up to date; sets `build` and dumps the world's logs on a failure.
# Sourced first thing by a benchmark: source "$(dirname "$0")/lib/world_bench.sh" "$@"
set -Eeuo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[[ $build == /* ]] || build="$PWD/$build"

if [ "$(id -u)" -ne 0 ]; then
  [ -n "${BM_BENCH_SKIP_BUILD:-}" ] || bash scripts/build
  exec sudo env BM_BENCH_SKIP_BUILD=1 BUILD_DIR="$build" bash "$0" "$@"
fi
[ -n "${BM_BENCH_SKIP_BUILD:-}" ] || bash scripts/build

source scripts/lib/ends_world.sh
trap 'trap - ERR; world_dump_logs' ERR
