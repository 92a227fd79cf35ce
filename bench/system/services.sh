#!/usr/bin/env bash
# Services listing benchmark: `GET /system/services` (the systemd backend:
# list-units, list-unit-files and one batched show) beside
# `systemctl list-units --all --type=service` on the same host, medians of
# BENCH_ROUNDS rounds with their spread, as a ratio (the goal: at most 3).
# It also records how many systemctl children one listing starts.
#
#   bench/system/services.sh [path/to/vorna]        (default build/vorna)
#
# It needs a host where systemd runs (`systemctl is-system-running` prints a
# state other than "offline"); elsewhere it says so and exits 0. Run as root,
# it first brings the host to BENCH_UNITS (default 300) service units with
# never-started oneshot units under /run/systemd/system (removed again at the
# end); otherwise it lists the host's own units and says how many.
#
# Environment: BENCH_VORNA_CPUS (default 0-1; systemctl runs there too),
# BENCH_LOAD_CPUS (2-3), BENCH_ROUNDS (7), BENCH_UNITS (300). Listens on
# 127.0.0.1 only. Not part of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
vorna_cpus="${BENCH_VORNA_CPUS:-0-1}"
load_cpus="${BENCH_LOAD_CPUS:-2-3}"
rounds="${BENCH_ROUNDS:-7}"
want_units="${BENCH_UNITS:-300}"

for tool in python3 curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }
systemctl=$(command -v systemctl || true)
if [ -z "$systemctl" ]; then
  echo "bench: systemctl is not installed here; skipped (needs a host where systemd runs)"
  exit 0
fi
state=$("$systemctl" is-system-running 2>/dev/null || true)
if [ -z "$state" ] || [ "$state" = offline ]; then
  echo "bench: systemd does not run here (is-system-running: ${state:-no answer}); skipped"
  exit 0
fi

tmp=$(mktemp -d /tmp/vorna-bench-services.XXXXXX)
pid=""
made_units=0
stop_vorna() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
cleanup() {
  stop_vorna
  if [ "$made_units" -gt 0 ]; then
    rm -f /run/systemd/system/vorna-bench-*.service
    "$systemctl" daemon-reload || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

count_units() { "$systemctl" list-units --all --type=service --plain --no-legend | wc -l; }
have=$(count_units)
if [ "$(id -u)" = 0 ] && [ "$have" -lt "$want_units" ]; then
  for i in $(seq 1 $((want_units - have))); do
    printf '[Unit]\nDescription=Vorna benchmark unit %s\n[Service]\nType=oneshot\nExecStart=/bin/true\n' "$i" \
      >"/run/systemd/system/vorna-bench-$i.service"
    made_units=$((made_units + 1))
  done
  "$systemctl" daemon-reload
  echo "bench: added $made_units never-started units under /run/systemd/system"
elif [ "$have" -lt "$want_units" ]; then
  echo "bench: not root, so the host's own $have service units are listed (BENCH_UNITS=$want_units needs root)"
fi

# Starts an instance with the given PATH; sets pid, port and cookie.
start_vorna() {
  local dir="$tmp/$1"
  mkdir -p -m 700 "$dir/run"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  PATH="$2" DISPLAY='' WAYLAND_DISPLAY='' XDG_RUNTIME_DIR="$dir/run" VORNA_TIPS_URL=off \
    taskset -c "$vorna_cpus" "$vorna" -addr "127.0.0.1:$port" -data "$dir/data" >"$dir/vorna.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/api/session" 2>/dev/null && break
    sleep 0.1
  done
  cookie=$(curl -fsS -D - -o /dev/null -H 'Content-Type: application/json' -d '{"password":"Passw0rd1"}' \
    "http://127.0.0.1:$port/@admin/api/setup" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' | head -n 1)
}

list_once() {
  curl -fsS -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port/@admin/api/system/services"
}
listed_total() {
  curl -fsS -H "Cookie: $cookie" "http://127.0.0.1:$port/@admin/api/system/services" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["summary"]["total"])'
}

echo "== children of one listing"
mkdir -p "$tmp/bin"
printf '#!/bin/sh\necho "$*" >>"%s/children"\nexec "%s" "$@"\n' "$tmp" "$systemctl" >"$tmp/bin/systemctl"
chmod +x "$tmp/bin/systemctl"
start_vorna count "$tmp/bin:$PATH"
list_once  # the presence check is made once and kept
: >"$tmp/children"
list_once
echo "one listing of $(listed_total) services started $(($(wc -l <"$tmp/children") / 2)) systemctl children:"
: >"$tmp/children"
list_once
sed 's/^/  systemctl /; s/\(-- [^ ]* [^ ]* [^ ]*\) .*/\1 …/' "$tmp/children"
stop_vorna

echo "== GET /system/services beside systemctl list-units --all --type=service ($rounds rounds)"
start_vorna timing "$PATH"
list_once
taskset -c "$load_cpus" python3 - "$port" "$cookie" "$rounds" "$vorna_cpus" "$systemctl" <<'PY'
import http.client, statistics, subprocess, sys, time
port, cookie, rounds, cpus, systemctl = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
def vorna():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    t = time.perf_counter()
    c.request("GET", "/@admin/api/system/services", headers={"Cookie": cookie})
    r = c.getresponse(); r.read()
    t = time.perf_counter() - t
    if r.status != 200:
        raise SystemExit(f"vorna answered {r.status}")
    return t
def peer():
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus, systemctl, "list-units", "--all", "--type=service"],
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t
v, p = [], []
for _ in range(rounds):
    v.append(vorna()); p.append(peer())
mv, mp = statistics.median(v), statistics.median(p)
print(f"vorna   median {mv*1000:.1f} ms (min {min(v)*1000:.1f}, max {max(v)*1000:.1f})")
print(f"systemctl median {mp*1000:.1f} ms (min {min(p)*1000:.1f}, max {max(p)*1000:.1f})")
print(f"ratio {mv/mp:.2f} (goal <= 3)")
PY
