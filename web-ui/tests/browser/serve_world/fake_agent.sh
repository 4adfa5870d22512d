#!/bin/bash
# The agent's `init` as the registration routes run it: each run is logged to agent.log
# (one argument a line, then the code read from standard input and an end line). An endpoint naming
# "untrusted" asks for certificate approval unless a certificate is given; one naming
# "refused" fails; any other registers.
set -u
export PATH=/usr/bin:/bin
world=$(cd "$(dirname "$0")/.." && pwd)
endpoint='' name='' cert=''
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --auth-manager-endpoint) endpoint=${args[i + 1]} ;;
    --end-name) name=${args[i + 1]} ;;
    --accept-server-cert) cert=given ;;
  esac
done
code=''
for a in "$@"; do [ "$a" = --protection-code-stdin ] && IFS= read -r code; done
{ printf '%s\n' "$@"; printf 'code=%s\n=== end of run ===\n' "$code"; } >> "$world/agent.log"

case $endpoint in
  *untrusted*)
    if [ -z "$cert" ]; then
      printf 'CERT_APPROVAL_REQUIRED:%s\n' "$(cat "$world/cert_info.json")"
      exit 2
    fi ;;
  *refused*)
    echo 'Registration failed: 401 Unauthorized' >&2
    exit 1 ;;
esac
printf '{"end_uuid":"0b9f5d2e-8c1a-4e7b-9f3d-2a6c8e1b4d70","end_name":"%s","auth_manager_endpoint":"%s"}\n' \
  "$name" "$endpoint" > registration.json
