#!/usr/bin/env bash
# Application proxy benchmark, in two parts.
#
# 1. Requests per second and latency (p50, p99) of a 100-byte answer through
#    Vorna's /apps/<id>/ beside nginx proxying the same unix socket (upstream
#    keep-alive). The application is a VRA package installed through the admin
#    API whose program is an nginx answering on $VORNA_SOCKET (pinned to its
#    own cores), so both proxies reach the same server on the same socket and
#    the same path. Vorna and the nginx proxy run pinned to the same cores,
#    wrk on other cores, with the admin session cookie on every request to
#    both (Vorna checks it and removes it; nginx passes it on).
#    Goal: Vorna's req/s at least 1/1.5 of nginx's, its p99 at most 1.5×.
# 2. The install time of a package of BENCH_INSTALL_MIB MiB of incompressible
#    content through the admin API (upload, verification, extraction) beside
#    `tar -xzf` of the same file, both pinned to the proxy cores (the upload's
#    curl on the load cores). Goal: at most 1.5× the time of tar.
#
# Rounds alternate between the peers; every figure is the median of the rounds
# with the spread (lowest–highest) beside it.
#
#   bench/vra/proxy.sh [build-folder]          (default build)
#
# Environment: BENCH_PROXY_CPUS (default 2-3), BENCH_LOAD_CPUS (4-5),
# BENCH_APP_CPUS (6-7), BENCH_DURATION (10s), BENCH_ROUNDS (3),
# BENCH_CONNECTIONS ("64 1000"), BENCH_INSTALL_MIB (500), BENCH_INSTALL_ROUNDS
# (3), BENCH_DIR (a folder on the disk to measure; default a new one under
# /tmp), NGINX_BIN. Everything listens on 127.0.0.1 or a unix socket only.
# Not part of the test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
vorna="$build/vorna"
nginx_bin="${NGINX_BIN:-$(command -v nginx || echo /usr/sbin/nginx)}"
proxy_cpus="${BENCH_PROXY_CPUS:-2-3}"
load_cpus="${BENCH_LOAD_CPUS:-4-5}"
app_cpus="${BENCH_APP_CPUS:-6-7}"
duration="${BENCH_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-3}"
connections="${BENCH_CONNECTIONS:-64 1000}"
install_mib="${BENCH_INSTALL_MIB:-500}"
install_rounds="${BENCH_INSTALL_ROUNDS:-3}"
password="Passw0rd1"
app_id="bench-proxy"
big_id="bench-install"

for tool in wrk python3 curl taskset tar cmake; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "bench: nginx is missing (scripts/install-deps installs nginx-light)" >&2; exit 1; }
taskset -c "$proxy_cpus" cmake --build "$build" --target vorna vra-bench-driver >/dev/null
ulimit -n "$(ulimit -Hn)"
cpus_in() { python3 -c "import sys; n=0
for part in sys.argv[1].split(','):
    a,_,b=part.partition('-'); n+=int(b or a)-int(a)+1
print(n)" "$1"; }
proxy_ncpu=$(cpus_in "$proxy_cpus")
load_ncpu=$(cpus_in "$load_cpus")
app_ncpu=$(cpus_in "$app_cpus")

tmp=$(mktemp -d "${BENCH_DIR:-/tmp}/vorna-bench-vra-proxy.XXXXXX")
chmod 755 "$tmp"
vorna_pid=""
cleanup() {
  local status=$?
  [ -f "$tmp/nginx/nginx.pid" ] && kill "$(cat "$tmp/nginx/nginx.pid")" 2>/dev/null || true
  if [ -n "$vorna_pid" ]; then
    # Vorna stops the application (the nginx it started) on its way out.
    kill "$vorna_pid" 2>/dev/null || true
    for _ in $(seq 1 200); do kill -0 "$vorna_pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$vorna_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
now() { date +%s.%N; }
# A root nginx hands its workers to "nobody", who may not enter Vorna's data folder.
nginx_user=""
[ "$(id -u)" = 0 ] && nginx_user="user root;"

# ---- the packages ----
# The application: nginx on $VORNA_SOCKET with a 100-byte answer, its
# configuration written at start into the application's data folder.
mkdir -p "$tmp/app/bin"
cat >"$tmp/app/manifest.json" <<JSON
{"schema": 1, "id": "$app_id", "version": "1.0.0", "name": "Bench Proxy", "runtime": "native",
 "web": {"listen": "socket", "healthPath": "/health"}, "native": {"executable": "bin/app"}}
JSON
cat >"$tmp/app/bin/app" <<APP
#!/bin/sh
set -e
d="\$VORNA_DATA_DIR/nginx"
mkdir -p "\$d"
cat >"\$d/nginx.conf" <<CONF
daemon off;
worker_processes $app_ncpu;
pid \$d/nginx.pid;
error_log \$d/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path \$d/body;
  proxy_temp_path \$d/proxy;
  fastcgi_temp_path \$d/fastcgi;
  uwsgi_temp_path \$d/uwsgi;
  scgi_temp_path \$d/scgi;
  server {
    listen unix:\$VORNA_SOCKET backlog=65535;
    location / { default_type text/plain; return 200 "$(head -c 100 /dev/zero | tr '\0' 'x')"; }
  }
}
CONF
exec taskset -c $app_cpus $nginx_bin -p "\$d/" -c "\$d/nginx.conf" -e "\$d/error.log"
APP
chmod 755 "$tmp/app/bin/app"
"$build/src/vra/vra-bench-driver" build "$tmp/app" "$tmp/app.vra" >/dev/null

# The large package: a trivial program and incompressible content in 64 MiB files.
mkdir -p "$tmp/big/bin" "$tmp/big/data"
cat >"$tmp/big/manifest.json" <<JSON
{"schema": 1, "id": "$big_id", "version": "1.0.0", "name": "Bench Install", "runtime": "native",
 "web": {"listen": "socket"}, "native": {"executable": "bin/app"}}
JSON
printf '#!/bin/sh\n' >"$tmp/big/bin/app"
chmod 755 "$tmp/big/bin/app"
left=$install_mib
i=0
while [ "$left" -gt 0 ]; do
  n=$((left < 64 ? left : 64))
  head -c $((n << 20)) /dev/urandom >"$tmp/big/data/part-$i.bin"
  left=$((left - n))
  i=$((i + 1))
done
"$build/src/vra/vra-bench-driver" build "$tmp/big" "$tmp/big.vra" >/dev/null
rm -rf "$tmp/big"
big_bytes=$(stat -c %s "$tmp/big.vra")

# ---- Vorna, set up, with the application installed and running ----
mkdir -p "$tmp/vorna/data" "$tmp/vorna/run"
chmod 700 "$tmp/vorna/run"
vport=$(free_port)
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$tmp/vorna/run" VORNA_TIPS_URL=off \
  taskset -c "$proxy_cpus" "$vorna" -addr "127.0.0.1:$vport" -data "$tmp/vorna/data" </dev/null \
  >"$tmp/vorna/vorna.log" 2>&1 &
vorna_pid=$!
vurl="http://127.0.0.1:$vport"
for _ in $(seq 1 500); do curl -s -o /dev/null "$vurl/" && break; sleep 0.02; done
curl -fs -D "$tmp/setup.h" -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"password\":\"$password\"}" "$vurl/@admin/api/setup" ||
  { echo "bench: setup failed; Vorna's log:" >&2; cat "$tmp/vorna/vorna.log" >&2; exit 1; }
cookie=$(awk 'tolower($1) == "set-cookie:" && $2 ~ /proxy_admin_session_http=/ {sub(/;.*/, "", $2); print $2}' \
  "$tmp/setup.h" | tr -d '\r' | head -1)
[ -n "$cookie" ] || { echo "bench: no session cookie in the setup answer" >&2; exit 1; }

api_install() {  # package -> prints the answer
  taskset -c "$load_cpus" curl -s -b "$cookie" -F "package=@$1" "$vurl/@admin/api/vra-apps/install?start=$2"
}
api_ok() { python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(0 if d.get("code") == 0 else 1)'; }
answer=$(api_install "$tmp/app.vra" true)
echo "$answer" | api_ok || { echo "bench: install of the application failed: $answer" >&2; exit 1; }
socket="$tmp/vorna/data/vra/apps/$app_id/run/app.sock"
[ -S "$socket" ] || { echo "bench: no application socket at $socket" >&2; exit 1; }

# ---- the nginx proxy on the same socket, on Vorna's cores ----
nport=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
$nginx_user
worker_processes $proxy_ncpu;
worker_rlimit_nofile 65536;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream app {
    server unix:$socket;
    keepalive 1024;
    keepalive_requests 1000000;
  }
  server {
    listen 127.0.0.1:$nport backlog=65535;
    location / {
      proxy_pass http://app;
      proxy_http_version 1.1;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_set_header Connection "";
      proxy_set_header Host \$http_host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    }
  }
}
CONF
taskset -c "$proxy_cpus" "$nginx_bin" -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/logs/error.log"
declare -A url=([vorna]="$vurl/apps/$app_id/small" [nginx]="http://127.0.0.1:$nport/apps/$app_id/small")
for p in vorna nginx; do
  body=$(curl -fs -b "$cookie" "${url[$p]}") ||
    { echo "bench: $p did not answer ${url[$p]}" >&2; cat "$tmp/vorna/vorna.log" "$tmp/nginx/logs/error.log" >&2; exit 1; }
  [ "${#body}" = 100 ] || { echo "bench: $p answered ${#body} bytes, not 100" >&2; exit 1; }
done

echo "Vorna and the nginx proxy on CPUs $proxy_cpus, wrk and curl on $load_cpus, the application on $app_cpus;" \
  "$rounds round(s) of $duration; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for c in $connections; do
    for p in vorna nginx; do
      threads=$load_ncpu
      [ "$c" -lt "$threads" ] && threads=$c
      taskset -c "$load_cpus" wrk -t"$threads" -c"$c" -d"$duration" --timeout 30s --latency \
        -H "Cookie: $cookie" "${url[$p]}" >"$tmp/wrk-$c-$p-$round.txt" 2>&1 ||
        { echo "bench: wrk failed for $p:" >&2; cat "$tmp/wrk-$c-$p-$round.txt" >&2; exit 1; }
    done
  done
done
kill -0 "$vorna_pid" 2>/dev/null || { echo "bench: Vorna exited during the run:" >&2; cat "$tmp/vorna/vorna.log" >&2; exit 1; }

# ---- install beside tar -xzf ----
: >"$tmp/install-times"
for round in $(seq 1 "$install_rounds"); do
  rm -rf "$tmp/untar"
  mkdir "$tmp/untar"
  t0=$(now)
  taskset -c "$proxy_cpus" tar -xzf "$tmp/big.vra" -C "$tmp/untar"
  t1=$(now)
  answer=$(api_install "$tmp/big.vra" false)
  t2=$(now)
  echo "$answer" | api_ok || { echo "bench: install of the large package failed: $answer" >&2; exit 1; }
  curl -fs -o /dev/null -b "$cookie" -H 'Content-Type: application/json' -d '{"removeData":true}' \
    "$vurl/@admin/api/vra-apps/$big_id/uninstall"
  echo "$t0 $t1 $t2" >>"$tmp/install-times"
done
rm -rf "$tmp/untar"

python3 - "$tmp" "$rounds" "$connections" "$big_bytes" <<'PY'
import math, re, statistics, sys
tmp, rounds, conns, big = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(), int(sys.argv[4])
UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}

def parse(name):
    text = open(f"{tmp}/wrk-{name}.txt").read()
    r = {"rps": float(re.search(r"^Requests/sec:\s+([\d.]+)", text, re.M).group(1))}
    for p in ("50", "99"):
        m = re.search(rf"^\s+{p}(?:\.000)?%\s+([\d.]+)(us|ms|s|m)", text, re.M)
        r["p" + p] = float(m.group(1)) * UNIT[m.group(2)] if m else float("nan")
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    r["bad"] = int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: (.*)", text)
    r["errors"] = m.group(1).strip() if m else ""
    return r

def stat(xs):
    return statistics.median(xs), min(xs), max(xs)

def fmt(v, nd):
    return f"{v[0]:.{nd}f} ({v[1]:.{nd}f}–{v[2]:.{nd}f})"

print(f"\nmedian (lowest–highest) of {rounds} round(s)")
for c in conns:
    print(f"\n== 100 B through the proxy, {c} connections ==")
    print(f"{'':7}{'req/s':>28}{'p50 ms':>24}{'p99 ms':>24}")
    med, per = {}, {}
    for p in ("vorna", "nginx"):
        runs = [parse(f"{c}-{p}-{i}") for i in range(1, rounds + 1)]
        per[p] = runs
        rps, p50, p99 = (stat([x[k] for x in runs]) for k in ("rps", "p50", "p99"))
        med[p] = (rps[0], p99[0])
        extra = ""
        if sum(x["bad"] for x in runs):
            extra += f"  non-2xx {sum(x['bad'] for x in runs)}"
        if any(x["errors"] for x in runs):
            extra += "  socket errors: " + "; ".join(x["errors"] for x in runs if x["errors"])
        print(f"{p:7}{fmt(rps, 0):>28}{fmt(p50, 2):>24}{fmt(p99, 2):>24}{extra}")
    print(f"nginx/vorna req/s {med['nginx'][0] / med['vorna'][0]:.2f}   vorna/nginx p99 "
          f"{med['vorna'][1] / med['nginx'][1]:.2f}   (goal: each at most 1.5)")
    # The peers of one round ran back to back under the same load, so the
    # ratio of each round is steadier than the ratio of the medians.
    rr = [n["rps"] / v["rps"] for v, n in zip(per["vorna"], per["nginx"])]
    pr = [v["p99"] / n["p99"] for v, n in zip(per["vorna"], per["nginx"])]
    print(f"per round: nginx/vorna req/s {fmt(stat(rr), 2)}   vorna/nginx p99 {fmt(stat(pr), 2)}")
    # A slow tail is often one round (the first, when every pooled connection is new).
    for p in ("vorna", "nginx"):
        print(f"{p} p99 ms by round: " + " ".join(f"{x['p99']:.1f}" for x in per[p]))

rows = [list(map(float, l.split())) for l in open(f"{tmp}/install-times")]
if not rows:
    sys.exit(0)
tar = [r[1] - r[0] for r in rows]
api = [r[2] - r[1] for r in rows]
ratios = [a / t for a, t in zip(api, tar)]
print(f"\n== install of a {big / (1 << 20):.0f} MiB package, {len(rows)} round(s) ==")
for i, (a, t) in enumerate(zip(api, tar), 1):
    print(f"round {i}: tar -xzf {t:.2f} s, Vorna install {a:.2f} s")
print(f"tar -xzf            {fmt(stat(tar), 2)} s")
print(f"Vorna install (API) {fmt(stat(api), 2)} s")
print(f"ratio Vorna / tar   {fmt(stat(ratios), 2)}   (goal: at most 1.5)")
PY
