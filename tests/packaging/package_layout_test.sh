#!/bin/sh
# Builds the Debian package from a finished build tree, unpacks it into a scratch root
# and checks that every file lies where the programs look for it.
# Usage: package_layout_test.sh BUILD_DIR PROGRAM...
set -eu
build=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(find "$work/out" -maxdepth 1 -name '*.deb' | head -n 1)
[ -n "$deb" ] || fail "no .deb was made"
[ "$(dpkg-deb -f "$deb" Package)" = brindlemoors-end ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.2.2 ] || fail "package version"

dpkg-deb -x "$deb" "$work/root"
dir="$work/root/usr/lib/brindlemoors-end"
for program in "$@"; do
  [ -x "$dir/$program" ] || fail "$program is not in /usr/lib/brindlemoors-end"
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
echo "package layout ok: $(basename "$deb")"
