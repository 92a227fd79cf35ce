#!/usr/bin/env bash
# Catalogue package benchmark: the own-format catalogue client downloads a
# package of BENCH_BYTES (1 GiB) from the catalogue fake and checks its size
# and SHA-256 against the detail document (the client command's `fetch`:
# detail document, streamed download to the data folder's downloads,
# digest on the way, file removed afterwards), and beside it `curl -o` of
# the same address followed by `sha256sum` of the file. Both run pinned to
# BENCH_CPUS; the fake serves from BENCH_SERVER_CPUS. Each round runs each
# once (order alternating); reported per round and as medians with the
# spread (lowest–highest), MB/s, and Vorna's time over the peer's.
# Goal: ratio at most 1.2.
#
#   bench/catalog/run.sh [build-folder]          (default build)
#
# Environment: BENCH_CPUS (default 2-4), BENCH_SERVER_CPUS (5-7),
# BENCH_BYTES (1073741824), BENCH_ROUNDS (5), BENCH_DIR (a folder on the disk
# to measure; default a new one under /tmp). Not part of the test suite;
# never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cpus="${BENCH_CPUS:-2-4}"
server_cpus="${BENCH_SERVER_CPUS:-5-7}"
bytes="${BENCH_BYTES:-1073741824}"
rounds="${BENCH_ROUNDS:-5}"

for tool in cmake python3 curl sha256sum taskset head; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
taskset -c "$cpus" cmake --build "$build" --target catalog-fetch-driver >/dev/null

tmp=$(mktemp -d "${BENCH_DIR:-/tmp}/vorna-bench-catalog.XXXXXX")
server=
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fake="$root/tests/fakes/catalogue/catalogue_server.py"
head -c "$bytes" /dev/urandom >"$tmp/package.vra"
python3 "$fake" build "$tmp/site" --package-file "$tmp/package.vra"
rm -f "$tmp/package.vra"
taskset -c "$server_cpus" python3 "$fake" serve "$tmp/site" --port-file "$tmp/port" >/dev/null &
server=$!
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
[ -s "$tmp/port" ] || { echo "bench: the catalogue fake did not start" >&2; exit 1; }
base="http://127.0.0.1:$(cat "$tmp/port")/"
url="${base}VRA/packages/cat-alpha-1.0.0.vra"
echo "package: $bytes bytes; client cores $cpus, fake cores $server_cpus"

now() { date +%s.%N; }
vorna() {
  rm -rf "$tmp/data"
  local a b; a=$(now)
  taskset -c "$cpus" "$build/bench/catalog/catalog-fetch-driver" "$base" "$tmp/data" fetch vorna.alpha >"$tmp/out" \
    || { cat "$tmp/out" >&2; exit 1; }
  b=$(now); echo "$a $b"
}
peer() {
  rm -f "$tmp/curl.vra"
  local a b; a=$(now)
  taskset -c "$cpus" bash -c 'curl -sf -o "$1" "$2" && sha256sum "$1" >/dev/null' _ "$tmp/curl.vra" "$url"
  b=$(now); rm -f "$tmp/curl.vra"; echo "$a $b"
}
# One untimed fetch each puts the file in the fake's page cache.
vorna >/dev/null; peer >/dev/null
: >"$tmp/times"
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) = 1 ]; then v=$(vorna); p=$(peer); else p=$(peer); v=$(vorna); fi
  echo "$v $p" >>"$tmp/times"
done

python3 - "$tmp/times" "$bytes" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
mb = int(sys.argv[2]) / 1e6
v = [r[1] - r[0] for r in rows]
p = [r[3] - r[2] for r in rows]
for i, (a, b) in enumerate(zip(v, p), 1):
    print(f"round {i}: vorna fetch {a:.2f} s, curl -o + sha256sum {b:.2f} s, ratio {a / b:.2f}")
for name, xs in (("vorna fetch", v), ("curl -o + sha256sum", p)):
    m = statistics.median(xs)
    print(f"{name:20} median {m:6.2f} s ({min(xs):.2f}–{max(xs):.2f})  {mb / m:7.1f} MB/s")
ratios = [a / b for a, b in zip(v, p)]
print(f"ratio vorna / peer: median {statistics.median(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f}); goal ≤ 1.2")
PY
