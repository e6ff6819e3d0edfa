#!/usr/bin/env bash
# Makes a corpus (a few thousand files of mixed sizes, about 1 GB by default)
# and runs, single-threaded and on the same files: our content scan (hashing
# path, YARA path, whole pipeline with a signature database and the public
# YARA rules), `openssl dgst -sha256`, the `yara` command with the same rules
# compiled by `yarac`, `clamscan` with the same digests as a SHA-256 hash
# database, and (as root) the daemon's on-demand scan of the same tree. Prints
# each side's wall time and CPU time, the ratios wall to wall and CPU to CPU,
# and whether the detections agree.
#
# Usage: bench/content_scan_compare.sh [build-dir] [work-dir] [total-MiB]
# VELKO_BENCH_TREE=<folder> runs on that tree of files instead (for example a
# copy of part of /usr/lib and /usr/share); it is only read.
# Needs: openssl, yara, yarac, clamscan (installed here when missing: the
# comparison tools are not needed to build or test, so the shared install
# script leaves them out).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
work="${2:-/tmp/velko-content-bench}"
total_mib="${3:-1024}"
rules="${VELKO_TESTDATA:-$here/../../shared/testdata}/yara-public"
bench="$build/bench/velko_bench_content_scan"

[ -x "$bench" ] || { echo "missing $bench (build with VELKO_BENCH=ON)" >&2; exit 1; }
[ -d "$rules" ] || { echo "missing YARA rules at $rules (set VELKO_TESTDATA)" >&2; exit 1; }
if ! command -v yara >/dev/null || ! command -v clamscan >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends yara clamav >/dev/null
fi
for tool in openssl yara yarac clamscan python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

corpus="$work/corpus"
mkdir -p "$work"
if [ -n "${VELKO_BENCH_TREE:-}" ]; then
  # A tree of real files instead of the made-up corpus: every 97th file's
  # digest goes into the signature database, with the same random filler.
  corpus=$VELKO_BENCH_TREE
  python3 - "$corpus" "$work/listed.txt" <<'PY'
import hashlib, os, sys
corpus, listed_path = sys.argv[1:3]
paths = sorted(os.path.join(r, f) for r, _, fs in os.walk(corpus) for f in fs)
listed = [hashlib.sha256(open(p, "rb").read()).hexdigest() for i, p in enumerate(paths)
          if i % 97 == 5 and os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 0]
filler = [hashlib.sha256(f"filler-{i}".encode()).hexdigest() for i in range(20000)]
with open(listed_path, "w") as f:
    f.write("\n".join(listed + filler) + "\n")
print(f"tree: {len(paths)} files, {len(listed)} listed digests")
PY
elif [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$total_mib" ]; then
  rm -rf "$corpus"
  # Random content of mixed sizes (many small, some medium, a few large), a
  # few EICAR test files (made here, never stored) and a few files whose
  # digests go into the signature database together with random filler.
  python3 - "$corpus" "$total_mib" "$work/listed.txt" <<'PY'
import hashlib, os, random, sys
corpus, total_mib, listed_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(1234)
target = total_mib * 1024 * 1024
eicar = ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode()
words = b"the quick brown fox jumps over lazy dog lorem ipsum dolor sit amet function return var".split()
written, n, listed = 0, 0, []
def put(rel, data):
    path = os.path.join(corpus, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
for i in range(12):
    put(f"eicar/e{i}.com", eicar); written += len(eicar)
while written < target:
    r = rng.random()
    if r < 0.80: size = rng.randint(256, 64 * 1024)
    elif r < 0.98: size = rng.randint(64 * 1024, 1024 * 1024)
    else: size = rng.randint(1024 * 1024, 24 * 1024 * 1024)
    size = min(size, max(256, target - written))
    if n % 3 == 0:
        out = bytearray()
        while len(out) < size:
            out += rng.choice(words) + b" "
        data = bytes(out[:size])
    else:
        data = os.urandom(size)
    put(f"d{n % 40:02d}/f{n:05d}.bin", data)
    if n % 97 == 5:
        listed.append(hashlib.sha256(data).hexdigest())
    written += size; n += 1
filler = [hashlib.sha256(f"filler-{i}".encode()).hexdigest() for i in range(20000)]
with open(listed_path, "w") as f:
    f.write("\n".join(listed + filler) + "\n")
with open(listed_path + ".real", "w") as f:
    f.write("\n".join(listed) + "\n")
print(f"corpus: {n + 12} files, {written / 1048576:.0f} MiB, {len(listed)} listed digests")
PY
  echo "$total_mib" > "$work/corpus.done"
fi

# Hash database for clamscan: sha256:size:name for every listed digest.
python3 - "$corpus" "$work/listed.txt" "$work/bench.hsb" <<'PY'
import hashlib, os, sys
corpus, listed, out = sys.argv[1:4]
want = set(l.strip() for l in open(listed) if l.strip())
found = set()
with open(out, "w") as f:
    for root, _, files in os.walk(corpus):
        for name in files:
            p = os.path.join(root, name)
            h = hashlib.sha256(open(p, "rb").read()).hexdigest()
            if h in want and h not in found:
                found.add(h)
                f.write(f"{h}:{os.path.getsize(p)}:Bench-Listed\n")
    # The filler digests with a made-up size, as the real database carries
    # them; never a second line for a digest of the corpus, which would give
    # clamscan a size that does not match the file.
    for h in sorted(want - found)[:20000]:
        f.write(f"{h}:1:Bench-Filler\n")
PY

files=$(find "$corpus" -type f | wc -l)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "files: $files, bytes: $bytes"
# Warm the page cache so every tool reads from memory.
find "$corpus" -type f -print0 | xargs -0 cat > /dev/null

# measure <output file> <command...>: runs the command and prints its wall
# time and its CPU time (user + system, its waited-for children included),
# in seconds.
measure() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
out, cmd = sys.argv[1], sys.argv[2:]
with open(out, "w") as f:
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=f)
    _, _, ru = os.wait4(p.pid, 0)
    t1 = time.monotonic()
print(f"{t1 - t0:.3f} {ru.ru_utime + ru.ru_stime:.3f}")
PY
}

# Ours: wall (real_time) and CPU time of each case, in seconds.
VELKO_BENCH_CORPUS="$corpus" VELKO_BENCH_DIGESTS="$work/listed.txt" VELKO_BENCH_YARA="$rules" \
  VELKO_BENCH_DB_OUT="$work/signatures.csig" \
  VELKO_BENCH_REPORT="$work/ours.txt" "$bench" --benchmark_format=json > "$work/ours.json"
ours() { python3 -c "
import json; d = json.load(open('$work/ours.json'))
b = [x for x in d['benchmarks'] if x['name'].startswith('$1')][0]
scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
print(f\"{b['real_time'] * scale:.3f} {b['cpu_time'] * scale:.3f}\")"; }
ours_hash=$(ours BM_HashPath); ours_yara=$(ours BM_YaraPath); ours_pipe=$(ours BM_Pipeline)

# openssl dgst, one process at a time.
openssl_t=$(measure "$work/openssl.txt" bash -c "find '$corpus' -type f -print0 | xargs -0 -n 500 openssl dgst -sha256")

# yara: every file in its own namespace, as the agent loads them.
args=()
for f in "$rules"/*.yar "$rules"/*.yara; do
  [ -f "$f" ] || continue
  ns=$(basename "$f"); ns="${ns%.yara}"; ns="${ns%.yar}"
  args+=("$ns:$f")
done
yarac "${args[@]}" "$work/rules.yarc"
yara_t=$(measure "$work/yara.txt" yara -C -p 1 -r "$work/rules.yarc" "$corpus")

# clamscan with the hash database only (its exit code 1 means "found").
clam_t=$(measure "$work/clamscan.txt" bash -c "clamscan --no-summary --infected -d '$work/bench.hsb' -r '$corpus' || [ \$? -eq 1 ]")

# The daemon's on-demand scan of the same tree, with the same database and
# rules and its store on disk: as root only, in a private mount namespace
# with its own /var and /run; the corpus is its home, mounted read-only, so
# that the response to a detection cannot move files out of it.
daemon_t=""
if [ "$(id -u)" -eq 0 ] && [ -x "$build/host/velko-esd" ] && [ -x "$build/cli/velko" ]; then
  rm -rf "$work/daemon"
  mkdir -p "$work/daemon/state" "$work/daemon/content/sigma/macos" "$work/daemon/content/yara"
  cp "$work/signatures.csig" "$work/daemon/content/signatures.csig"
  cp "$rules"/*.yar* "$work/daemon/content/yara/"
  daemon_t=$(unshare --mount --propagation private bash -s "$build" "$work/daemon" "$corpus" <<'SH'
set -euo pipefail
build=$1 d=$2 corpus=$3
mount -t tmpfs -o size=64m,mode=0755 tmpfs /var
mkdir -p /var/db/velko /var/tmp
ln -s /run /var/run
mount -t tmpfs -o size=16m,mode=0755 tmpfs /run
mount --bind "$d/state" /var/db/velko
mount --bind "$corpus" "$corpus" && mount -o remount,bind,ro "$corpus"
env VELKO_EVENT_SOURCE=replay VELKO_CONTENT="$d/content" HOME="$corpus" \
  "$build/host/velko-esd" > "$d/esd.out" 2> "$d/esd.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  "$build/cli/velko" ping > /dev/null 2>&1 && break
  sleep 0.1
done
python3 - "$build/cli/velko" "$pid" <<'PY'
import os, subprocess, sys, time
tool, pid = sys.argv[1], sys.argv[2]
def cpu():  # the daemon's user + system time, in seconds
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
# The start-up work (content load, first inventories) is not the scan's:
# wait, up to 30 s, until the daemon has been idle for half a second.
deadline = time.monotonic() + 30
last = cpu()
while time.monotonic() < deadline:
    time.sleep(0.5)
    now = cpu()
    if now - last < 0.02:
        break
    last = now
c0, t0 = cpu(), time.monotonic()
r = subprocess.run([tool, "scan", "quick"], capture_output=True)
t1, c1 = time.monotonic(), cpu()
if r.returncode != 0:
    sys.stderr.write(r.stdout.decode() + r.stderr.decode())
print(f"{t1 - t0:.3f} {c1 - c0:.3f}")
PY
SH
) || daemon_t=""
fi

python3 - "$bytes" "$ours_hash" "$openssl_t" "$ours_yara" "$yara_t" "$ours_pipe" "$clam_t" "$daemon_t" <<'PY'
import sys
total = int(sys.argv[1])
def pair(text):
    return tuple(float(x) for x in text.split()) if text.strip() else None
rows = [("hashing", "openssl dgst", 1.0, sys.argv[2], sys.argv[3]),
        ("YARA path", "yara -p 1", 1.1, sys.argv[4], sys.argv[5]),
        ("whole job", "clamscan", 3.0, sys.argv[6], sys.argv[7])]
print()
print(f"{'case':<10} {'ours wall s':>11} {'cpu s':>7} {'MiB/s':>7} | {'peer':<12} {'wall s':>7} {'cpu s':>7} {'MiB/s':>7} |"
      f" {'ratio wall':>10} {'cpu':>5}  goal (wall)")
for name, peer, goal, o, t in rows:
    (ow, oc), (tw, tc) = pair(o), pair(t)
    ok = "met" if tw / ow >= goal else "NOT met"
    print(f"{name:<10} {ow:>11.2f} {oc:>7.2f} {total / ow / 1048576:>7.1f} | {peer:<12} {tw:>7.2f} {tc:>7.2f}"
          f" {total / tw / 1048576:>7.1f} | {tw / ow:>10.2f} {tc / oc:>5.2f}  >= {goal:.1f}x {ok}")
d = pair(sys.argv[8])
if d:
    (pw, pc) = pair(sys.argv[6])
    print(f"daemon on-demand scan: wall {d[0]:.2f} s, cpu {d[1]:.2f} s; against the whole job: wall"
          f" {d[0] / pw:.2f}x, cpu {d[1] / pc:.2f}x (goal: wall within 15 %)")
else:
    print("daemon on-demand scan: not measured (needs root and a built velko-esd and velko)")
PY

# Detections: our YARA hits against yara's, our signature hits against clamscan's.
awk '$1 == "yara" {print $2}' "$work/ours.txt" | sort > "$work/ours.yara"
awk '$1 == "signature" {print $2}' "$work/ours.txt" | sort > "$work/ours.sig"
awk '{print $2}' "$work/yara.txt" | sort -u > "$work/theirs.yara"
sed -n 's/: .* FOUND$//p' "$work/clamscan.txt" | sort > "$work/theirs.sig"
same() { if cmp -s "$1" "$2"; then echo "same ($(wc -l < "$1") files)"; else echo "DIFFERENT"; diff "$1" "$2" | head; fi; }
echo "detections: yara $(same "$work/ours.yara" "$work/theirs.yara"); signatures $(same "$work/ours.sig" "$work/theirs.sig")"
