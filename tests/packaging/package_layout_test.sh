#!/bin/sh
# Builds the Debian package from a finished build tree, has lintian check it, unpacks it
# into a scratch root and checks that every file lies where the programs look for it, then
# installs, upgrades, removes and purges it with the real dpkg in a private mount
# namespace (package_install_test.sh).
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
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] || fail "no extended description"
ar t "$deb" | grep -qx 'data.tar.xz' || fail "the package is not compressed with xz: $(ar t "$deb")"

# Debian's own checks: any error fails (warnings are shown).
lintian --fail-on error --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian reports errors"
}
! grep -q '^E:' "$work/lintian.log" || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
cat "$work/lintian.log"

dpkg-deb -x "$deb" "$work/root"
dir="$work/root/usr/lib/brindlemoors-end"
for program in "$@"; do
  [ -x "$dir/$program" ] || fail "$program is not in /usr/lib/brindlemoors-end"
  ! readelf -S "$dir/$program" | grep -q '\.debug_' || fail "$program carries debug information"
  # Debian's usual hardening: position-independent, read-only relocations bound at start,
  # stack protector and fortified functions.
  readelf -h "$dir/$program" | grep -q 'Type: *DYN' || fail "$program is not position-independent"
  readelf -l "$dir/$program" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
  readelf -d "$dir/$program" | grep -q 'FLAGS.*NOW' || fail "$program does not bind at start"
  readelf --dyn-syms -W "$dir/$program" > "$work/symbols"
  grep -q ' __stack_chk_fail' "$work/symbols" || fail "$program has no stack protector"
  grep -Eq ' __[a-z0-9_]+_chk(@| |$)' "$work/symbols" || fail "$program uses no fortified functions"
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
# The job definition where packages keep theirs, starting the packaged daemon.
unit="$work/root/lib/systemd/system/brindlemoors-end.service"
[ -f "$unit" ] || fail "the systemd unit is not in /lib/systemd/system"
grep -q '^ExecStart=/usr/lib/brindlemoors-end/brindlemoors-end-daemon --config /var/lib/brindlemoors-end/brindlemoors-end.yaml$' "$unit" ||
  fail "the unit does not start the packaged daemon"
# The copyright of the product and of each npm package the web UI bundles, and the
# changelog of this version.
doc="$work/root/usr/share/doc/brindlemoors-end"
head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
for package in preact bootstrap bootstrap-icons @fontsource/noto-sans-jp; do
  grep -q "^Comment: $package [0-9]" "$doc/copyright" || fail "the copyright file does not cover $package"
done
zcat "$doc/changelog.gz" | head -n 1 | grep -q '^brindlemoors-end (1\.2\.2) ' || fail "no changelog entry for the version"
# The packaged utility runs from the scratch root.
if [ -x "$dir/brindlemoors-end-utility" ]; then
  "$dir/brindlemoors-end-utility" --help >/dev/null || fail "the packaged utility does not run"
fi
echo "package layout ok: $(basename "$deb"), $(stat -c %s "$deb") bytes"

unshare --mount --propagation private sh "$here/package_install_test.sh" "$deb" "$work"
