#!/bin/sh
# systemctl for the daemon unit: records each call in systemctl.log and keeps the unit's
# state in the files "active" and "substate" of the world directory.
world=$1
shift
echo "$*" >> "$world/systemctl.log"
case $1 in
  start) echo active > "$world/active" ;;
  stop) echo inactive > "$world/active" ;;
  show)
    state=$(cat "$world/active" 2>/dev/null || echo inactive)
    sub=$(cat "$world/substate" 2>/dev/null || echo running)
    printf 'ActiveState=%s\nSubState=%s\nMainPID=0\n' "$state" "$sub" ;;
esac
