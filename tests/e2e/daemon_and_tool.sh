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

source "$(dirname "$0")/lib.sh"
e2e_enter velko-e2e python3 -- "$@"

on_fail() {
  echo "--- the tool's quarantine list"
  "$velko" quarantine list 2>&1 | head -n 5
}

# Content: one Sigma rule for an execution, one YARA rule for the EICAR file.
write_exec_rule
mkdir -p "$work/content/yara" "$work/drop"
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

start_daemon

wait_for "the control socket" test -S /var/run/velko.sock
wait_for "the replay socket" test -S /var/run/velko-replay.sock
wait_for "a ping reply" "$velko" ping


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
wait_for "the execution's alert" tool_shows "Evil tool started" alerts
run alerts alerts
grep -q "Evil tool started" "$work/alerts.txt" || fail "alerts: $(cat "$work/alerts.txt")"
json_check "$work/alerts.json" 'd["ok"] is True and any(a["title"] == "Evil tool started" and a["subject"]["path"] == "/tmp/evil-tool" for a in d["data"])'

# An EICAR file that appears is quarantined.
python3 -c 'import sys; open(sys.argv[1], "w").write("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")' "$work/drop/eicar.com"
replay "{\"type\":\"create\",\"time\":1766300001,\"process\":{\"pid\":4242,\"ppid\":1,\"euid\":501,\"path\":\"/usr/bin/curl\"},\"path\":\"$work/drop/eicar.com\"}"
wait_for "the quarantine entry" tool_shows "eicar.com" quarantine list
[ ! -e "$work/drop/eicar.com" ] || fail "the EICAR file is still in place"
run quarantine quarantine list
grep -q "eicar.com" "$work/quarantine.txt" || fail "quarantine list: $(cat "$work/quarantine.txt")"
json_check "$work/quarantine.json" 'd["ok"] is True and any(e["original_path"].endswith("/drop/eicar.com") for e in d["data"])'

# An assistant's tool call reported by the hook shows in the AI activity.
echo '{"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls -la /tmp"},"cwd":"/root","session_id":"e2e-1"}' \
  | "$velko" hook >"$work/hook.out" 2>&1
[ ! -s "$work/hook.out" ] || fail "the hook printed: $(cat "$work/hook.out")"
wait_for "the AI action" tool_shows "ls -la /tmp" ai-activity
run ai ai-activity
grep -q "Bash" "$work/ai.txt" || fail "ai-activity: $(cat "$work/ai.txt")"
json_check "$work/ai.json" 'd["ok"] is True and any(a["tool"] == "Bash" and "ls -la /tmp" in a["summary"] for a in d["data"])'

# A clean stop (SIGTERM) ends the daemon with status 0 and takes both of its
# sockets with it.
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ "$status" -eq 0 ] || fail "the daemon ended with status $status on SIGTERM"
for sock in /var/run/velko.sock /var/run/velko-replay.sock; do
  [ ! -e "$sock" ] || fail "$sock is still there after a clean stop"
done

for name in status alerts quarantine ai; do
  echo "--- velko output: $name"
  cat "$work/$name.txt"
done
echo "daemon and tool: all checks passed"
