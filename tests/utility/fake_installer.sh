#!/bin/sh
# Stands in for the system installer in tests, called as "--install PACKAGE" like dpkg.
# It records its arguments beside the package and then does what the package's first
# line says: "exit N" or "kill" (ends itself with SIGKILL).
package="$2"
printf '%s\n' "$@" > "$package.args"
line=$(head -n 1 "$package")
case "$line" in
  "exit "*) exit "${line#exit }" ;;
  kill) kill -KILL $$ ;;
esac
exit 99
