#!/usr/bin/env bash
# Package benchmark: builds and verifies a package of mixed files (random,
# text-like and small files; 1 GiB in all by default) with the library of
# build/, and beside it the same work by the usual tools on the same bytes:
# `tar -czf` (gzip at its default level 6) for the build and `gzip -dc | sha256sum` for the
# verification. Every command runs pinned to BENCH_CPUS. Reported per round
# and as medians with the spread (lowest–highest): seconds, MB/s of
# uncompressed content, and Vorna's time over the peer's.
# Goal: each ratio at most 1.3.
#
#   bench/vra/run.sh [build-folder]            (default build)
#
# Environment: BENCH_CPUS (default 2-7), BENCH_BYTES (1073741824),
# BENCH_ROUNDS (3), BENCH_DIR (a folder on the disk to measure; default a new
# one under /tmp). Not part of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cpus="${BENCH_CPUS:-2-7}"
bytes="${BENCH_BYTES:-1073741824}"
rounds="${BENCH_ROUNDS:-3}"

for tool in cmake python3 tar gzip sha256sum taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
# The driver links the whole library, whose manager needs the core's and the
# platform's libraries too: the build links it.
taskset -c "$cpus" cmake --build "$build" --target vra-bench-driver >/dev/null

tmp=$(mktemp -d "${BENCH_DIR:-/tmp}/vorna-bench-vra.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cp "$build/src/vra/vra-bench-driver" "$tmp/driver"

# The source: a manifest, a program, and the content in three kinds.
python3 - "$tmp/src" "$bytes" <<'PY'
import base64, json, os, sys
root, total = sys.argv[1], int(sys.argv[2])
os.makedirs(root + "/bin"); os.makedirs(root + "/data"); os.makedirs(root + "/small")
json.dump({"schema": 1, "id": "bench.app", "version": "1.0.0", "name": "Bench", "description": "bench",
           "runtime": "native", "web": {"listen": "socket"}, "native": {"executable": "bin/app"},
           "store": {"category": "c", "author": "a", "developer": "d"}}, open(root + "/manifest.json", "w"))
open(root + "/bin/app", "wb").write(b"#!/bin/sh\n")
third = total // 3
def chunks(n, size):
    return [size] * (n // size) + ([n % size] if n % size else [])
for i, n in enumerate(chunks(third, 64 << 20)):          # incompressible
    with open(f"{root}/data/random-{i:03}.bin", "wb") as f:
        left = n
        while left:
            k = min(left, 1 << 20); f.write(os.urandom(k)); left -= k
for i, n in enumerate(chunks(third, 16 << 20)):          # text-like (base64)
    with open(f"{root}/data/text-{i:03}.txt", "wb") as f:
        left = n
        while left:
            k = min(left, 1 << 20); f.write(base64.b64encode(os.urandom(k * 3 // 4 + 3))[:k]); left -= k
rest = total - 2 * third
for i, n in enumerate(chunks(rest, 32 << 10)):           # many small files
    d = f"{root}/small/{i // 1000:03}"
    os.makedirs(d, exist_ok=True)
    open(f"{d}/{i:06}.txt", "wb").write((b"line %d of a small file\n" % i) * (n // 24) + b"x" * (n % 24))
PY
content=$(du -sb "$tmp/src" | cut -f1)
echo "content: $content bytes in $(find "$tmp/src" -type f | wc -l) files; cores $cpus"

now() { date +%s.%N; }
: >"$tmp/times"
for r in $(seq 1 "$rounds"); do
  rm -f "$tmp/p.vra" "$tmp/p.tgz"
  t0=$(now); taskset -c "$cpus" "$tmp/driver" build "$tmp/src" "$tmp/p.vra" >/dev/null; t1=$(now)
  taskset -c "$cpus" tar -czf "$tmp/p.tgz" -C "$tmp/src" .; t2=$(now)
  taskset -c "$cpus" "$tmp/driver" verify "$tmp/p.vra" >/dev/null; t3=$(now)
  taskset -c "$cpus" bash -c 'gzip -dc "$1" | sha256sum >/dev/null' _ "$tmp/p.vra"; t4=$(now)
  echo "$r $t0 $t1 $t2 $t3 $t4" >>"$tmp/times"
done

python3 - "$tmp/times" "$content" <<'PY'
import statistics, sys
rows = [list(map(float, l.split()[1:])) for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
cols = {"vorna build": [r[1]-r[0] for r in rows], "tar -czf": [r[2]-r[1] for r in rows],
        "vorna verify": [r[3]-r[2] for r in rows], "gzip -dc | sha256sum": [r[4]-r[3] for r in rows]}
for i, r in enumerate(rows, 1):
    print(f"round {i}: " + ", ".join(f"{k} {v[i-1]:.2f} s" for k, v in cols.items()))
def show(name):
    v = cols[name]; m = statistics.median(v)
    print(f"{name:22} median {m:6.2f} s ({min(v):.2f}–{max(v):.2f})  {mb/m:7.1f} MB/s")
    return m
for pair in (("vorna build", "tar -czf"), ("vorna verify", "gzip -dc | sha256sum")):
    a, b = show(pair[0]), show(pair[1])
    ratios = [x / y for x, y in zip(cols[pair[0]], cols[pair[1]])]
    print(f"  ratio {pair[0]} / {pair[1]}: median {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f}–{max(ratios):.2f}); goal ≤ 1.3")
PY
