#!/usr/bin/env bash
# Static file benchmark: one file of the embedded front-end served by Vorna and
# the same file served by nginx, both on loopback, driven by wrk with the same
# settings (keep-alive, 4 threads, 64 connections, 10 s each). Prints requests
# per second, the ratio, Vorna's idle RSS after start and the time from exec to
# its first answered request. Not part of the test suite.
#
#   bench/static/run.sh [relative/file/in/static]     (default css/app.css)
#
# Environment: VORNA_BIN (default build/vorna), NGINX_BIN (default nginx),
# BENCH_DURATION (default 10s), BENCH_THREADS (4), BENCH_CONNECTIONS (64).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

file="${1:-css/app.css}"
vorna="${VORNA_BIN:-$root/build/vorna}"
nginx_bin="${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}"
duration="${BENCH_DURATION:-10s}"
threads="${BENCH_THREADS:-4}"
conns="${BENCH_CONNECTIONS:-64}"

for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }
[ -x "$nginx_bin" ] || { echo "bench: nginx is missing (scripts/install-deps installs nginx-light)" >&2; exit 1; }
[ -f "static/$file" ] || { echo "bench: static/$file does not exist" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vorna-bench-static.XXXXXX)
vorna_pid=""
nginx_started=""
cleanup() {
  if [ -n "$vorna_pid" ]; then kill "$vorna_pid" 2>/dev/null || true; wait "$vorna_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_started" ] && [ -f "$tmp/nginx.pid" ]; then kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# ---- Vorna: start, time to first answer, idle RSS ----
vport=$(free_port)
vurl="http://127.0.0.1:$vport/@admin/$file"
mkdir -p "$tmp/data"
# The helper execs Vorna itself and polls with 1 ms steps, so the measured time
# runs from exec to the first complete 200 answer.
read -r vorna_pid startup_ms < <(python3 - "$vorna" "$vport" "$tmp/data" "/@admin/$file" "$tmp/vorna.log" <<'PY'
import http.client, os, subprocess, sys, time
binary, port, data, path, logf = sys.argv[1:6]
log = open(logf, "wb")
t0 = time.monotonic()
p = subprocess.Popen([binary, "-addr", "127.0.0.1:" + port, "-data", data],
                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
ms = -1
while time.monotonic() - t0 < 30:
    if p.poll() is not None:
        break
    try:
        c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=1)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        c.close()
        if r.status == 200:
            ms = (time.monotonic() - t0) * 1000
            break
    except OSError:
        pass
    time.sleep(0.001)
print(p.pid, "%.1f" % ms)
sys.stdout.flush()
os._exit(0)
PY
)
if [ "$startup_ms" = "-1.0" ]; then
  echo "bench: Vorna did not answer $vurl with 200; its output:" >&2
  cat "$tmp/vorna.log" >&2
  exit 1
fi
sleep 1
rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$vorna_pid/status")

# ---- nginx with its own prefix and configuration ----
nport=$(free_port)
nurl="http://127.0.0.1:$nport/$file"
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $root/static;
  }
}
CONF
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/logs/error.log"
nginx_started=1
for _ in $(seq 1 200); do
  curl -fs -o /dev/null "$nurl" && break
  sleep 0.01
done
curl -fs -o /dev/null "$nurl" || { echo "bench: nginx did not answer $nurl" >&2; cat "$tmp/nginx/logs/error.log" >&2; exit 1; }

# Both must send the same bytes.
if ! cmp -s <(curl -fs "$vurl") <(curl -fs "$nurl"); then
  echo "bench: Vorna and nginx answer different bodies for $file" >&2
  exit 1
fi

rps() {
  wrk -t"$threads" -c"$conns" -d"$duration" "$1" | awk '/^Requests\/sec:/ {print $2}'
}
echo "file: static/$file ($(stat -c %s "static/$file") bytes); wrk -t$threads -c$conns -d$duration, keep-alive"
v_rps=$(rps "$vurl")
n_rps=$(rps "$nurl")

python3 - "$v_rps" "$n_rps" "$rss_kib" "$startup_ms" <<'PY'
import sys
v, n, rss, start = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
ratio = v / n if n else 0.0
def mark(ok): return "ok" if ok else "MISSED"
print(f"vorna  requests/s: {v:12.0f}")
print(f"nginx  requests/s: {n:12.0f}")
print(f"ratio vorna/nginx: {ratio:12.2f}   (target >= 0.50: {mark(ratio >= 0.5)})")
print(f"vorna idle RSS:    {rss/1024:9.1f} MiB   (target < 20 MiB: {mark(rss < 20*1024)})")
print(f"exec to first 200: {start:9.1f} ms    (target < 100 ms: {mark(start < 100)})")
PY
