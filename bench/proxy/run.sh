#!/usr/bin/env bash
# Reverse-proxy benchmark. One backend (nginx serving a 100-byte file, a
# 64 MiB file and an upload sink that reads every body, on loopback) and three reverse proxies in
# front of it, each pinned to the same cores: Vorna (its default backend),
# nginx (upstream keep-alive) and Caddy (when installed). wrk runs on other
# cores and drives each proxy in turn, round after round; every figure is the
# median of the rounds with the spread (lowest–highest) beside it.
#
#   bench/proxy/run.sh [path/to/vorna]               (default build/vorna)
#
# Scenarios: 100 B at 64, 1000 and 4000 connections (req/s, p50, p99); 64 MiB
# down and up (MiB/s). Also: heap allocations, context switches and (where
# perf may count them) system calls per request (100 B, 64 connections), and
# resident memory idle, under 4000 connections and 15 s after they closed. BENCH_ALLOCATORS=1 adds Vorna's
# memory under glibc's default, MALLOC_ARENA_MAX=2, jemalloc and mimalloc.
#
# Environment: BENCH_PROXY_CPUS (default 2-3), BENCH_LOAD_CPUS (4-5),
# BENCH_BACKEND_CPUS (6-7), BENCH_DURATION (10s), BENCH_ROUNDS (3),
# NGINX_BIN, CADDY_BIN. Everything listens on 127.0.0.1 only. Not part of the
# test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
nginx_bin="${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}"
caddy_bin="${CADDY_BIN:-$(command -v caddy || true)}"
proxy_cpus="${BENCH_PROXY_CPUS:-2-3}"
load_cpus="${BENCH_LOAD_CPUS:-4-5}"
backend_cpus="${BENCH_BACKEND_CPUS:-6-7}"
duration="${BENCH_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-3}"
allocators="${BENCH_ALLOCATORS:-0}"
password="Passw0rd1"

for tool in wrk python3 curl taskset cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }
[ -x "$nginx_bin" ] || { echo "bench: nginx is missing (scripts/install-deps installs nginx-light)" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)"
cpus_in() { python3 -c "import sys; n=0
for part in sys.argv[1].split(','):
    a,_,b=part.partition('-'); n+=int(b or a)-int(a)+1
print(n)" "$1"; }
proxy_ncpu=$(cpus_in "$proxy_cpus")
load_ncpu=$(cpus_in "$load_cpus")
backend_ncpu=$(cpus_in "$backend_cpus")

tmp=$(mktemp -d /tmp/vorna-bench-proxy.XXXXXX)
pids=()
nginx_prefixes=()
cleanup() {
  local status=$? p pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for p in "${nginx_prefixes[@]}"; do
    [ -f "$p/nginx.pid" ] && kill "$(cat "$p/nginx.pid")" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_ok() {  # url what logfile
  for _ in $(seq 1 500); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "bench: $2 did not answer $1 with 200; its log:" >&2
  cat "$3" >&2 || true
  exit 1
}

# start_nginx name cpus workers server-blocks [events-directives]
start_nginx() {
  local name=$1 cpus=$2 workers=$3 body=$4 events=${5:-} p="$tmp/$1"
  mkdir -p "$p/logs"
  cat >"$p/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 65536;
pid $p/nginx.pid;
error_log $p/logs/error.log warn;
events { worker_connections 16384; $events }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_max_body_size 0;
  client_body_temp_path $p/body;
  proxy_temp_path $p/proxy;
  fastcgi_temp_path $p/fastcgi;
  uwsgi_temp_path $p/uwsgi;
  scgi_temp_path $p/scgi;
$body
}
CONF
  taskset -c "$cpus" "$nginx_bin" -p "$p" -c "$p/nginx.conf" -e "$p/logs/error.log"
  nginx_prefixes+=("$p")
}

# A heap-allocation counter for LD_PRELOAD: SIGPWR (which neither Vorna nor
# nginx uses) writes the count so far.
cat >"$tmp/count.c" <<'C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static atomic_long n;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static int resolving, out = -1;
static char boot[1 << 16];
static size_t bootUsed;
static void* bootAlloc(size_t s) { void* p = boot + bootUsed; bootUsed += (s + 15) & ~(size_t)15; return p; }
static int fromBoot(void* p) { return (char*)p >= boot && (char*)p < boot + sizeof boot; }
static void resolve(void) {
  if (real_free || resolving) return;
  resolving = 1;  /* dlsym allocates: those come from the boot buffer */
  real_malloc = dlsym(RTLD_NEXT, "malloc");
  real_calloc = dlsym(RTLD_NEXT, "calloc");
  real_realloc = dlsym(RTLD_NEXT, "realloc");
  real_free = dlsym(RTLD_NEXT, "free");
  resolving = 0;
}
static void report(int sig) {
  (void)sig;
  char buf[64];
  int k = snprintf(buf, sizeof buf, "%ld\n", atomic_load(&n));
  if (out >= 0) { lseek(out, 0, SEEK_SET); (void)!write(out, buf, k); }
}
__attribute__((constructor)) static void init(void) {
  const char* f = getenv("BENCH_COUNT_FILE");
  if (f) out = open(f, O_WRONLY | O_CREAT, 0600);
  signal(SIGPWR, report);
}
void* malloc(size_t s) { atomic_fetch_add(&n, 1); resolve(); return real_malloc ? real_malloc(s) : bootAlloc(s); }
void* calloc(size_t a, size_t b) {
  atomic_fetch_add(&n, 1);
  resolve();
  if (!real_calloc) { void* p = bootAlloc(a * b); memset(p, 0, a * b); return p; }
  return real_calloc(a, b);
}
void* realloc(void* p, size_t s) {
  atomic_fetch_add(&n, 1);
  resolve();
  if (fromBoot(p)) { void* q = real_malloc(s); memcpy(q, p, s); return q; }
  return real_realloc(p, s);
}
void free(void* p) {
  if (!p || fromBoot(p)) return;
  resolve();
  real_free(p);
}
C
cc -O2 -shared -fPIC -o "$tmp/count.so" "$tmp/count.c" -ldl

# ---- the backend ----
chmod 755 "$tmp"
mkdir -p "$tmp/www"
head -c 100 /dev/zero | tr '\0' 'x' >"$tmp/www/small.txt"
head -c $((64 << 20)) /dev/urandom >"$tmp/www/large.bin"
chmod 644 "$tmp/www/small.txt" "$tmp/www/large.bin"
bport=$(free_port)
# The backend takes every waiting connection at each wake-up: otherwise, busy
# serving, it accepts a burst of new upstream connections over half a second
# or more, and a proxy that dials during a round (Vorna keeps only as many
# upstream connections as the last seconds needed; the nginx proxy keeps up to
# 1024) would be measured waiting for the backend's accepts.
start_nginx backend "$backend_cpus" "$backend_ncpu" "  server {
    listen 127.0.0.1:$bport backlog=65535;
    root $tmp/www;
    # The upload sink reads every body (in memory) before it answers; only then
    # does an upload figure measure the proxy carrying the whole body.
    location /upload {
      client_max_body_size 0; client_body_buffer_size 80m;
      proxy_pass_request_body off; proxy_set_header Content-Length \"\";
      proxy_pass http://127.0.0.1:$bport/upload-done;
    }
    location = /upload-done { return 200 \"ok\"; }
  }" "multi_accept on;"
burl="http://127.0.0.1:$bport"
wait_ok "$burl/small.txt" "the backend nginx" "$tmp/backend/logs/error.log"

# ---- the proxies, all on the same cores ----
# start_peer_nginx name port [workers]
start_peer_nginx() {
  start_nginx "$1" "$proxy_cpus" "${3:-$proxy_ncpu}" "  upstream backend {
    server 127.0.0.1:$bport;
    keepalive 1024;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$2 backlog=65535;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }"
}
nport=$(free_port)
start_peer_nginx nginx "$nport"
declare -A url=([nginx]="http://127.0.0.1:$nport")
wait_ok "${url[nginx]}/small.txt" "the nginx proxy" "$tmp/nginx/logs/error.log"
proxies=(vorna nginx)
caddy_pid=""

if [ -n "$caddy_bin" ] && [ -x "$caddy_bin" ]; then
  cport=$(free_port)
  mkdir -p "$tmp/caddy"
  cat >"$tmp/caddy/Caddyfile" <<CONF
{
  admin off
  auto_https off
  log {
    output discard
  }
}
http://127.0.0.1:$cport {
  reverse_proxy 127.0.0.1:$bport {
    flush_interval -1
  }
}
CONF
  HOME="$tmp/caddy" XDG_DATA_HOME="$tmp/caddy" XDG_CONFIG_HOME="$tmp/caddy" \
    taskset -c "$proxy_cpus" "$caddy_bin" run --config "$tmp/caddy/Caddyfile" --adapter caddyfile \
    >"$tmp/caddy/log" 2>&1 &
  pids+=($!)
  caddy_pid=$!
  url[caddy]="http://127.0.0.1:$cport"
  wait_ok "${url[caddy]}/small.txt" "Caddy" "$tmp/caddy/log"
  proxies+=(caddy)
else
  echo "Caddy: not installed (Debian package caddy), left out"
fi

# start_vorna name [env...]: a Vorna with the backend as default, password set.
start_vorna() {
  local name=$1
  shift
  local d="$tmp/$name" port
  port=$(free_port)
  mkdir -p "$d/data" "$d/run"
  chmod 700 "$d/run"
  python3 - "$d/data/config.json" "127.0.0.1:$bport" <<'PY'
import json, sys
cfg = {"backends": [{"id": "bench", "name": "bench", "type": "tcp", "scheme": "http",
                     "address": sys.argv[2], "base_path": "", "strip_prefix": False,
                     "auth_cookies": None, "is_default": True, "enabled": True}]}
json.dump(cfg, open(sys.argv[1], "w"))
PY
  XDG_RUNTIME_DIR="$d/run" "$vorna" -reset-password "$password" -data "$d/data" >"$d/reset.log" 2>&1
  env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$d/run" "$@" \
    taskset -c "$proxy_cpus" "$vorna" -addr "127.0.0.1:$port" -data "$d/data" </dev/null >"$d/vorna.log" 2>&1 &
  pids+=($!)
  echo "$! $port"
}
read -r vorna_pid vport < <(start_vorna vorna)
pids+=("$vorna_pid")
url[vorna]="http://127.0.0.1:$vport"
wait_ok "${url[vorna]}/small.txt" "Vorna" "$tmp/vorna/vorna.log"

for p in "${proxies[@]}"; do
  for f in small.txt large.bin; do
    [ "$(curl -fs "${url[$p]}/$f" | sha256sum)" = "$(curl -fs "$burl/$f" | sha256sum)" ] ||
      { echo "bench: $p/$f differs from the backend's" >&2; exit 1; }
  done
done

# The processes of a proxy (nginx: its workers).
procs_of() {
  case $1 in
    vorna) echo "$vorna_pid" ;;
    nginx) pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | tr '\n' ' ' ;;
    caddy) echo "$caddy_pid" ;;
  esac
}
ctx_switches() {  # sum over every thread of the given processes
  local total=0 pid t
  for pid in "$@"; do
    for t in /proc/"$pid"/task/*/status; do
      total=$((total + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$t" 2>/dev/null || echo 0)))
    done
  done
  echo "$total"
}
rss_kib() {
  local total=0 pid
  for pid in "$@"; do total=$((total + $(awk '/VmRSS/ {print $2}' /proc/"$pid"/status))); done
  echo "$total"
}

upload_lua="$tmp/upload.lua"
cat >"$upload_lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("u", 64 * 1024 * 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# run_wrk label proxy conns path [extra wrk args]: wrk report plus the proxy's
# context switches during the run.
run_wrk() {
  local label=$1 p=$2 c=$3 path=$4
  shift 4
  local threads=$load_ncpu before after
  [ "$c" -lt "$threads" ] && threads=$c
  before=$(ctx_switches $(procs_of "$p"))
  taskset -c "$load_cpus" wrk -t"$threads" -c"$c" -d"$duration" --timeout 30s --latency "$@" "${url[$p]}$path" \
    >"$tmp/wrk-$label.txt" 2>&1 || { echo "bench: wrk failed for $label:" >&2; cat "$tmp/wrk-$label.txt" >&2; exit 1; }
  after=$(ctx_switches $(procs_of "$p"))
  echo "ctxsw $((after - before))" >>"$tmp/wrk-$label.txt"
}

echo "proxies on CPUs $proxy_cpus, wrk on $load_cpus, backend on $backend_cpus; $rounds round(s) of $duration;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for p in "${proxies[@]}"; do echo "rss-idle $p $(rss_kib $(procs_of "$p"))" >>"$tmp/mem.txt"; done
for round in $(seq 1 "$rounds"); do
  for p in "${proxies[@]}"; do
    run_wrk "small64-$p-$round" "$p" 64 /small.txt
    run_wrk "small1000-$p-$round" "$p" 1000 /small.txt
    # The 4000-connection run also samples the proxy's memory while it lasts.
    ( sleep 5; echo "rss-load $p $(rss_kib $(procs_of "$p"))" >>"$tmp/mem.txt" ) &
    sampler=$!
    run_wrk "small4000-$p-$round" "$p" 4000 /small.txt
    wait "$sampler"
    run_wrk "down-$p-$round" "$p" 4 /large.bin
    run_wrk "up-$p-$round" "$p" 4 /upload -s "$upload_lua"
  done
done
sleep 15
for p in "${proxies[@]}"; do echo "rss-after $p $(rss_kib $(procs_of "$p"))" >>"$tmp/mem.txt"; done
kill -0 "$vorna_pid" 2>/dev/null || { echo "bench: Vorna exited during the run:" >&2; cat "$tmp/vorna/vorna.log" >&2; exit 1; }

# Heap allocations per request: a Vorna and an nginx proxy with the counter.
count_allocs() {  # name pid-list-command url
  local name=$1 pids=$2 u=$3 before after done
  curl -fs -o /dev/null "$u/small.txt"
  kill -PWR $pids; sleep 0.2; before=$(cat "$tmp/count-$name" 2>/dev/null | awk '{s+=$1} END {print s+0}')
  taskset -c "$load_cpus" wrk -t"$load_ncpu" -c64 -d5s "$u/small.txt" >"$tmp/wrk-count-$name.txt" 2>&1
  kill -PWR $pids; sleep 0.2; after=$(cat "$tmp/count-$name" 2>/dev/null | awk '{s+=$1} END {print s+0}')
  done=$(awk '/requests in/ {print $1}' "$tmp/wrk-count-$name.txt")
  echo "allocs $name $(( (after - before) )) $done" >>"$tmp/mem.txt"
}
# System calls per request (100 B, 64 connections), where perf may count the
# system-call tracepoint.
count_syscalls() {  # name pids url
  local name=$1 pids=$2 u=$3 n done
  perf stat -x, -e raw_syscalls:sys_enter -p "${pids// /,}" -o "$tmp/perf-$name.txt" -- \
    taskset -c "$load_cpus" wrk -t"$load_ncpu" -c64 -d5s "$u/small.txt" >"$tmp/wrk-sys-$name.txt" 2>&1 || return 0
  n=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$tmp/perf-$name.txt")
  done=$(awk '/requests in/ {print $1}' "$tmp/wrk-sys-$name.txt")
  [ -n "$n" ] && [ -n "$done" ] && echo "syscalls $name $n $done" >>"$tmp/mem.txt"
  return 0
}
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
  for p in "${proxies[@]}"; do count_syscalls "$p" "$(procs_of "$p" | xargs)" "${url[$p]}"; done
fi

read -r cv_pid cv_port < <(start_vorna vorna-count BENCH_COUNT_FILE="$tmp/count-vorna" LD_PRELOAD="$tmp/count.so")
pids+=("$cv_pid")
wait_ok "http://127.0.0.1:$cv_port/small.txt" "Vorna (counted)" "$tmp/vorna-count/vorna.log"
count_allocs vorna "$cv_pid" "http://127.0.0.1:$cv_port"
kill "$cv_pid"
cn_port=$(free_port)
# One worker, so that one process holds the whole count.
BENCH_COUNT_FILE="$tmp/count-nginx" LD_PRELOAD="$tmp/count.so" start_peer_nginx nginx-count "$cn_port" 1
wait_ok "http://127.0.0.1:$cn_port/small.txt" "nginx (counted)" "$tmp/nginx-count/logs/error.log"
count_allocs nginx "$(pgrep -P "$(cat "$tmp/nginx-count/nginx.pid")" | tr '\n' ' ')" "http://127.0.0.1:$cn_port"

# Vorna's memory under each allocator, through 4000 connections.
if [ "$allocators" = 1 ]; then
  for variant in default arena2 jemalloc mimalloc; do
    case $variant in
      default) envs=() ;;
      arena2) envs=(MALLOC_ARENA_MAX=2) ;;
      jemalloc) envs=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2) ;;
      mimalloc) envs=(LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2) ;;
    esac
    read -r ap aport < <(start_vorna "alloc-$variant" "${envs[@]}")
    pids+=("$ap")
    url[$variant]="http://127.0.0.1:$aport"
    wait_ok "${url[$variant]}/small.txt" "Vorna ($variant)" "$tmp/alloc-$variant/vorna.log"
    idle=$(rss_kib "$ap")
    ( sleep 5; echo "alloc-load $variant $(rss_kib "$ap")" >>"$tmp/mem.txt" ) &
    sampler=$!
    taskset -c "$load_cpus" wrk -t"$load_ncpu" -c4000 -d"$duration" --timeout 30s "${url[$variant]}/small.txt" \
      >"$tmp/wrk-alloc-$variant.txt" 2>&1
    wait "$sampler"
    taskset -c "$load_cpus" wrk -t"$load_ncpu" -c4 -d5s "${url[$variant]}/large.bin" >/dev/null 2>&1
    sleep 15
    echo "alloc-idle $variant $idle" >>"$tmp/mem.txt"
    echo "alloc-after $variant $(rss_kib "$ap")" >>"$tmp/mem.txt"
    kill "$ap"
  done
fi

python3 - "$tmp" "$rounds" "${proxies[@]}" <<'PY'
import math, re, statistics, sys
tmp, rounds, proxies = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
NAN = float("nan")
UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}
SIZE = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}

def dur_ms(t):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", t)
    return float(m.group(1)) * UNIT[m.group(2)]

def parse(label):
    text = open(f"{tmp}/wrk-{label}.txt").read()
    r = {"done": int(re.search(r"(\d+) requests in", text).group(1)),
         "rps": float(re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M).group(1))}
    m = re.search(r"^Transfer/sec:\s+([\d.]+)(\w+)", text, re.M)
    r["mibs"] = float(m.group(1)) * SIZE[m.group(2)] / (1 << 20)
    if label.startswith("up-"):
        # wrk counts what it read (the sink's short answers): the upload is the bodies sent.
        r["mibs"] = r["rps"] * 64
    for p in ("50", "99"):
        m = re.search(rf"^\s+{p}(?:\.000)?%\s+(\S+)", text, re.M)
        r["p" + p] = dur_ms(m.group(1)) if m and r["done"] else NAN
    m = re.search(r"Socket errors: (.*)", text)
    r["errors"] = m.group(1).strip() if m else ""
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    r["non2xx"] = int(m.group(1)) if m else 0
    r["ctxsw"] = int(re.search(r"^ctxsw (-?\d+)", text, re.M).group(1))
    return r

def stat(runs, key):
    xs = [x[key] for x in runs if not math.isnan(x[key])]
    if not xs:
        return NAN, NAN, NAN
    return statistics.median(xs), min(xs), max(xs)

def fmt(v, nd=0):
    med, lo, hi = v
    if math.isnan(med):
        return "n/a"
    return f"{med:.{nd}f} ({lo:.{nd}f}–{hi:.{nd}f})"

res = {}
for scen in ("small64", "small1000", "small4000", "down", "up"):
    for p in proxies:
        res[scen, p] = [parse(f"{scen}-{p}-{i}") for i in range(1, rounds + 1)]

names = {"small64": "100 B, 64 connections", "small1000": "100 B, 1000 connections",
         "small4000": "100 B, 4000 connections"}
print(f"\nmedian (lowest–highest) of {rounds} round(s)")
for scen in ("small64", "small1000", "small4000"):
    print(f"\n== {names[scen]} ==")
    print(f"{'':7}{'req/s':>26}{'p50 ms':>24}{'p99 ms':>26}{'ctx sw/req':>12}")
    for p in proxies:
        runs = res[scen, p]
        cs = statistics.median(x["ctxsw"] / max(1, x["done"]) for x in runs)
        errs = sum(x["non2xx"] for x in runs)
        extra = f"  non-2xx {errs}" if errs else ""
        extra += "  socket errors: " + "; ".join(x["errors"] for x in runs if x["errors"]) if any(x["errors"] for x in runs) else ""
        print(f"{p:7}{fmt(stat(runs, 'rps')):>26}{fmt(stat(runs, 'p50'), 2):>24}{fmt(stat(runs, 'p99'), 1):>26}{cs:12.3f}{extra}")
    if "nginx" in proxies:
        v, n = stat(res[scen, "vorna"], "rps")[0], stat(res[scen, "nginx"], "rps")[0]
        vp, np_ = stat(res[scen, "vorna"], "p99")[0], stat(res[scen, "nginx"], "p99")[0]
        print(f"vorna/nginx  req/s {v / n:.2f}   p99 {vp / np_:.2f}")
        # The peers of one round ran back to back under the same load; a slow
        # tail is often one round only.
        pr = [a["p99"] / b["p99"] for a, b in zip(res[scen, "vorna"], res[scen, "nginx"])
              if not (math.isnan(a["p99"]) or math.isnan(b["p99"]))]
        if pr:
            print(f"per round: vorna/nginx p99 {fmt((statistics.median(pr), min(pr), max(pr)), 2)}")
    for p in proxies:
        print(f"{p} p99 ms by round: " + " ".join(f"{x['p99']:.1f}" for x in res[scen, p]))
for scen, title in (("down", "64 MiB download, 4 connections"), ("up", "64 MiB upload, 4 connections")):
    print(f"\n== {title} ==")
    for p in proxies:
        print(f"{p:7}{fmt(stat(res[scen, p], 'mibs')):>26} MiB/s")

mem = {}
for line in open(f"{tmp}/mem.txt"):
    parts = line.split()
    mem.setdefault((parts[0], parts[1]), []).append([int(x) for x in parts[2:]])
print("\n== resident memory (MiB): idle / under 4000 connections (highest) / 15 s after ==")
for p in proxies:
    idle = mem[("rss-idle", p)][0][0] / 1024
    load = max(x[0] for x in mem[("rss-load", p)]) / 1024
    after = mem[("rss-after", p)][0][0] / 1024
    print(f"{p:7}{idle:8.1f}{load:10.1f}{after:10.1f}   after/idle {after / idle:.2f}")
print("\n== heap allocations per request (100 B, 64 connections) ==")
for name in ("vorna", "nginx"):
    if ("allocs", name) in mem:
        n, done = mem[("allocs", name)][0]
        print(f"{name:7}{n / max(1, done):8.1f}")
if any(k[0] == "syscalls" for k in mem):
    print("\n== system calls per request (100 B, 64 connections) ==")
    for p in proxies:
        if ("syscalls", p) in mem:
            n, done = mem[("syscalls", p)][0]
            print(f"{p:7}{n / max(1, done):8.2f}")
if ("alloc-idle", "default") in mem:
    print("\n== Vorna's memory by allocator (MiB): idle / under 4000 connections / 15 s after ==")
    for v in ("default", "arena2", "jemalloc", "mimalloc"):
        i = mem[("alloc-idle", v)][0][0] / 1024
        l = mem[("alloc-load", v)][0][0] / 1024
        a = mem[("alloc-after", v)][0][0] / 1024
        print(f"{v:9}{i:8.1f}{l:10.1f}{a:10.1f}   after/idle {a / i:.2f}")
PY
