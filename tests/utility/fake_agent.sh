#!/bin/sh
# Stands in for the agent beside a copy of the utility. Records its arguments (one a
# line), its working directory and its standard input (when it was asked to read the
# code from there) in agent-record beside itself, then exits with the code held in
# agent-exit ("kill" ends it with SIGKILL).
here=$(dirname "$0")
record="$here/agent-record"
{
  printf 'cwd=%s\n' "$(pwd)"
  for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
  for arg in "$@"; do
    if [ "$arg" = --protection-code-stdin ]; then
      IFS= read -r code
      printf 'stdin=%s\n' "$code"
    fi
  done
} > "$record"
outcome=$(cat "$here/agent-exit" 2>/dev/null || echo 0)
[ "$outcome" = kill ] && kill -KILL $$
exit "$outcome"
