# What the whole-daemon tests share. Sourced by each script right after
# `set -euo pipefail`; the script sets `esd` and `velko` and may define
# `on_fail` to print more when a check fails.
#
# e2e_enter <prefix> <tool...> "$@": skips (exit 77) without root or one of
#   the tools, re-runs the script in a private mount namespace, and there
#   mounts fresh /var and /run (so /var/db/velko and /var/run/velko.sock
#   belong to this test alone) and makes `work`, a folder removed at exit.
# fail <message>: prints the message, the daemon's standard error and the
#   agent log, and ends the test.
# wait_for <what> <command...>: runs the command until it succeeds, for up
#   to 30 s, failing when the daemon (`daemon_pid`) exits meanwhile.
# start_daemon [VAR=value...]: starts velko-esd with the replay source and
#   the content in "$work/content", with the given settings; stops the one
#   started before.
# stop_daemon: stops it.
# replay <json line>: one message to the replay source, answered "ok" once
#   the host has handled it; anything else fails the caller.
# tool_shows <text> <velko args...>: the tool's output holds the text (a
#   fresh run each time, for wait_for).
# write_exec_rule: the Sigma rule "Evil tool started" (an execution whose
#   image ends in /evil-tool) under "$work/content".
# write_eicar_rule: a YARA rule for the EICAR test file (score 95) under
#   "$work/content/yara".

daemon_pid=
e2e_cleanups=()

e2e_enter() {
  local prefix=$1
  shift
  local tools=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do tools+=("$1"); shift; done
  shift
  if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root for a private mount namespace"
    exit 77
  fi
  for tool in unshare mount "${tools[@]}"; do
    command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
  done
  if [ -z "${VELKO_E2E_NAMESPACE:-}" ]; then
    exec unshare --mount --propagation private env VELKO_E2E_NAMESPACE=1 bash "$0" "$@"
  fi
  work=$(mktemp -d "/tmp/$prefix.XXXXXX")
  trap e2e_cleanup EXIT
  mount -t tmpfs -o size=64m,mode=0755 tmpfs /var
  mkdir -p /var/db /var/tmp
  ln -s /run /var/run
  mount -t tmpfs -o size=16m,mode=0755 tmpfs /run
}

e2e_cleanup() {
  stop_daemon
  local c
  for c in "${e2e_cleanups[@]}"; do eval "$c"; done
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  if declare -F on_fail >/dev/null; then on_fail >&2 || true; fi
  echo "--- daemon standard error" >&2
  cat "$work/esd.err" >&2 || true
  echo "--- agent log (last lines)" >&2
  tail -n 40 /var/db/velko/agent.log >&2 || true
  exit 1
}

wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited while waiting for $what"
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

start_daemon() {
  stop_daemon
  rm -f /var/run/velko.sock /var/run/velko-replay.sock
  env VELKO_EVENT_SOURCE=replay VELKO_CONTENT="$work/content" HOME=/root "$@" \
    "$esd" >"$work/esd.out" 2>"$work/esd.err" &
  daemon_pid=$!
}

stop_daemon() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=
  fi
}

write_exec_rule() {
  mkdir -p "$work/content/sigma/macos"
  cat > "$work/content/sigma/macos/evil_tool.yml" <<'RULE'
title: Evil tool started
id: 5d0c6a3e-1f53-4d61-9a2b-7c1e0f4b9a10
logsource:
  product: macos
  category: process_creation
detection:
  selection:
    Image|endswith: '/evil-tool'
  condition: selection
level: high
RULE
}

tool_shows() {
  local text=$1 out
  shift
  out=$("$velko" "$@" 2>&1) || return 1
  grep -qF -- "$text" <<<"$out"
}

replay() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect("/var/run/velko-replay.sock")
s.sendall(sys.argv[1].encode() + b"\n")
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
if reply.strip() != b"ok":
    sys.exit("replay refused: " + reply.decode(errors="replace"))
PY
}

write_eicar_rule() {
  mkdir -p "$work/content/yara"
  cat > "$work/content/yara/eicar.yar" <<'RULE'
rule eicar_test_file {
  meta:
    score = 95
  strings:
    $a = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"
  condition:
    $a
}
RULE
}
