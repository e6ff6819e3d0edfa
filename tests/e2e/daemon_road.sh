#!/bin/bash
# The daemon's road under load and on a hostile machine: an unpaced burst of
# replay lines, an on-demand scan that walks the state folder while another
# process reads the database, and a state folder whose disk fills up. Nothing
# the intake answered "ok" may be lost, the daemon must stay up, and every
# stored alert must stay stored. Runs inside a private mount namespace (fresh
# /var and /run), as daemon_and_tool.sh does. Needs root; exits 77
# (skipped) otherwise.
#
# Usage: daemon_road.sh <velko-esd> <velko>
set -euo pipefail

esd=$1
velko=$2
py=/usr/bin/python3
db=/var/db/velko/state.db

source "$(dirname "$0")/lib.sh"
e2e_enter velko-road sqlite3 "$py" -- "$@"

write_exec_rule
write_eicar_rule
mkdir -p "$work/drop"

count() { sqlite3 -readonly "$db" "$1"; }
count_is() { [ "$(count "$1")" = "$2" ]; }
started() {
  wait_for "the control socket" test -S /var/run/velko.sock
  wait_for "the replay socket" test -S /var/run/velko-replay.sock
  wait_for "a ping reply" "$velko" ping
}

# feed <file of lines>: writes every line unpaced over one connection and
# prints "<lines> <replies> <ok replies>".
feed() {
  "$py" - "$1" <<'PY'
import socket, sys, threading
lines = open(sys.argv[1], "rb").read()
want = lines.count(b"\n")
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(120)
s.connect("/var/run/velko-replay.sock")
def write():
    s.sendall(lines)
    s.shutdown(socket.SHUT_WR)
threading.Thread(target=write, daemon=True).start()
buf = b""
while buf.count(b"\n") < want:
    chunk = s.recv(1 << 16)
    if not chunk:
        break
    buf += chunk
replies = buf.splitlines()
print(want, len(replies), sum(1 for r in replies if r == b"ok"))
PY
}

# ---- 1. An unpaced burst: 20,000 benign executions, 200 known-bad files.
start_daemon
started
"$py" - "$work/drop" > "$work/burst.txt" <<'PY'
import json, sys
drop = sys.argv[1]
eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
out = []
for i in range(20000):
    pid = 3000000 + i
    out.append(json.dumps({"type": "exec", "time": 1766300000,
                           "process": {"pid": 1000, "ppid": 1, "euid": 501, "path": "/bin/zsh"},
                           "target": {"pid": pid, "ppid": 1000, "euid": 501, "path": "/bin/ls"},
                           "args": ["ls", "-l", "/tmp/d%d" % i]}))
    if i % 100 == 99:
        n = i // 100
        path = "%s/bad-%03d.com" % (drop, n)
        open(path, "w").write(eicar)
        out.append(json.dumps({"type": "create", "time": 1766300000,
                               "process": {"pid": 4242, "ppid": 1, "euid": 501, "path": "/usr/bin/curl"},
                               "path": path}))
print("\n".join(out))
PY
read -r lines replies oks < <(feed "$work/burst.txt")
echo "burst: $lines lines, $replies replies, $oks ok"
[ "$lines" = 20200 ] && [ "$replies" = 20200 ] || fail "burst: $replies replies to $lines lines"
[ "$oks" = 20200 ] || fail "burst: only $oks of 20200 lines were answered ok"
wait_for "200 stored alerts" count_is "SELECT count(*) FROM alerts" 200
wait_for "200 quarantine records" count_is "SELECT count(*) FROM quarantine" 200
left=$(find "$work/drop" -name 'bad-*.com' | wc -l)
[ "$left" = 0 ] || fail "burst: $left known-bad files left in place"
! grep -q "event bus lagged" /var/db/velko/agent.log || fail "burst: the agent's road lagged"

# ---- 2. A scan through the state folder while an outside reader reads it.
stop_daemon
start_daemon HOME=/var/db
started
before=$(count "SELECT count(*) FROM alerts")
( while :; do sqlite3 -readonly "$db" "SELECT count(*) FROM alerts; SELECT count(*) FROM outbox;" >/dev/null 2>&1 || true; done ) &
reader=$!
e2e_cleanups+=("kill $reader 2>/dev/null || true; wait $reader 2>/dev/null || true")
for round in 1 2 3; do
  "$velko" scan quick >"$work/scan.txt" 2>&1 || fail "scan $round: $(cat "$work/scan.txt")"
  kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died during scan $round"
done
kill "$reader"; wait "$reader" 2>/dev/null || true
"$velko" ping >/dev/null || fail "no ping reply after the scans"
[ "$(count "SELECT count(*) FROM alerts")" = "$before" ] || fail "alerts changed across the scans"
[ "$(count "PRAGMA integrity_check")" = ok ] || fail "integrity check after the scans"

# ---- 3. A full disk under the state folder.
stop_daemon
umount_state() { umount /var/db/velko 2>/dev/null || true; }
e2e_cleanups+=("umount_state")
mkdir -p /var/db/velko
mount -t tmpfs -o size=4m,mode=0700 tmpfs /var/db/velko
start_daemon
started
# evil <first> <last>: executions of the Sigma rule's tool, one command line each.
evil() {
  "$py" - "$1" "$2" <<'PY'
import json, sys
for i in range(int(sys.argv[1]), int(sys.argv[2]) + 1):
    tag = "".join(chr(ord("a") + int(d)) for d in str(i))
    print(json.dumps({"type": "exec", "time": 1766300000,
                      "process": {"pid": 1000, "ppid": 1, "euid": 501, "path": "/bin/zsh"},
                      "target": {"pid": 3900000 + i, "ppid": 1000, "euid": 501,
                                 "path": "/usr/local/bin/evil-tool"},
                      "args": ["evil-tool", "--run-" + tag]}))
PY
}
evil 1 10 > "$work/kept.txt"
evil 101 200 > "$work/hundred.txt"
feed "$work/kept.txt" >/dev/null
wait_for "10 alerts stored" count_is "SELECT count(*) FROM alerts" 10
dd if=/dev/zero of=/var/db/velko/filler bs=64k >/dev/null 2>&1 || true
feed "$work/hundred.txt" >/dev/null
wait_for "the failed writes on the host's lines" grep -q "alerts could not be stored in the state database" "$work/esd.err"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died on the full disk"
rm -f /var/db/velko/filler
feed "$work/hundred.txt" >/dev/null
wait_for "the same 100 detections stored" \
  count_is "SELECT count(*) FROM alerts WHERE body LIKE '%evil-tool --run-%' AND rule_id = '5d0c6a3e-1f53-4d61-9a2b-7c1e0f4b9a10'" 110
[ "$(count "SELECT count(DISTINCT substr(body, instr(body, '--run-'), 12)) FROM alerts")" = 110 ] ||
  fail "a detection was stored twice or not at all"
[ "$(count "PRAGMA integrity_check")" = ok ] || fail "integrity check after the full disk"
stop_daemon
echo "ok"
