#!/bin/sh
# Installs the Debian package with the real dpkg, inside the private mount namespace this
# script runs in (unshare --mount --propagation private), and checks the installed
# product from its installed tree only. /usr, /etc and /var are copy-on-write overlays
# whose changes go with the namespace, so the machine's own files and package database
# never change. systemctl is a stand-in that records its calls and keeps "active" as a
# file; enabling and disabling go to the real systemctl working on the files (--root=/),
# so the links that the maintainer scripts' service helpers make and read are real.
# Usage (as root): package_install_test.sh PACKAGE.deb WORK_DIR
set -eu
deb=$1
work=$2
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
fail() { echo "FAIL: $*" >&2; exit 1; }

# Everything this namespace runs from the work directory is written before the overlays.
state=$work/systemd
mkdir -p "$state"
cp "$(command -v systemctl)" "$work/systemctl.real"
cat > "$work/systemctl" <<SCRIPT
#!/bin/sh
echo "\$*" >> '$work/systemctl.log'
verb=
for arg in "\$@"; do
  case \$arg in -*) ;; *) verb=\$arg; break ;; esac
done
case \$verb in
  enable | disable | preset | is-enabled | reenable | mask | unmask) exec '$work/systemctl.real' --root=/ "\$@" ;;
  start | restart) touch '$state/active' ;;
  stop) rm -f '$state/active' ;;
  is-active) [ -e '$state/active' ] || exit 3 ;;
  show)
    if [ -e '$state/active' ]; then echo ActiveState=active; echo SubState=running; else echo ActiveState=inactive; echo SubState=dead; fi
    echo MainPID=0 ;;
esac
exit 0
SCRIPT
chmod 0755 "$work/systemctl"
: > "$work/systemctl.log"

for top in usr etc var; do
  mkdir -p "$work/layers/$top/upper" "$work/layers/$top/work"
  mount -t overlay overlay \
    -o "lowerdir=/$top,upperdir=$work/layers/$top/upper,workdir=$work/layers/$top/work" "/$top"
done
case $work in
  /tmp/*)
    # The build tree lies under /tmp (a CI clone): the work directory stays visible in the
    # new /tmp through a view of the old one.
    mount --bind /tmp /mnt
    mount -t tmpfs tmpfs /tmp
    mkdir -p "$work"
    mount --bind "/mnt${work#/tmp}" "$work"
    ;;
  *) mount -t tmpfs tmpfs /tmp ;;
esac
# The maintainer scripts act as on a machine where systemd runs.
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
mount --bind "$work/systemctl" /usr/bin/systemctl
# A container's policy that forbids starting services would hide what the scripts start.
rm -f /usr/sbin/policy-rc.d

home=/var/lib/brindlemoors-end
config=$home/brindlemoors-end.yaml
unit=/lib/systemd/system/brindlemoors-end.service
wants=/etc/systemd/system/multi-user.target.wants/brindlemoors-end.service
helper_state=/var/lib/systemd/deb-systemd-helper-enabled/brindlemoors-end.service.dsh-also
desktop=/usr/share/applications/brindlemoors-end-utility.desktop
calls() { cat "$work/systemctl.log"; }
called() { grep -qx -- "$1" "$work/systemctl.log"; }
# A start or restart of the daemon, in any of the forms the helpers use.
started() { grep -E '(^| )(start|restart) (.* )?brindlemoors-end\.service$' "$work/systemctl.log" | grep -qv -- '--root='; }
enabled() { [ "$(readlink -f "$wants")" = "$(readlink -f "$unit")" ]; }
active() { [ -e "$state/active" ]; }
dpkg_do() {
  : > "$work/systemctl.log"
  dpkg "$@" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $*"; }
}

dpkg_do --install "$deb"
dpkg-query -W -f='${Status}' brindlemoors-end | grep -qx 'install ok installed' || fail "not installed"

# A complete configuration, root's and writable by root alone, which the installed daemon
# reads: it stops only at the missing registration.
[ -f "$config" ] || fail "no configuration in $home"
[ "$(stat -c '%U:%G %a' "$config")" = "root:root 644" ] || fail "configuration owner and mode: $(stat -c '%U:%G %a' "$config")"
grep -qx "  HomeDirectory: $home" "$config" || fail "the configuration does not name the home directory"
set +e
brindlemoors-end-daemon --config "$config" > "$work/daemon.out" 2>&1
code=$?
set -e
[ "$code" = 1 ] || fail "the daemon exited with $code"
[ ! -s "$work/daemon.out" ] || { cat "$work/daemon.out" >&2; fail "the daemon did not read its configuration"; }
# Its first start rotates the log it has just begun.
log=$(cat "$home/logs/daemon.log.1" "$home/logs/daemon.log" 2> /dev/null)
logged() { echo "$log" | grep -qF "$1"; }
logged "brindlemoors-end-daemon starting (config: $config)" || fail "the daemon did not start: $log"
logged "Supervisor error: registration.json not found at $home/registration.json" ||
  fail "the daemon did not get as far as the registration: $log"
logged "the app removal watch is off" || fail "the daemon does not say the removal watch is off: $log"

# The unit in the packages' place, starting the packaged daemon; the administrator's place
# holds nothing of the package.
grep -qx "ExecStart=/usr/lib/brindlemoors-end/brindlemoors-end-daemon --config $config" "$unit" || fail "unit"
[ ! -e /etc/systemd/system/brindlemoors-end.service ] || fail "a unit in /etc/systemd/system"
! dpkg -L brindlemoors-end | grep -q '^/etc/' || fail "the package ships files in /etc: $(dpkg -L brindlemoors-end | grep '^/etc/')"
# The utility finds the installed unit: its status asks the service manager.
status=$(brindlemoors-end-utility status) || true
[ "$status" = "Daemon status: stopped
Daemon is not loaded" ] || fail "the utility's status of the installed unit: $status"
# The desktop entry with its icon, and the programs on the search path.
grep -qx 'Exec=/usr/bin/brindlemoors-end-utility' "$desktop" || fail "the desktop entry does not start the window"
grep -qx 'Icon=brindlemoors-end-utility' "$desktop" || fail "the desktop entry has no product icon"
[ -s /usr/share/icons/hicolor/256x256/apps/brindlemoors-end-utility.png ] || fail "no icon"
desktop-file-validate "$desktop" || fail "the desktop entry is not valid"
for program in brindlemoors-end brindlemoors-end-daemon brindlemoors-end-utility; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not on PATH"
done
[ "$(brindlemoors-end version)" = "brindlemoors-end version 1.2.2" ] || fail "brindlemoors-end version"
brindlemoors-end-utility --help > /dev/null || fail "brindlemoors-end-utility --help"

# Not registered: the service manager learns of the unit, the utility starts the daemon later.
called "--system daemon-reload" || fail "no daemon-reload after install: $(calls)"
! enabled && ! started || fail "an unregistered end's daemon was enabled or started: $(calls)"

# An upgrade (here the same package again) keeps the user's configuration and, the first
# time it finds the end registered, enables and restarts the daemon.
echo "TargetNetworks: [10.9.0.0/16]" >> "$config"
cp "$config" "$work/config.kept"
echo '{}' > "$home/registration.json"
dpkg_do --install "$deb"
cmp -s "$config" "$work/config.kept" || fail "the upgrade changed the user's configuration"
called "--system daemon-reload" || fail "no daemon-reload after upgrade: $(calls)"
enabled || fail "a registered end's daemon was not enabled: $(calls)"
started && active || fail "a registered end's daemon was not restarted: $(calls)"

# Later upgrades keep what the administrator made of the daemon: enabled or disabled as
# left, restarted when enabled or running, never started when disabled and stopped.
for case in "disable stop: disabled stopped" "disable start: disabled restarted" "enable start: enabled restarted"; do
  set -- ${case%%:*}
  systemctl "$1" brindlemoors-end.service > /dev/null 2>&1
  systemctl "$2" brindlemoors-end.service
  dpkg_do --install "$deb"
  set -- ${case#*: }
  if [ "$1" = enabled ]; then enabled || fail "$case: not enabled after the upgrade: $(calls)"; fi
  if [ "$1" = disabled ]; then ! enabled || fail "$case: enabled again by the upgrade: $(calls)"; fi
  if [ "$2" = restarted ]; then started && active || fail "$case: not restarted: $(calls)"; fi
  if [ "$2" = stopped ]; then ! started && ! active || fail "$case: started by the upgrade: $(calls)"; fi
done

# Removal stops and disables the daemon and takes the programs; the registration stays.
dpkg_do --remove brindlemoors-end
called "stop brindlemoors-end.service" || fail "not stopped on removal: $(calls)"
! active || fail "the daemon is left running"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "the daemon is left enabled"
[ ! -e /usr/lib/brindlemoors-end ] && [ ! -e /usr/bin/brindlemoors-end ] && [ ! -e "$desktop" ] && [ ! -e "$unit" ] ||
  fail "files left after removal"
[ -f "$home/registration.json" ] || fail "removal took the registration"

# Purge takes everything the package made, what the service helper kept of it included.
dpkg_do --purge brindlemoors-end
[ ! -e "$home" ] || fail "the home directory is left after purge: $(ls -A "$home")"
[ ! -e "$helper_state" ] || fail "the service helper's state is left after purge"
! dpkg-query -W brindlemoors-end > /dev/null 2>&1 || fail "the package is still known to dpkg"
echo "package install ok"
