#!/usr/bin/env bash
# Terminal benchmark: a shell prints 100 MiB (`yes | head -c …`) through the
# terminal WebSocket to a client that reads as fast as it can. Vorna runs
# pinned to BENCH_VORNA_CPUS, the client to BENCH_LOAD_CPUS. Reported per
# round and as medians with the spread (lowest–highest): MB/s, Vorna's CPU
# seconds, and beside them the same bytes through a plain pipe and through a
# bare pseudo-terminal (no Vorna) on Vorna's cores: the pty is the ceiling.
# After each round the session gets a scroll of 2000000000 rows and a resize
# to 100000000 columns, and the re-attach time shows they cost nothing but
# the clamp. (The pty turns each line feed into CR LF: 100 MiB of `yes`
# arrive as 150 MiB.)
#
#   bench/terminal/run.sh [path/to/vorna]            (default build/vorna)
#
# Environment: BENCH_VORNA_CPUS (default 0-1), BENCH_LOAD_CPUS (2-3),
# BENCH_BYTES (104857600), BENCH_ROUNDS (3). Listens on 127.0.0.1 only. Not
# part of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
vorna_cpus="${BENCH_VORNA_CPUS:-0-1}"
load_cpus="${BENCH_LOAD_CPUS:-2-3}"
bytes="${BENCH_BYTES:-104857600}"
rounds="${BENCH_ROUNDS:-3}"

for tool in python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vorna-bench-terminal.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/run"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
DISPLAY='' WAYLAND_DISPLAY='' XDG_RUNTIME_DIR="$tmp/run" TERMINAL_SHELL=/bin/sh \
  taskset -c "$vorna_cpus" "$vorna" -addr "127.0.0.1:$port" -data "$tmp/data" >"$tmp/vorna.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/api/session" 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null -H 'Content-Type: application/json' -d '{"password":"Passw0rd1"}' \
  "http://127.0.0.1:$port/@admin/api/setup"

: >"$tmp/ws.jsonl"
: >"$tmp/pipe.txt"
: >"$tmp/pty.txt"
for r in $(seq 1 "$rounds"); do
  taskset -c "$load_cpus" python3 bench/terminal/client.py "$port" "$pid" "$bytes" | tee -a "$tmp/ws.jsonl"
  # The same bytes through a plain pipe on Vorna's cores.
  start=$(date +%s.%N)
  taskset -c "$vorna_cpus" sh -c "yes | head -c $bytes | cat >/dev/null"
  end=$(date +%s.%N)
  python3 -c "import sys; print($bytes / (float(sys.argv[2]) - float(sys.argv[1])) / 1e6)" "$start" "$end" | tee -a "$tmp/pipe.txt"
  taskset -c "$vorna_cpus" python3 bench/terminal/pty_baseline.py "$bytes" | tee -a "$tmp/pty.txt"
done

python3 - "$tmp/ws.jsonl" "$tmp/pipe.txt" "$tmp/pty.txt" <<'PY'
import json, statistics, sys
ws = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
pipe = [float(l) for l in open(sys.argv[2]) if l.strip()]
bare = [float(l) for l in open(sys.argv[3]) if l.strip()]
def row(name, xs, unit):
    print(f"{name:<34} {statistics.median(xs):10.2f} {unit:<5} ({min(xs):.2f}–{max(xs):.2f})")
print(f"terminal benchmark, {len(ws)} rounds, {ws[0]['bytes'] / 2**20:.0f} MiB each")
row("WebSocket MB/s", [w["mbps"] for w in ws], "MB/s")
row("Vorna CPU seconds per round", [w["cpu"] for w in ws], "s")
row("plain pipe MB/s (same cores)", pipe, "MB/s")
row("bare pty MB/s (same cores)", bare, "MB/s")
row("re-attach after hostile sizes", [w["reattach_ms"] for w in ws], "ms")
PY
