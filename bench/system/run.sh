#!/usr/bin/env bash
# System status benchmark. (1) An open system window: a client polls
# metrics and network every 3 s and overview and disks every 5 s for
# BENCH_SECONDS (default 300); Vorna's CPU time over that span (utime +
# stime of /proc/<pid>/stat) is reported as a share of one core, against
# the physical limit of 100 % (the goal: below 0.5 %). (2) A cold
# `GET /system/network` (a fresh instance, first request) beside
# `ip -j -s addr show` on the same host, best of BENCH_ROUNDS, as a ratio
# (the goal: at most 3).
#
#   bench/system/run.sh [path/to/vorna]            (default build/vorna)
#
# Environment: BENCH_VORNA_CPUS (default 0-1), BENCH_LOAD_CPUS (2-3),
# BENCH_SECONDS (300), BENCH_IDLE_SECONDS (60: Vorna's CPU share with no
# client first, the floor the rest of the program sets), BENCH_ROUNDS (5). Listens on 127.0.0.1 only. Not part
# of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
vorna_cpus="${BENCH_VORNA_CPUS:-0-1}"
load_cpus="${BENCH_LOAD_CPUS:-2-3}"
seconds="${BENCH_SECONDS:-300}"
rounds="${BENCH_ROUNDS:-5}"
idle="${BENCH_IDLE_SECONDS:-60}"

for tool in python3 curl taskset ip; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vorna-bench-system.XXXXXX)
pid=""
stop_vorna() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_vorna
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a fresh instance in $tmp/<name>; sets pid, port and cookie.
start_vorna() {
  local dir="$tmp/$1"
  mkdir -p -m 700 "$dir/run"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  DISPLAY='' WAYLAND_DISPLAY='' XDG_RUNTIME_DIR="$dir/run" VORNA_TIPS_URL=off \
    taskset -c "$vorna_cpus" "$vorna" -addr "127.0.0.1:$port" -data "$dir/data" >"$dir/vorna.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/api/session" 2>/dev/null && break
    sleep 0.1
  done
  cookie=$(curl -fsS -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"Passw0rd1"}' \
    "http://127.0.0.1:$port/@admin/api/setup" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -n 1)
}

echo "== open system window: ${seconds} s of polling"
start_vorna poll
taskset -c "$load_cpus" python3 bench/system/client.py poll "$port" "$pid" "$cookie" "$seconds" "$idle"
stop_vorna

echo "== cold GET /system/network beside ip -j -s addr show (best of $rounds)"
best_vorna=""
best_ip=""
for r in $(seq 1 "$rounds"); do
  start_vorna "cold$r"
  t=$(taskset -c "$load_cpus" python3 bench/system/client.py cold "$port" "$pid" "$cookie")
  stop_vorna
  best_vorna=$(python3 -c "a='$best_vorna'; print(min(float(a), $t) if a else $t)")
  s=$(date +%s.%N)
  taskset -c "$vorna_cpus" ip -j -s addr show >/dev/null
  e=$(date +%s.%N)
  t=$(python3 -c "print($e - $s)")
  best_ip=$(python3 -c "a='$best_ip'; print(min(float(a), $t) if a else $t)")
done
python3 -c "
v, i = $best_vorna, $best_ip
print(f'cold network view: vorna {v*1000:.1f} ms, ip -j -s addr show {i*1000:.1f} ms, ratio {v/i:.2f} (goal <= 3)')"
