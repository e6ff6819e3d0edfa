#!/usr/bin/env bash
# Makes a corpus (a few thousand files of mixed sizes, about 1 GB by default)
# and runs, single-threaded and on the same files: our content scan (hashing
# path, YARA path, whole pipeline with a signature database and the public
# YARA rules), `openssl dgst -sha256`, the `yara` command with the same rules
# compiled by `yarac`, and `clamscan` with the same digests as a SHA-256 hash
# database. Prints throughputs, the ratios and whether the detections agree.
#
# Usage: bench/content_scan_compare.sh [build-dir] [work-dir] [total-MiB]
# Needs: openssl, yara, yarac, clamscan (scripts/install-deps installs them).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
work="${2:-/tmp/velko-content-bench}"
total_mib="${3:-1024}"
rules="${VELKO_TESTDATA:-$here/../../shared/testdata}/yara-public"
bench="$build/bench/velko_bench_content_scan"

[ -x "$bench" ] || { echo "missing $bench (build with VELKO_BENCH=ON)" >&2; exit 1; }
[ -d "$rules" ] || { echo "missing YARA rules at $rules (set VELKO_TESTDATA)" >&2; exit 1; }
for tool in openssl yara yarac clamscan python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

corpus="$work/corpus"
mkdir -p "$work"
if [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$total_mib" ]; then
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
with open(out, "w") as f:
    for root, _, files in os.walk(corpus):
        for name in files:
            p = os.path.join(root, name)
            h = hashlib.sha256(open(p, "rb").read()).hexdigest()
            if h in want:
                f.write(f"{h}:{os.path.getsize(p)}:Bench-Listed\n")
    # Filler digests with a made-up size, as the real database carries them.
    for h in sorted(want)[:20000]:
        f.write(f"{h}:1:Bench-Filler\n")
PY

files=$(find "$corpus" -type f | wc -l)
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
echo "files: $files, bytes: $bytes"
# Warm the page cache so every tool reads from memory.
find "$corpus" -type f -print0 | xargs -0 cat > /dev/null

now() { date +%s.%N; }
rate() { python3 -c "print(f'{$bytes / ($2 - $1) / 1048576:.1f}')"; }

# Ours.
VELKO_BENCH_CORPUS="$corpus" VELKO_BENCH_DIGESTS="$work/listed.txt" VELKO_BENCH_YARA="$rules" \
  VELKO_BENCH_REPORT="$work/ours.txt" "$bench" --benchmark_format=json > "$work/ours.json"
ours() { python3 -c "
import json; d = json.load(open('$work/ours.json'))
b = [x for x in d['benchmarks'] if x['name'].startswith('$1')][0]
print(f\"{b['bytes_per_second'] / 1048576:.1f}\")"; }
ours_hash=$(ours BM_HashPath); ours_yara=$(ours BM_YaraPath); ours_pipe=$(ours BM_Pipeline)

# openssl dgst, one process at a time.
t0=$(now); find "$corpus" -type f -print0 | xargs -0 -n 500 openssl dgst -sha256 > "$work/openssl.txt"; t1=$(now)
openssl_rate=$(rate "$t0" "$t1")

# yara: every file in its own namespace, as the agent loads them.
args=()
for f in "$rules"/*.yar "$rules"/*.yara; do
  [ -f "$f" ] || continue
  ns=$(basename "$f"); ns="${ns%.yara}"; ns="${ns%.yar}"
  args+=("$ns:$f")
done
yarac "${args[@]}" "$work/rules.yarc"
t0=$(now); yara -C -p 1 -r "$work/rules.yarc" "$corpus" > "$work/yara.txt"; t1=$(now)
yara_rate=$(rate "$t0" "$t1")

# clamscan with the hash database only.
t0=$(now); clamscan --no-summary --infected -d "$work/bench.hsb" -r "$corpus" > "$work/clamscan.txt" || true; t1=$(now)
clam_rate=$(rate "$t0" "$t1")

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo
echo "throughput MiB/s: ours hash $ours_hash, openssl dgst $openssl_rate"
echo "                  ours yara $ours_yara, yara -p 1 $yara_rate"
echo "                  ours pipeline $ours_pipe, clamscan $clam_rate"
echo "ratios: hash/openssl $(ratio "$ours_hash" "$openssl_rate") (goal >= 0.80)," \
     "yara/yara $(ratio "$ours_yara" "$yara_rate") (goal >= 1.00)," \
     "pipeline/clamscan $(ratio "$ours_pipe" "$clam_rate") (goal >= 2.00)"

# Detections: our YARA hits against yara's, our signature hits against clamscan's.
awk '$1 == "yara" {print $2}' "$work/ours.txt" | sort > "$work/ours.yara"
awk '$1 == "signature" {print $2}' "$work/ours.txt" | sort > "$work/ours.sig"
awk '{print $2}' "$work/yara.txt" | sort -u > "$work/theirs.yara"
sed -n 's/: .* FOUND$//p' "$work/clamscan.txt" | sort > "$work/theirs.sig"
same() { if cmp -s "$1" "$2"; then echo "same ($(wc -l < "$1") files)"; else echo "DIFFERENT"; diff "$1" "$2" | head; fi; }
echo "detections: yara $(same "$work/ours.yara" "$work/theirs.yara"); signatures $(same "$work/ours.sig" "$work/theirs.sig")"
