#!/usr/bin/env python3
"""Public share under load, on loopback only: 200 concurrent clients each
download byte ranges of a 256 MiB file and list a folder of 10,000 entries
through one share link, asking for gzip as a browser does. nginx serving the
same folder (autoindex, ranges, gzip level 1) is the peer when it is
installed. The server is pinned to its own cores, the
clients to others; every figure is the median of the rounds with the spread
(lowest-highest) beside it. Vorna's resident memory and thread count are
sampled from /proc during each round and reported (peak and after).

    bench/share/load.py [path/to/vorna]        (default build/vorna)

Environment: BENCH_SERVER_CPUS (default 0-1), BENCH_LOAD_CPUS (2-3),
BENCH_CLIENTS (200), BENCH_RANGES (8 per client), BENCH_RANGE_MIB (1),
BENCH_ROUNDS (3), NGINX_BIN. Bounded: every loop has a fixed count and every
request a 120 s time-out. Never asserts a speed.
"""

import gzip
import http.client
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Instance, free_port  # noqa: E402

FILE_SIZE = 256 << 20
ENTRIES = 10000


def cpus(spec):
    out = set()
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def proc_status(pid):
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) // 1024
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def make_tree(base):
    share = os.path.join(base, "share")
    many = os.path.join(share, "many")
    os.makedirs(many)
    with open(os.path.join(share, "big.bin"), "wb") as f:
        f.truncate(FILE_SIZE)  # sparse: no disk, reads are real
    for i in range(ENTRIES):
        open(os.path.join(many, f"file-{i:05d}.txt"), "w").close()
    return share


def client(port, host_header, file_path, list_path, ranges, range_bytes, results, rng):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    try:
        for _ in range(ranges):
            off = rng.randrange(0, FILE_SIZE - range_bytes)
            t = time.perf_counter()
            conn.request("GET", file_path, headers={"Host": host_header, "Range": f"bytes={off}-{off + range_bytes - 1}"})
            r = conn.getresponse()
            n = len(r.read())
            results["range"].append(time.perf_counter() - t)
            results["bytes"].append(n)
            if r.status != 206:
                results["errors"].append(r.status)
        t = time.perf_counter()
        # As a browser asks: compressed when the server offers it.
        conn.request("GET", list_path, headers={"Host": host_header, "Accept-Encoding": "gzip"})
        r = conn.getresponse()
        body = r.read()
        if r.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        results["list"].append(time.perf_counter() - t)
        if r.status != 200 or b"file-09999.txt" not in body:
            results["errors"].append(r.status)
    except Exception as e:  # counted, never fatal
        results["errors"].append(repr(e))
    finally:
        conn.close()


def run_round(port, file_path, list_path, n_clients, ranges, range_bytes, watch_pid):
    results = {"range": [], "list": [], "bytes": [], "errors": []}
    peak = [0, 0]
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            rss, th = proc_status(watch_pid) if watch_pid else (0, 0)
            peak[0], peak[1] = max(peak[0], rss), max(peak[1], th)
            stop.wait(0.05)

    s = threading.Thread(target=sampler)
    s.start()
    threads = [threading.Thread(target=client, args=(port, f"127.0.0.1:{port}", file_path, list_path, ranges,
                                                      range_bytes, results, random.Random(i)))
               for i in range(n_clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    wall = time.perf_counter() - t0
    stop.set()
    s.join()
    q = lambda xs, p: sorted(xs)[min(len(xs) - 1, int(len(xs) * p))] * 1000 if xs else float("nan")
    return {
        "mib_s": sum(results["bytes"]) / wall / (1 << 20),
        "range_p50": q(results["range"], 0.5), "range_p99": q(results["range"], 0.99),
        "list_p50": q(results["list"], 0.5), "list_p99": q(results["list"], 0.99),
        "errors": len(results["errors"]), "peak_rss": peak[0], "peak_threads": peak[1],
    }


def summary(rounds, key, fmt="{:.1f}"):
    vals = [r[key] for r in rounds]
    return f"{fmt.format(statistics.median(vals))} ({fmt.format(min(vals))}-{fmt.format(max(vals))})"


def start_nginx(nginx, share, port, tmp):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 2; error_log {tmp}/nginx-error.log; pid {tmp}/nginx.pid;
events {{ worker_connections 4096; }}
http {{ access_log off; gzip on; gzip_comp_level 1; client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port}; root {share}; autoindex on; }} }}
""")
    return subprocess.Popen([nginx, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    vorna = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vorna")
    os.environ["VORNA_BIN"] = os.path.abspath(vorna)
    import harness
    harness.VORNA = os.path.abspath(vorna)
    server_cpus = os.environ.get("BENCH_SERVER_CPUS", "0-1")
    load_cpus = cpus(os.environ.get("BENCH_LOAD_CPUS", "2-3"))
    n_clients = int(os.environ.get("BENCH_CLIENTS", "200"))
    ranges = int(os.environ.get("BENCH_RANGES", "8"))
    range_bytes = int(os.environ.get("BENCH_RANGE_MIB", "1")) << 20
    n_rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    nginx = os.environ.get("NGINX_BIN") or shutil.which("nginx") or "/usr/sbin/nginx"

    tmp = tempfile.mkdtemp(prefix="vorna-share-bench-")
    inst = None
    ngx = None
    try:
        share = make_tree(tmp)
        inst = Instance(env={"HOME": tmp}).start()
        subprocess.run(["taskset", "-a", "-cp", server_cpus, str(inst.proc.pid)], check=True, capture_output=True)
        r = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd1"})
        cookie = r.session_cookie()
        r = inst.request("POST", "/@admin/api/shares", {"path": share, "enabled": True}, {"Cookie": cookie})
        token = r.json()["data"]["share"]["token"]
        os.sched_setaffinity(0, load_cpus)
        idle = proc_status(inst.proc.pid)

        targets = [("vorna", inst.port, f"/@share/{token}/_/dl/big.bin", f"/@share/{token}/many/", inst.proc.pid)]
        if os.path.exists(nginx):
            nport = free_port()
            ngx = start_nginx(nginx, share, nport, tmp)
            subprocess.run(["taskset", "-a", "-cp", server_cpus, str(ngx.pid)], capture_output=True)
            time.sleep(0.5)
            targets.append(("nginx", nport, "/big.bin", "/many/", None))
        rounds = {name: [] for name, *_ in targets}
        for _ in range(n_rounds):
            for name, port, fpath, lpath, pid in targets:
                rounds[name].append(run_round(port, fpath, lpath, n_clients, ranges, range_bytes, pid))
        after = proc_status(inst.proc.pid)

        print(f"share load: {n_clients} clients x {ranges} ranges of {range_bytes >> 20} MiB from a 256 MiB file "
              f"+ one listing of {ENTRIES} entries each; {n_rounds} rounds; server cpus {server_cpus}")
        print(f"{'server':8} {'MiB/s':>22} {'range p50 ms':>22} {'range p99 ms':>22} {'list p50 ms':>22} "
              f"{'list p99 ms':>22} errors")
        for name, *_ in targets:
            rs = rounds[name]
            print(f"{name:8} {summary(rs, 'mib_s'):>22} {summary(rs, 'range_p50'):>22} {summary(rs, 'range_p99'):>22} "
                  f"{summary(rs, 'list_p50'):>22} {summary(rs, 'list_p99'):>22} {sum(r['errors'] for r in rs)}")
        vr = rounds["vorna"]
        print(f"vorna RSS MiB: idle {idle[0]}, peak {summary(vr, 'peak_rss', '{:.0f}')}, after {after[0]}")
        print(f"vorna threads: idle {idle[1]}, peak {summary(vr, 'peak_threads', '{:.0f}')}, after {after[1]}")
    finally:
        if ngx:
            ngx.terminate()
            ngx.wait(timeout=10)
        if inst:
            inst.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
