#!/bin/sh
# systemctl for the daemon unit: records each call in systemctl.log and keeps the unit's
# state in the file "active" of the world directory.
world=$1
shift
echo "$*" >> "$world/systemctl.log"
case $1 in
  start) echo active > "$world/active" ;;
  stop) echo inactive > "$world/active" ;;
  show)
    state=$(cat "$world/active" 2>/dev/null || echo inactive)
    printf 'ActiveState=%s\nSubState=running\nMainPID=0\n' "$state" ;;
esac
