#!/bin/bash
# The daemon and the tool together, as installed: velko-esd with the replay
# event source, driven by replayed messages, read back through `velko` in
# text and --json form. Runs inside a private mount namespace in which /var
# and /run are fresh tmpfs mounts, so the fixed paths (/var/db/velko,
# /var/run/velko.sock) belong to this test alone. Needs root; exits 77
# (skipped) otherwise.
#
# Usage: daemon_and_tool.sh <velko-esd> <velko>
set -euo pipefail

esd=$1
velko=$2

if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for a private mount namespace"
  exit 77
fi
for tool in unshare python3 mount; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
if [ -z "${VELKO_E2E_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env VELKO_E2E_NAMESPACE=1 bash "$0" "$@"
fi

work=$(mktemp -d /tmp/velko-e2e.XXXXXX)
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- daemon standard error" >&2
  cat "$work/esd.err" >&2 || true
  echo "--- agent log (last lines)" >&2
  tail -n 40 /var/db/velko/agent.log >&2 || true
  exit 1
}

# The fixed paths, private to this namespace. /var/run is a link to /run.
mount -t tmpfs -o size=64m,mode=0755 tmpfs /var
mkdir -p /var/db /var/tmp
ln -s /run /var/run
mount -t tmpfs -o size=16m,mode=0755 tmpfs /run

# Content: one Sigma rule for an execution, one YARA rule for the EICAR file.
mkdir -p "$work/content/sigma/macos" "$work/content/yara" "$work/drop"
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
cat > "$work/content/yara/eicar.yar" <<'RULE'
rule eicar_test_file {
  meta:
    score = 95
    description = "EICAR test file"
  strings:
    $a = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE"
  condition:
    $a
}
RULE

VELKO_EVENT_SOURCE=replay VELKO_CONTENT="$work/content" HOME=/root \
  "$esd" >"$work/esd.out" 2>"$work/esd.err" &
daemon_pid=$!

wait_for() {  # wait_for <what> <command...>: up to 30 s
  local what=$1
  shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited while waiting for $what"
    sleep 0.1
  done
  fail "timed out waiting for $what; the tool now answers: $("$velko" quarantine list 2>&1 | head -n 5)"
}
wait_for "the control socket" test -S /var/run/velko.sock
wait_for "the replay socket" test -S /var/run/velko-replay.sock
wait_for "a ping reply" "$velko" ping

# replay <json line>: one message, answered "ok" once the host handled it.
replay() {
  python3 - "$1" <<'PY'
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

# json_check <file> <python expression over `d`>: the --json envelope holds.
json_check() {
  python3 - "$1" "$2" <<'PY' || fail "json check '$2' on $1: $(cat "$1")"
import json, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

run() {  # run <name> <velko args...>: text and --json forms, both exit 0
  local name=$1
  shift
  "$velko" "$@" >"$work/$name.txt" 2>"$work/$name.err" || fail "velko $* exited $?: $(cat "$work/$name.err")"
  "$velko" --json "$@" >"$work/$name.json" 2>"$work/$name.json.err" || fail "velko --json $* exited $?"
}

# Status: the daemon is up and reports its version.
run status status
grep -q "0.3.84" "$work/status.txt" || fail "status names no version: $(cat "$work/status.txt")"
json_check "$work/status.json" 'd["ok"] is True and d["data"]["version"] == "0.3.84"'

# A matching execution ends as an alert.
replay '{"type":"exec","time":1766300000,"process":{"pid":1,"ppid":0,"euid":0,"path":"/sbin/launchd"},"target":{"pid":999999,"ppid":1,"euid":501,"path":"/tmp/evil-tool","start_time":1766300000},"args":["/tmp/evil-tool","--now"]}'
wait_for "the execution's alert" grep -q "Evil tool started" <("$velko" alerts)
run alerts alerts
grep -q "Evil tool started" "$work/alerts.txt" || fail "alerts: $(cat "$work/alerts.txt")"
json_check "$work/alerts.json" 'd["ok"] is True and any(a["title"] == "Evil tool started" and a["subject"]["path"] == "/tmp/evil-tool" for a in d["data"])'

# An EICAR file that appears is quarantined.
python3 -c 'import sys; open(sys.argv[1], "w").write("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")' "$work/drop/eicar.com"
replay "{\"type\":\"create\",\"time\":1766300001,\"process\":{\"pid\":4242,\"ppid\":1,\"euid\":501,\"path\":\"/usr/bin/curl\"},\"path\":\"$work/drop/eicar.com\"}"
wait_for "the quarantine entry" grep -q "eicar.com" <("$velko" quarantine list)
[ ! -e "$work/drop/eicar.com" ] || fail "the EICAR file is still in place"
run quarantine quarantine list
grep -q "eicar.com" "$work/quarantine.txt" || fail "quarantine list: $(cat "$work/quarantine.txt")"
json_check "$work/quarantine.json" 'd["ok"] is True and any(e["original_path"].endswith("/drop/eicar.com") for e in d["data"])'

# An assistant's tool call reported by the hook shows in the AI activity.
echo '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la /tmp"},"cwd":"/root","session_id":"e2e-1"}' \
  | "$velko" hook >"$work/hook.out" 2>&1
[ ! -s "$work/hook.out" ] || fail "the hook printed: $(cat "$work/hook.out")"
wait_for "the AI action" grep -q "ls -la /tmp" <("$velko" ai-activity)
run ai ai-activity
grep -q "Bash" "$work/ai.txt" || fail "ai-activity: $(cat "$work/ai.txt")"
json_check "$work/ai.json" 'd["ok"] is True and any(a["tool"] == "Bash" and "ls -la /tmp" in a["summary"] for a in d["data"])'

for name in status alerts quarantine ai; do
  echo "--- velko output: $name"
  cat "$work/$name.txt"
done
echo "daemon and tool: all checks passed"
