#!/bin/bash
# The daemon against a stand-in fleet backend over TLS: enrolment with the
# join token, the session's greeting (hello, heartbeat), an alert delivered
# from the outbox and acknowledged, a backend command carried out and
# acknowledged, and the close code that means the device was removed. The
# backend's certificate comes from a throw-away CA made here, which the
# daemon trusts through its test setting VELKO_TEST_BACKEND_CA.
#
# Runs inside a private mount namespace (fresh /var and /run), as
# daemon_and_tool.sh does. Needs root; exits 77 (skipped) otherwise.
#
# Usage: daemon_backend.sh <velko-esd> <velko> <fleet_backend.py>
set -euo pipefail

esd=$1
velko=$2
double=$3
py=/usr/bin/python3

"$py" -c 'import aiohttp' 2>/dev/null || { echo "skipped: needs python3-aiohttp"; exit 77; }
source "$(dirname "$0")/lib.sh"
e2e_enter velko-e2e-backend openssl sqlite3 curl -- "$@"
double_pid=
e2e_cleanups+=('[ -z "$double_pid" ] || { kill "$double_pid" 2>/dev/null; wait "$double_pid" 2>/dev/null; } || true')

on_fail() {
  echo "--- backend record"
  cat "$work/record.jsonl" || true
}

# The throw-away CA and the backend's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=velko e2e CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$work/ext.cnf"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

join_token="vlkj_$(printf 'a%.0s' $(seq 1 52))"
touch "$work/record.jsonl"
"$py" "$double" --record "$work/record.jsonl" --port-file "$work/port" \
  --cert "$work/server.pem" --key "$work/server.key" --join-token "$join_token" \
  >"$work/double.out" 2>&1 &
double_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "the backend double did not start: $(cat "$work/double.out")"
port=$(cat "$work/port")
base="https://127.0.0.1:$port"

write_exec_rule
start_daemon VELKO_LOG=debug VELKO_BACKEND="$base/" VELKO_JOIN_TOKEN="$join_token" VELKO_TEST_BACKEND_CA="$work/ca.pem"

# check <python expression over `records`>: true of the backend's record.
check() {
  "$py" - "$work/record.jsonl" "$1" <<'PY'
import json, sys
records = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
frames = [r["msg"] for r in records if r["event"] == "frame"]
types = [f.get("type") for f in frames]
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

control() {  # control <path> <json>: a test control request to the double
  curl -sS --fail --cacert "$work/ca.pem" -H 'content-type: application/json' -d "$2" "$base$1" >/dev/null
}

# Enrolment, then the session's greeting.
wait_for "the enrolment" check 'any(r["event"] == "enroll" for r in records)'
check '[r for r in records if r["event"] == "enroll"][0]["authorization"] == "Bearer '"$join_token"'"' \
  || fail "enrolment without the join token"
check '[r for r in records if r["event"] == "enroll"][0]["body"]["platform"] == "macos"' || fail "enrolment body"
wait_for "hello and heartbeat" check 'types[:2] == ["hello", "heartbeat"]'
check 'frames[0]["device_id"] == "dev-e2e" and frames[0]["version"] == "0.3.84"' || fail "hello"
check 'all(r["authorization"] == "Bearer agent-tok-e2e" and r["user_agent"] is None for r in records if r["event"] == "upgrade")' \
  || fail "the upgrade request's headers"
[ "$(sqlite3 /var/db/velko/state.db "select value from agent_config where key='device_id'")" = dev-e2e ] \
  || fail "the credentials were not stored"
wait_for "the control socket" test -S /var/run/velko.sock
wait_for "the replay socket" test -S /var/run/velko-replay.sock


# An alert reaches the backend from the outbox; its acknowledgement marks
# the row delivered.
replay '{"type":"exec","time":1766300000,"process":{"pid":1,"ppid":0,"euid":0,"path":"/sbin/launchd"},"target":{"pid":999999,"ppid":1,"euid":501,"path":"/tmp/evil-tool","start_time":1766300000},"args":["/tmp/evil-tool","--now"]}'
wait_for "the alert" check 'any(f["type"] == "alert" and f["alert"]["title"] == "Evil tool started" for f in frames)'
delivered() {
  [ "$(sqlite3 /var/db/velko/state.db "select count(*) from outbox where delivered is null")" = 0 ] &&
    [ "$(sqlite3 /var/db/velko/state.db "select count(*) from outbox")" -ge 1 ]
}
wait_for "the alert's delivery" delivered

# A command is carried out and acknowledged.
control /_test/send '{"type":"command","cmd_id":"cmd-1","command":"org_info","args":{"name":"E2E Org"}}'
wait_for "the command's ack" check '{"type": "ack", "cmd_id": "cmd-1"} in frames'
wait_for "the organisation name" \
  test "$(sqlite3 /var/db/velko/state.db "select value from agent_config where key='org_name'")" = "E2E Org"

# The backend removes the device: the daemon backs off for an hour.
control /_test/close '{"code":4001}'
wait_for "the refusal record" grep -q "backend rejected this device" /var/db/velko/agent.log
kill -0 "$daemon_pid" || fail "the daemon ended after the refusal"

# A restart uses the stored credentials: no second enrolment, a new session.
hellos=$("$py" -c 'import json,sys; print(sum(1 for l in open(sys.argv[1]) if json.loads(l).get("msg", {}).get("type") == "hello"))' "$work/record.jsonl")
start_daemon VELKO_BACKEND="$base/" VELKO_TEST_BACKEND_CA="$work/ca.pem"
wait_for "the second session's hello" check "types.count('hello') > $hellos"
check 'sum(1 for r in records if r["event"] == "enroll") == 1' || fail "the restart enrolled again"

echo "daemon and backend: all checks passed"
