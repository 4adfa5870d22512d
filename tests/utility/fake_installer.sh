#!/bin/sh
# Stands in for the system installer in tests, called as "--install PACKAGE" like dpkg.
# It records its arguments beside the package and then does what the package's first
# line says: "exit N" or "kill" (ends itself with SIGKILL). A second line starting with
# "say " is written to standard error first, as an installer's reason.
package="$2"
printf '%s\n' "$@" > "$package.args"
line=$(head -n 1 "$package")
said=$(sed -n '2s/^say //p' "$package")
[ -z "$said" ] || printf 'fake-installer: %s\n' "$said" >&2
case "$line" in
  "exit "*) exit "${line#exit }" ;;
  kill) kill -KILL $$ ;;
esac
exit 99
