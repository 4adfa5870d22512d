#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for as long as asked, by hand (not part of the tests).
#
#   fuzz/run.sh TARGET [SECONDS]      default 60 s; fuzz/run.sh --list names the targets
#
# Builds the targets with clang, libFuzzer and AddressSanitizer/UBSan in build-fuzz/
# (BUILD_DIR to change it), then runs TARGET on a scratch copy of its committed corpus,
# fuzz/corpus/TARGET, so new inputs do not pile up in the tree. An input that makes the
# target fail is written to fuzz/findings/: once the fault is mended, add it to the
# target's corpus, where the normal build replays it as a regression test.
#
# Needs clang 16 and its libFuzzer runtime (Debian packages clang-16 and
# libclang-rt-16-dev): the standard library's std::expected, which the code uses
# throughout, does not build with clang 14. They are installed when missing (as root, or
# through sudo), since only this script needs them.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
targets=$(sed -n '/^set(BM_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' | sed 's/set//; s/BM_FUZZ_TARGETS//' | xargs)

if [ "${1:-}" = "--list" ]; then
  tr ' ' '\n' <<<"$targets"
  exit 0
fi
target=${1:-}
seconds=${2:-60}
if [ -z "$target" ] || ! grep -qw -- "$target" <<<"$targets"; then
  echo "usage: fuzz/run.sh TARGET [SECONDS]; targets: $targets" >&2
  exit 2
fi
[[ $seconds =~ ^[0-9]+$ ]] || { echo "fuzz/run.sh: SECONDS must be a whole number" >&2; exit 2; }

packages=(clang-16 libclang-rt-16-dev)
if ! command -v clang++-16 >/dev/null || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  echo "fuzz/run.sh: installing ${packages[*]} (clang 16 with libFuzzer)" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${packages[@]}" >/dev/null || {
    echo "fuzz/run.sh: could not install ${packages[*]}; install them (apt-get install ${packages[*]}) and run again" >&2
    exit 1
  }
fi

build=${BUILD_DIR:-build-fuzz}
# clang 16 has the concepts that libstdc++ 12 asks for before it offers std::expected,
# but does not announce them yet; asio 1.22 looks for clang's coroutines only in their
# older, experimental header.
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -D__cpp_concepts=202002L"
flags+=" -Wno-macro-redefined -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBM_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS="-fsanitize=address,undefined,fuzzer-no-link" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --parallel 4 --target "fuzz_$target"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$target.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -r "fuzz/corpus/$target/." "$scratch/"
mkdir -p fuzz/findings
echo "fuzzing $target for $seconds s; findings go to fuzz/findings/" >&2
# The targets' own console lines (notes on bad configuration files) are silenced.
"$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
  -artifact_prefix="fuzz/findings/$target-" "$scratch"
