#!/bin/sh
# Builds the Debian package from a finished build tree, unpacks it into a scratch root
# and checks that every file lies where the programs look for it, then installs, removes
# and purges it with the real dpkg in a private mount namespace (package_install_test.sh).
# Usage (as root): package_layout_test.sh BUILD_DIR PROGRAM...
set -eu
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || fail "no .deb was made"
[ "$(dpkg-deb -f "$deb" Package)" = brindlemoors-end ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.2.2 ] || fail "package version"
# What the programs run by name, besides the libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in pkexec xdg-utils systemd libc6; do
  echo "$depends" | grep -q "\b$needed\b" || fail "Depends lacks $needed: $depends"
done
dpkg-deb -f "$deb" Recommends | grep -q fonts-noto-cjk || fail "no Japanese font is recommended"

dpkg-deb -x "$deb" "$work/root"
dir="$work/root/usr/lib/brindlemoors-end"
for program in "$@"; do
  [ -x "$dir/$program" ] || fail "$program is not in /usr/lib/brindlemoors-end"
  ! readelf -S "$dir/$program" | grep -q '\.debug_' || fail "$program carries debug information"
  [ "$(readlink "$work/root/usr/bin/$program")" = "../lib/brindlemoors-end/$program" ] || fail "$program is not on PATH"
done
# The manual beside the programs, where the utility looks for it.
[ -s "$dir/user_manual.html" ] || fail "user_manual.html is not beside the programs"
grep -q 'lang="ja"' "$dir/user_manual.html" || fail "the manual has no Japanese part"
# Its Japanese font beside it, every slice the style sheet names.
sheet="$dir/user_manual_font/noto-sans-jp.css"
[ -s "$sheet" ] || fail "the manual's font is not beside it"
for slice in $(sed -n 's/.*url(\([^)]*\)).*/\1/p' "$sheet"); do
  [ -s "$dir/user_manual_font/$slice" ] || fail "the manual's font has no $slice"
done
# The job definition where the service manager looks, starting the packaged daemon.
unit="$work/root/etc/systemd/system/brindlemoors-end.service"
[ -f "$unit" ] || fail "the systemd unit is not in /etc/systemd/system"
grep -q '^ExecStart=/usr/lib/brindlemoors-end/brindlemoors-end-daemon --config /var/lib/brindlemoors-end/brindlemoors-end.yaml$' "$unit" ||
  fail "the unit does not start the packaged daemon"
# The packaged utility runs from the scratch root.
if [ -x "$dir/brindlemoors-end-utility" ]; then
  "$dir/brindlemoors-end-utility" --help >/dev/null || fail "the packaged utility does not run"
fi
echo "package layout ok: $(basename "$deb"), $(stat -c %s "$deb") bytes"

unshare --mount --propagation private sh "$here/package_install_test.sh" "$deb" "$work"
