#!/bin/bash
# The daemon under bad input: broken detection content, hostile control-
# socket peers, malformed replay lines and a damaged state database. Each
# must get a clear answer or log line, lose nothing that was stored, and
# leave the daemon serving. Runs inside a private mount namespace (fresh
# /var and /run), as daemon_and_tool.sh does. Needs root; exits 77
# (skipped) otherwise.
#
# Usage: daemon_under_faults.sh <velko-esd> <velko>
set -euo pipefail

esd=$1
velko=$2
py=/usr/bin/python3

source "$(dirname "$0")/lib.sh"
e2e_enter velko-faults sqlite3 "$py" -- "$@"

# Content with one good rule of each kind beside broken ones.
content=$work/content
write_exec_rule
mkdir -p "$content/yara"
printf 'title: [unclosed\ndetection: {\n' > "$content/sigma/macos/broken_yaml.yml"
cat > "$content/sigma/macos/bad_condition.yml" <<'RULE'
title: Condition names nothing
logsource:
  product: macos
  category: process_creation
detection:
  selection:
    Image|endswith: '/x'
  condition: selection and nowhere
RULE
head -c 3000 /dev/urandom > "$content/sigma/macos/binary.yml"
write_eicar_rule
printf 'rule broken { strings: $a = "x" condition: $b }\n' > "$content/yara/broken.yar"
# A signature database cut short after its header.
printf 'CSG2\002\000\000\000\040\000\000\000\050\000\000\000' > "$content/signatures.csig"

alive() {  # alive <after what>: the daemon still runs and answers
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died after $1"
  "$velko" ping >/dev/null 2>&1 || fail "no ping reply after $1"
}

# sock <socket> <python body using s>: a raw peer of a Unix socket.
sock() {
  printf 'peer of %s: %.100s\n' "$1" "$(echo "$2" | tr '\n' ' ')"
  "$py" - "$1" "$2" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(15)
s.connect(sys.argv[1])
pending = b""
def line():
    global pending
    while b"\n" not in pending:
        chunk = s.recv(65536)
        if not chunk:
            out, pending = pending, b""
            return out
        pending += chunk
    out, _, pending = pending.partition(b"\n")
    return out + b"\n"
exec(sys.argv[2])
PY
}

start_daemon
wait_for "the control socket" test -S /var/run/velko.sock
wait_for "the replay socket" test -S /var/run/velko-replay.sock
wait_for "a ping reply" "$velko" ping

# 1. Broken content: the good rules load, the broken ones are named.
"$velko" status >"$work/status.txt" 2>&1 || fail "status failed: $(cat "$work/status.txt")"
grep -q "0.3.84" "$work/status.txt" || fail "status: $(cat "$work/status.txt")"
"$velko" --json status >"$work/status.json"
"$py" - "$work/status.json" <<'PY' || fail "status with broken content: $(cat "$work/status.json")"
import json, sys
d = json.load(open(sys.argv[1]))["data"]
sys.exit(0 if d["sigma_rules"] == 1 and d["yara_rules"] == 1 and d["signatures"] is None else 1)
PY
grep -q "some sigma rules failed to load count=3" /var/db/velko/agent.log || fail "the three broken Sigma files are not counted in the agent log"

# 2. Hostile control-socket peers.
sock /var/run/velko.sock 's.sendall(b"not json at all\n"); r = line(); assert b"\"ok\":false" in r, r'
alive "a line that is not JSON"
sock /var/run/velko.sock 's.sendall(b"{\"cmd\":\"format_disk\"}\n"); r = line(); assert b"\"ok\":false" in r, r'
alive "an unknown command"
sock /var/run/velko.sock 's.sendall(b"{\"cmd\":\"status\",\"cmd\":\"ping\"}\n"); r = line(); assert b"\"ok\":false" in r, r'
alive "a repeated key"
# A line past the limit: refused or cut off, never read into memory whole.
sock /var/run/velko.sock '
try:
    s.sendall(b"{\"cmd\":\"ping\",\"pad\":\"" + b"x" * (3 << 20) + b"\"}\n")
    line()
except OSError:
    pass'
alive "a line past the limit"
# A peer that writes half a line and goes.
sock /var/run/velko.sock 's.sendall(b"{\"cmd\":\"sta"); s.close()'
alive "half a line"
# Peers that connect and say nothing do not keep others waiting.
# They say when all are connected and hold on until they are ended.
mkfifo "$work/silent"
"$py" - >"$work/silent" <<'PY' &
import socket, time
held = []
for _ in range(32):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/var/run/velko.sock")
    held.append(s)
print("connected", flush=True)
time.sleep(60)
PY
silent=$!
e2e_cleanups+=("kill $silent 2>/dev/null || true")
read -r -t 10 connected <"$work/silent" || fail "the silent peers did not connect"
alive "32 silent peers"
kill "$silent"
wait "$silent" || true
# Several requests on one connection get one reply each, in order.
sock /var/run/velko.sock 's.sendall(b"{\"cmd\":\"ping\"}\n\n{\"cmd\":\"bogus\"}\n{\"cmd\":\"ping\"}\n"); rs = [line(), line(), line()]; assert b"true" in rs[0] and b"false" in rs[1] and b"true" in rs[2], rs'
alive "pipelined requests"

# 3. Malformed replay lines are refused one by one; a good one still acts.
sock /var/run/velko-replay.sock 's.sendall(b"{\"type\":\"exec\"\n[1,2]\n{\"type\":\"teleport\",\"time\":1}\n\xff\xfe\n"); rs = [line() for _ in range(4)]; assert all(r.startswith(b"error") for r in rs), rs'
alive "malformed replay lines"
sock /var/run/velko-replay.sock 's.sendall(b"{\"type\":\"exec\",\"time\":1766300000,\"process\":{\"pid\":1,\"path\":\"/sbin/launchd\"},\"target\":{\"pid\":999999,\"ppid\":1,\"euid\":501,\"path\":\"/tmp/evil-tool\",\"start_time\":1766300000},\"args\":[\"/tmp/evil-tool\"]}\n"); r = line(); assert r.strip() == b"ok", r'
wait_for "the execution's alert" tool_shows "Evil tool started" alerts
alive "a good replay line"

# 4. A damaged state database: the daemon refuses to start on it, says why
# in the agent log, and leaves the file as it was for whoever repairs it.
stop_daemon
"$velko" ping >/dev/null 2>&1 && fail "the tool still reaches a stopped daemon"
db=/var/db/velko/state.db
[ -f "$db" ] || fail "no state database after the first run"
sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
rm -f "$db-wal" "$db-shm"
cp "$db" "$work/good.db"

refuses_to_start() {  # refuses_to_start <what was done to the database>
  local sum size status
  sum=$(sha256sum "$db" | cut -d' ' -f1)
  size=$(stat -c %s "$db")
  : > /var/db/velko/agent.log
  set +e
  VELKO_EVENT_SOURCE=replay VELKO_CONTENT="$content" HOME=/root timeout 20 "$esd" >"$work/esd2.out" 2>"$work/esd2.err"
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "the daemon ran (status $status) on a $1 state database: $(cat "$work/esd2.err")"
  grep -q "failed to start core" "$work/esd2.err" || fail "$1 database: nothing on standard error: $(cat "$work/esd2.err")"
  grep -q "failed to open state db error=database: " /var/db/velko/agent.log ||
    fail "$1 database: the agent log does not say why: $(cat /var/db/velko/agent.log)"
  [ "$(sha256sum "$db" | cut -d' ' -f1)" = "$sum" ] && [ "$(stat -c %s "$db")" = "$size" ] ||
    fail "the $1 database was changed"
}

# The schema page overwritten.
"$py" - "$db" <<'PY'
import sys
p = sys.argv[1]
data = bytearray(open(p, "rb").read())
# Keep the header (magic, page size), wreck the rest of the first page.
for i in range(100, min(len(data), 4096)):
    data[i] = (i * 7) & 0xff
open(p, "wb").write(data)
PY
refuses_to_start "overwritten"

# The file cut short after three pages (a full disk, a copy broken off).
cp "$work/good.db" "$db"
truncate -s 12288 "$db"
refuses_to_start "truncated"

# And the intact copy still opens, with the alert of the first run in it.
cp "$work/good.db" "$db"
start_daemon
wait_for "a ping reply" "$velko" ping
tool_shows "Evil tool started" alerts || fail "the alert of the first run is gone"

echo "daemon under faults: all checks passed"
