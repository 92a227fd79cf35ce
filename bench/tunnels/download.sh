#!/usr/bin/env bash
# Tool download benchmark: a 200 MiB cloudflared asset from the loopback release
# fake through Vorna's whole pipeline (release document, probe, streamed download
# with SHA-256, header check, install), timed from the request until the
# installed file appears, beside `curl -o` + `sha256sum` of the same address on
# the same cores. Medians of BENCH_ROUNDS rounds with their spread, and the
# ratio of throughputs (goal: Vorna at least 0.7 of the peer).
#
#   bench/tunnels/download.sh [path/to/vorna]        (default build/vorna)
#
# Environment: BENCH_VORNA_CPUS (default 2-3: Vorna and the peer), BENCH_LOAD_CPUS
# (default 4-5: the release fake), BENCH_ROUNDS (5), BENCH_MIB (200).
# Loopback only; temporary folders; kills exactly the processes it started.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
tool="$root/build/tests/fakes/release-server/vorna_fake_tunnel_tool"
for t in python3 taskset curl sha256sum; do
  command -v "$t" >/dev/null || { echo "bench: $t is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built" >&2; exit 1; }
[ -x "$tool" ] || { echo "bench: $tool not built (cmake --build build)" >&2; exit 1; }

VORNA_FAKE_TOOL="$tool" exec python3 - "$vorna" "${BENCH_VORNA_CPUS:-2-3}" "${BENCH_LOAD_CPUS:-4-5}" \
  "${BENCH_ROUNDS:-5}" "${BENCH_MIB:-200}" "$root/tests/fakes/release-server" <<'PY'
import json, os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time, urllib.request

vorna, cpus, load, rounds, mib, fakes = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
sys.path.insert(0, fakes)
import release_server as rs

def cpu_set(text):
    out = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out

os.sched_setaffinity(0, cpu_set(load))  # the fake's threads serve from these cores
origin = rs.ReleaseServer().start()
asset = rs.cloudflared_asset_name()
data = rs.tool_bytes("2026.11.0")
data = data + b"\0" * (mib * 1048576 - len(data))
origin.add_release("cloudflare/cloudflared", "2026.11.0", {asset: data}, digests=True)
url = origin.asset_url("cloudflare/cloudflared", "2026.11.0", asset)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def request(port, method, path, body=None, cookie=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/@admin/api{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    req.add_header("Origin", f"http://127.0.0.1:{port}")
    if cookie:
        req.add_header("Cookie", cookie)
    with urllib.request.urlopen(req, timeout=600) as r:
        return r.headers.get_all("Set-Cookie") or [], r.read()

def vorna_round():
    tmp = tempfile.mkdtemp(prefix="vorna-bench-dl-")
    port = free_port()
    env = dict(os.environ, VORNA_RELEASE_API=origin.base + "/api", VORNA_RELEASE_DOWNLOAD=origin.base,
               VORNA_TIPS_URL="off", DISPLAY="", WAYLAND_DISPLAY="", XDG_RUNTIME_DIR=tmp, HOME=tmp)
    proc = subprocess.Popen(["taskset", "-c", cpus, vorna, "-addr", f"127.0.0.1:{port}", "-data", tmp + "/data"],
                            env=env, stdout=open(tmp + "/vorna.log", "wb"), stderr=subprocess.STDOUT)
    try:
        for _ in range(400):
            try:
                cookies, _ = request(port, "POST", "/setup", {"password": "Passw0rd"})
                break
            except OSError:
                time.sleep(0.05)
        cookie = "; ".join(c.split(";")[0] for c in cookies)
        target = os.path.join(tmp, "data", "cloudflared", "cloudflared")
        body = {"cloudflare_mode": "quick", "cloudflare_url": "http://127.0.0.1:9", "download_mode": "always",
                "version": "2026.11.0"}
        request(port, "PUT", "/tunnels/cloudflared/config", body, cookie)
        t0 = time.monotonic()
        failed = []
        def start():
            try:
                request(port, "POST", "/tunnels/cloudflared/start", None, cookie)
            except OSError as e:
                failed.append(e)
        t = threading.Thread(target=start)
        t.start()
        while not os.path.exists(target):
            if failed:
                _, status = request(port, "GET", "/tunnels/cloudflared", None, cookie)
                error = json.loads(status)["data"]["tunnel"].get("last_error", "")
                sys.exit(f"bench: the download failed ({failed[0]}): {error}")
            time.sleep(0.002)
        took = time.monotonic() - t0
        t.join()
        request(port, "POST", "/tunnels/cloudflared/stop", None, cookie)
        return took
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        shutil.rmtree(tmp, ignore_errors=True)

def curl_round():
    tmp = tempfile.mkdtemp(prefix="vorna-bench-curl-")
    try:
        t0 = time.monotonic()
        subprocess.run(["taskset", "-c", cpus, "sh", "-c", 'curl -s -o "$1/f" "$2" && sha256sum "$1/f" >/dev/null',
                        "sh", tmp, url], check=True)
        return time.monotonic() - t0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

def summary(name, times):
    rates = sorted(mib / t for t in times)
    print(f"{name:>12}: {statistics.median(rates):8.1f} MiB/s (spread {rates[0]:.1f}-{rates[-1]:.1f})")
    return statistics.median(rates)

v, c = [], []
for _ in range(rounds):
    c.append(curl_round())
    v.append(vorna_round())
origin.close()
peer = summary("curl+sha256", c)
ours = summary("vorna", v)
print(f"ratio vorna/peer: {ours / peer:.2f} (goal >= 0.7; vorna's time includes the release request and the probe)")
PY
