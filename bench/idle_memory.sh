#!/usr/bin/env bash
# Resident memory of the idle daemon: once with no detection content and once
# with the full public content (every Sigma rule of the public test material,
# its YARA files and a signature database of 100,000 digests). Each daemon
# runs as root in a private mount namespace with its own /var and /run (so
# its state folder is its own), with the replay event source; the size is
# read once it has been idle for two seconds, and the daemon is stopped.
#
# Usage: bench/idle_memory.sh [build-dir] [work-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:-$here/../build}")"
work="${2:-/tmp/velko-idle-memory}"
testdata="${VELKO_TESTDATA:-$here/../../shared/testdata}"
esd="$build/host/velko-esd"
bench="$build/bench/velko_bench_content_scan"

[ "$(id -u)" -eq 0 ] || { echo "needs root (a private mount namespace)" >&2; exit 1; }
for f in "$esd" "$bench"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
[ -d "$testdata/sigma-public" ] && [ -d "$testdata/yara-public" ] || { echo "missing $testdata" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/empty/sigma/macos" "$work/full/sigma/macos" "$work/full/yara" "$work/home"
n=0
while IFS= read -r -d '' f; do
  n=$((n + 1)); cp "$f" "$work/full/sigma/macos/$n-$(basename "$f")"
done < <(find "$testdata/sigma-public" -name '*.yml' -print0 | sort -z)
cp "$testdata/yara-public"/*.yar* "$work/full/yara/"
python3 -c "
import hashlib
with open('$work/digests.txt', 'w') as f:
    for i in range(100000): f.write(hashlib.sha256(str(i).encode()).hexdigest() + '\n')"
# The benchmark builds the database and keeps it (its corpus is empty here).
mkdir -p "$work/none"
VELKO_BENCH_CORPUS="$work/none" VELKO_BENCH_DIGESTS="$work/digests.txt" VELKO_BENCH_YARA="$work/none" \
  VELKO_BENCH_DB_OUT="$work/full/signatures.csig" "$bench" --benchmark_filter=BM_HashPath > /dev/null 2>&1

idle_rss() {
  unshare --mount --propagation private bash -s "$esd" "$1" "$work" <<'SH'
set -euo pipefail
esd=$1 content=$2 work=$3
mount -t tmpfs -o size=64m,mode=0755 tmpfs /var
mkdir -p /var/db/velko /var/tmp
ln -s /run /var/run
mount -t tmpfs -o size=16m,mode=0755 tmpfs /run
env VELKO_EVENT_SOURCE=replay VELKO_CONTENT="$content" HOME="$work/home" "$esd" > "$work/esd.out" 2> "$work/esd.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
python3 - "$pid" <<'PY'
import sys, time
pid = sys.argv[1]
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])
deadline = time.monotonic() + 60
last, idle = cpu(), 0
while time.monotonic() < deadline and idle < 4:
    time.sleep(0.5)
    now = cpu()
    idle = idle + 1 if now == last else 0
    last = now
fields = {l.split(":")[0]: l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith(("VmRSS", "RssAnon", "RssFile"))}
print(f"{int(fields['VmRSS']) / 1024:.1f} MB resident ({int(fields['RssAnon']) / 1024:.1f} MB anonymous, {int(fields['RssFile']) / 1024:.1f} MB file)")
PY
SH
}

echo "sigma files: $n, yara files: $(ls "$work/full/yara" | wc -l), digests: 100000"
echo "empty content: $(idle_rss "$work/empty")"
echo "full content:  $(idle_rss "$work/full") (goal <= 32 MB)"
