#!/usr/bin/env bash
# Reverse-proxy benchmark: one backend (nginx serving a small file and a
# 256 MiB file on loopback), Vorna with that backend as its default, and nginx
# as a reverse proxy to the same backend with upstream keep-alive. wrk drives
# the direct backend, Vorna and the nginx proxy in the same run with the same
# settings (keep-alive, 4 threads, 64 connections, 10 s, --latency) and the
# script prints requests per second, p50/p99 latency and, for the large file,
# throughput, each as a ratio to the nginx proxy and to the direct backend.
# Everything listens on 127.0.0.1 only. Not part of the test suite.
#
#   bench/proxy/run.sh [path/to/vorna]               (default build/vorna)
#
# Environment: NGINX_BIN (default nginx), BENCH_DURATION (default 10s),
# BENCH_THREADS (4), BENCH_CONNECTIONS (64), BENCH_LARGE_MIB (256),
# BENCH_TIMEOUT (wrk --timeout, default 60s), BENCH_ROUNDS (1). With more than
# one round the three targets are driven in turn in every round and each
# figure is the median over the rounds, which evens out a busy machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
nginx_bin="${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}"
duration="${BENCH_DURATION:-10s}"
threads="${BENCH_THREADS:-4}"
conns="${BENCH_CONNECTIONS:-64}"
large_mib="${BENCH_LARGE_MIB:-256}"
timeout="${BENCH_TIMEOUT:-60s}"
rounds="${BENCH_ROUNDS:-1}"
password="Passw0rd1"

for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }
[ -x "$nginx_bin" ] || { echo "bench: nginx is missing (scripts/install-deps installs nginx-light)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/vorna-bench-proxy.XXXXXX)
vorna_pid=""
nginx_prefixes=()
cleanup() {
  local status=$?
  if [ -n "$vorna_pid" ]; then
    kill "$vorna_pid" 2>/dev/null || true
    # Give Vorna its graceful shutdown, then make sure it is gone.
    for _ in $(seq 1 100); do kill -0 "$vorna_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$vorna_pid" 2>/dev/null || true
    wait "$vorna_pid" 2>/dev/null || true
  fi
  local p
  for p in "${nginx_prefixes[@]}"; do
    if [ -f "$p/nginx.pid" ]; then
      local pid
      pid=$(cat "$p/nginx.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    fi
  done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_ok() {  # url what logfile
  for _ in $(seq 1 500); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "bench: $2 did not answer $1 with 200; its log:" >&2
  cat "$3" >&2 || true
  exit 1
}

# start_nginx name port server-block: an nginx with its own prefix and config.
start_nginx() {
  local name=$1 port=$2 body=$3 p="$tmp/$1"
  mkdir -p "$p/logs"
  cat >"$p/nginx.conf" <<CONF
worker_processes auto;
pid $p/nginx.pid;
error_log $p/logs/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $p/body;
  proxy_temp_path $p/proxy;
  fastcgi_temp_path $p/fastcgi;
  uwsgi_temp_path $p/uwsgi;
  scgi_temp_path $p/scgi;
$body
}
CONF
  "$nginx_bin" -p "$p" -c "$p/nginx.conf" -e "$p/logs/error.log"
  nginx_prefixes+=("$p")
}

# ---- the backend: nginx serving the two files ----
# nginx's workers drop to an unprivileged user when started as root: they must
# be able to read the served tree.
chmod 755 "$tmp"
mkdir -p "$tmp/www"
python3 - "$tmp/www/small.html" <<'PY'
import sys
body = "<!doctype html><title>bench</title>\n" + "".join(f"<p>line {i} of a small page</p>\n" for i in range(20))
open(sys.argv[1], "w").write(body)
PY
head -c "$((large_mib * 1024 * 1024))" /dev/urandom >"$tmp/www/large.bin"
chmod 644 "$tmp/www/small.html" "$tmp/www/large.bin"
small_size=$(stat -c %s "$tmp/www/small.html")
large_size=$(stat -c %s "$tmp/www/large.bin")

bport=$(free_port)
start_nginx backend "$bport" "  server {
    listen 127.0.0.1:$bport;
    root $tmp/www;
  }"
burl="http://127.0.0.1:$bport"
wait_ok "$burl/small.html" "the backend nginx" "$tmp/backend/logs/error.log"

# ---- the peer: nginx as a reverse proxy with upstream keep-alive ----
nport=$(free_port)
start_nginx peer "$nport" "  upstream backend {
    server 127.0.0.1:$bport;
    keepalive 128;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }"
nurl="http://127.0.0.1:$nport"
wait_ok "$nurl/small.html" "the nginx proxy" "$tmp/peer/logs/error.log"

# ---- Vorna with the backend as its default, password set ----
vport=$(free_port)
mkdir -p "$tmp/data" "$tmp/run"
chmod 700 "$tmp/run"
export XDG_RUNTIME_DIR="$tmp/run"
unset DISPLAY WAYLAND_DISPLAY
python3 - "$tmp/data/config.json" "127.0.0.1:$bport" <<'PY'
import json, sys
cfg = {"backends": [{"id": "bench", "name": "bench", "type": "tcp", "scheme": "http",
                     "address": sys.argv[2], "base_path": "", "strip_prefix": False,
                     "auth_cookies": None, "is_default": True, "enabled": True}]}
with open(sys.argv[1], "w") as f:
    json.dump(cfg, f)
PY
# Before a password exists the proxy answers its set-up page instead of
# forwarding, so set one first.
"$vorna" -reset-password "$password" -data "$tmp/data" >"$tmp/reset.log" 2>&1 || {
  echo "bench: vorna -reset-password failed:" >&2; cat "$tmp/reset.log" >&2; exit 1; }
"$vorna" -addr "127.0.0.1:$vport" -data "$tmp/data" </dev/null >"$tmp/vorna.log" 2>&1 &
vorna_pid=$!
vurl="http://127.0.0.1:$vport"
wait_ok "$vurl/small.html" "Vorna" "$tmp/vorna.log"

# All three must send the same bytes.
for f in small.html large.bin; do
  want=$(curl -fs "$burl/$f" | sha256sum)
  for u in "$vurl" "$nurl"; do
    got=$(curl -fs "$u/$f" | sha256sum)
    [ "$got" = "$want" ] || { echo "bench: $u/$f differs from the backend's $f" >&2; exit 1; }
  done
done

# run_wrk label url: stores wrk's --latency report in $tmp/wrk-label.txt.
# wrk leaves answers slower than its time-out out of the latency figures; one
# large-file answer shared among 64 connections takes seconds, so the time-out
# is raised to keep those answers in the percentiles.
run_wrk() {
  wrk -t"$threads" -c"$conns" -d"$duration" --timeout "$timeout" --latency "$2" >"$tmp/wrk-$1.txt" 2>&1 || {
    echo "bench: wrk failed for $2:" >&2; cat "$tmp/wrk-$1.txt" >&2; exit 1; }
}

echo "small file: $small_size bytes; large file: $large_size bytes"
echo "wrk -t$threads -c$conns -d$duration --timeout $timeout --latency, keep-alive; $rounds round(s); $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for f in small:small.html large:large.bin; do
    kind=${f%%:*} file=${f#*:}
    run_wrk "$kind-direct-$round" "$burl/$file"
    run_wrk "$kind-vorna-$round" "$vurl/$file"
    run_wrk "$kind-nginx-$round" "$nurl/$file"
  done
done
if ! kill -0 "$vorna_pid" 2>/dev/null; then
  echo "bench: Vorna exited during the run; its output:" >&2; cat "$tmp/vorna.log" >&2; exit 1
fi

python3 - "$tmp" "$rounds" <<'PY'
import math, re, statistics, sys
NAN = float("nan")
tmp, rounds = sys.argv[1], int(sys.argv[2])
UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3, "h": 3600e3}
SIZE = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}

def dur_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    return float(m.group(1)) * UNIT[m.group(2)]

def parse(label):
    text = open(f"{tmp}/wrk-{label}.txt").read()
    r = {}
    # With no answer completed wrk prints zero latencies: those are unknown.
    r["done"] = int(re.search(r"(\d+) requests in", text).group(1))
    r["rps"] = float(re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M).group(1))
    m = re.search(r"^Transfer/sec:\s+([\d.]+)(\w+)", text, re.M)
    r["bps"] = float(m.group(1)) * SIZE[m.group(2)]
    for p in ("50", "99"):
        r["p" + p] = dur_ms(re.search(rf"^\s+{p}(?:\.000)?%\s+(\S+)", text, re.M).group(1)) if r["done"] else NAN
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    r["non2xx"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", text)
    r["errors"] = m.group(1).strip() if m else ""
    return r

def ratio(a, b):
    return a / b if b else NAN

def mark(ok):
    return "ok" if ok else "MISSED"

def median_of(runs):
    r = {}
    for k in ("rps", "bps", "p50", "p99"):
        known = [x[k] for x in runs if not math.isnan(x[k])]
        r[k] = statistics.median(known) if known else NAN
    r["non2xx"] = sum(x["non2xx"] for x in runs)
    r["errors"] = "; ".join(x["errors"] for x in runs if x["errors"])
    return r

res = {}
for kind in ("small", "large"):
    for who in ("direct", "vorna", "nginx"):
        runs = [parse(f"{kind}-{who}-{i}") for i in range(1, rounds + 1)]
        res[kind, who] = median_of(runs)
        if rounds > 1:
            print(f"round by round, {kind} {who:6}: " + "  ".join(
                f"{x['rps']:.0f} req/s p99 {x['p99']:.1f} ms" + (f" {x['bps'] / (1 << 20):.0f} MiB/s" if kind == "large" else "")
                for x in runs))

for kind in ("small", "large"):
    print()
    print(f"== {kind} file ==")
    hdr = f"{'':8}{'req/s':>12}{'p50 ms':>10}{'p99 ms':>10}"
    if kind == "large":
        hdr += f"{'MiB/s':>10}"
    print(hdr)
    for who in ("direct", "nginx", "vorna"):
        r = res[kind, who]
        line = f"{who:8}{r['rps']:12.0f}{r['p50']:10.2f}{r['p99']:10.2f}"
        if kind == "large":
            line += f"{r['bps'] / (1 << 20):10.0f}"
        if r["non2xx"] or r["errors"]:
            line += f"   (non-2xx: {r['non2xx']}; socket errors: {r['errors'] or 'none'})"
        print(line)
    v = res[kind, "vorna"]
    for peer in ("nginx", "direct"):
        p = res[kind, peer]
        line = (f"vorna/{peer:7} req/s {ratio(v['rps'], p['rps']):5.2f}   p50 {ratio(v['p50'], p['p50']):5.2f}"
                f"   p99 {ratio(v['p99'], p['p99']):5.2f}")
        if kind == "large":
            line += f"   throughput {ratio(v['bps'], p['bps']):5.2f}"
        print(line)

print()
print("== targets ==")
s_v, s_n = res["small", "vorna"], res["small", "nginx"]
l_v, l_n = res["large", "vorna"], res["large", "nginx"]
r1 = ratio(s_v["rps"], s_n["rps"])
r2 = ratio(l_v["bps"], l_n["bps"])
print(f"small req/s   vorna/nginx {r1:5.2f}   (target >= 0.80: {mark(r1 >= 0.8)})")
print(f"large MiB/s   vorna/nginx {r2:5.2f}   (target >= 0.80: {mark(r2 >= 0.8)})")
for kind in ("small", "large"):
    r = ratio(res[kind, "vorna"]["p99"], res[kind, "nginx"]["p99"])
    print(f"{kind:5} p99     vorna/nginx {r:5.2f}   (target <= 2.00: {mark(r <= 2.0) if not math.isnan(r) else 'no answer completed'})")
bad = [k for k, r in res.items() if r["non2xx"] or r["errors"]]
if bad:
    print("warning: non-2xx answers or socket errors in: " + ", ".join(f"{k}/{w}" for k, w in bad))
PY
