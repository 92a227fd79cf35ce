#!/usr/bin/env bash
# Upload benchmark: a 1 GiB file goes through the chunked upload routes in
# 5 MiB parts with three parallel workers to build/vorna on loopback, and
# beside it `cp` copies the same bytes on the same disk. Vorna runs pinned to
# BENCH_VORNA_CPUS, the client to BENCH_LOAD_CPUS, cp to Vorna's cores.
# Both are timed until their file is on the disk (`sync FILE` included), so
# neither counts as done while its bytes sit in the page cache. Reported per
# round and as medians with the spread (lowest–highest): upload MB/s, cp
# MB/s, their ratio, and Vorna's peak resident memory (VmHWM).
# Goal: at least half of cp's rate with a peak RSS under 64 MiB.
#
#   bench/files/run.sh [path/to/vorna]            (default build/vorna)
#
# Environment: BENCH_VORNA_CPUS (default 0-1), BENCH_LOAD_CPUS (2-3),
# BENCH_BYTES (1073741824), BENCH_ROUNDS (3), BENCH_WORKERS (3), BENCH_DIR (a
# folder on the disk to measure; default a new one under /tmp). Listens on
# 127.0.0.1 only. Not part of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
vorna_cpus="${BENCH_VORNA_CPUS:-0-1}"
load_cpus="${BENCH_LOAD_CPUS:-2-3}"
bytes="${BENCH_BYTES:-1073741824}"
rounds="${BENCH_ROUNDS:-3}"
workers="${BENCH_WORKERS:-3}"

for tool in python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }

tmp=$(mktemp -d "${BENCH_DIR:-/tmp}/vorna-bench-files.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/run" "$tmp/in" "$tmp/up" "$tmp/cp"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
DISPLAY='' WAYLAND_DISPLAY='' XDG_RUNTIME_DIR="$tmp/run" HOME="$tmp" \
  taskset -c "$vorna_cpus" "$vorna" -addr "127.0.0.1:$port" -data "$tmp/data" >"$tmp/vorna.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/api/session" 2>/dev/null && break
  sleep 0.1
done
cookie=$(curl -fsS -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"Passw0rd1"}' \
  "http://127.0.0.1:$port/@admin/api/setup" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*admin_session[^;]*\);.*/\1/p' | head -n1)
[ -n "$cookie" ] || { echo "bench: no session cookie" >&2; exit 1; }

head -c "$bytes" /dev/urandom >"$tmp/in/source.bin"
: >"$tmp/up.txt"
: >"$tmp/cp.txt"
for r in $(seq 1 "$rounds"); do
  sync
  start=$(date +%s.%N)
  taskset -c "$load_cpus" python3 bench/files/client.py "$port" "$cookie" "$tmp/in/source.bin" "$tmp/up" \
    source.bin "$workers" >"$tmp/round.json"
  sync "$tmp/up/source.bin"
  end=$(date +%s.%N)
  python3 -c "import sys; print($bytes / (float(sys.argv[2]) - float(sys.argv[1])) / 1e6)" "$start" "$end" | tee -a "$tmp/up.txt"
  cmp -s "$tmp/in/source.bin" "$tmp/up/source.bin" || { echo "bench: uploaded bytes differ" >&2; exit 1; }
  rm -f "$tmp/cp/source.bin"
  sync
  start=$(date +%s.%N)
  taskset -c "$vorna_cpus" cp "$tmp/in/source.bin" "$tmp/cp/source.bin"
  sync "$tmp/cp/source.bin"
  end=$(date +%s.%N)
  python3 -c "import sys; print($bytes / (float(sys.argv[2]) - float(sys.argv[1])) / 1e6)" "$start" "$end" | tee -a "$tmp/cp.txt"
done
hwm_kib=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")

python3 - "$tmp/up.txt" "$tmp/cp.txt" "$hwm_kib" "$workers" <<'PY'
import json, statistics, sys
up = [float(l) for l in open(sys.argv[1]) if l.strip()]
cp = [float(l) for l in open(sys.argv[2]) if l.strip()]
hwm = int(sys.argv[3]) / 1024
ratio = [u / c for u, c in zip(up, cp)]
def row(name, xs, unit):
    print(f"{name:<34} {statistics.median(xs):10.2f} {unit:<5} ({min(xs):.2f}–{max(xs):.2f})")
print(f"upload benchmark, {len(up)} rounds, 5 MiB parts, {sys.argv[4]} workers")
row("chunked upload MB/s (to disk)", up, "MB/s")
row("cp MB/s (to disk, same cores)", cp, "MB/s")
row("upload / cp", ratio, "")
print(f"{'Vorna peak RSS':<34} {hwm:10.2f} MiB   (goal: under 64 MiB; upload at least 0.5 of cp)")
PY
