#!/usr/bin/env bash
# The protection-code prompt of `init` in a real terminal (tmux): nothing typed is
# echoed, a newline follows the hidden input, spaces are kept, end of input sends no
# code, and Ctrl-C gives the terminal its echo back. The agent is a fake beside a copy
# of the utility; the home directory is a tmpfs in a private mount namespace.
# Usage: prompt_terminal_test.sh SOURCE_DIR UTILITY
set -euo pipefail
source "$(dirname "$0")/require_root.sh"
source_dir=$1
utility=$2
command -v tmux >/dev/null || { [ -n "${CI:-}" ] && { echo "tmux is missing"; exit 1; }; echo "needs tmux"; exit 77; }

work=$(mktemp -d)
socket="bm-prompt-$$"
cleanup() { tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- terminal:" >&2; screen >&2; exit 1; }
cp "$utility" "$work/brindlemoors-end-utility"
cp "$source_dir/tests/utility/fake_agent.sh" "$work/brindlemoors-end"

screen() { tmux -L "$socket" capture-pane -p -t prompt; }
keys() { tmux -L "$socket" send-keys -t prompt "$@"; }
# Waits up to 20 s for the command to succeed.
until_true() {
  for _ in $(seq 200); do "$@" && return 0; sleep 0.1; done
  return 1
}
shows() { screen | grep -qF -- "$1"; }
recorded() { [ -s "$work/agent-record" ]; }
# The shell's prompt is back, alone on the last non-empty line.
shell_ready() { [ "$(screen | sed '/^$/d' | tail -n 1)" = '$' ]; }

tmux -L "$socket" -f /dev/null new-session -d -s prompt -x 160 -y 40 \
  "unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && PS1=\"\$ \" exec bash --norc --noprofile -i'"
until_true shell_ready || fail "no shell in tmux"

run_init() {
  rm -f "$work/agent-record"
  keys "clear" Enter
  until_true shell_ready || fail "shell not back"
  keys -l "$work/brindlemoors-end-utility init --auth-manager-endpoint https://am.test --end-name box"
  keys Enter
  until_true shows "Protection Code:" || fail "no prompt"
}

# Typed code: hidden, spaces kept, a newline after it.
run_init
keys -l "  s3 cret "
sleep 0.3  # give the terminal the chance to echo what it must not
shows "s3 cret" && fail "the code was echoed"
keys Enter
until_true recorded || fail "the agent did not run"
grep -qxF 'stdin=  s3 cret ' "$work/agent-record" || fail "the agent got another code: $(cat "$work/agent-record")"
grep -qxF 'arg=--protection-code-stdin' "$work/agent-record" || fail "the code was not sent on standard input"
grep -q 's3 cret' <(grep '^arg=' "$work/agent-record") && fail "the code is in the agent's arguments"
grep -qxF 'cwd=/var/lib/brindlemoors-end' "$work/agent-record" || fail "the agent did not run in the home directory"
until_true shell_ready || fail "the shell prompt did not come back"
[ "$(screen | grep -F 'Protection Code:' | sed 's/ *$//')" = "Protection Code:" ] ||
  fail "the line after the prompt does not end where the hidden input was"

# End of input: no code at all.
run_init
keys C-d
until_true recorded || fail "the agent did not run after end of input"
grep -q '^stdin=' "$work/agent-record" && fail "a code was sent after end of input"
grep -qxF 'arg=--protection-code-stdin' "$work/agent-record" && fail "the agent was asked for a code after end of input"

# Ctrl-C while the prompt waits: the terminal echoes again afterwards.
run_init
keys C-c
until_true shell_ready || fail "the utility did not end on Ctrl-C"
recorded && fail "the agent ran after Ctrl-C"
keys -l "stty -a | tr ' ' '\\n' | grep -x -- '-\\{0,1\\}echo' > $work/echo-state"
keys Enter
until_true test -s "$work/echo-state" || fail "stty did not report"
[ "$(cat "$work/echo-state")" = echo ] || fail "echo is still off after Ctrl-C"

echo "prompt ok"
