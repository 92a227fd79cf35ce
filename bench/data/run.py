#!/usr/bin/env python3
"""Data paths side by side with their peers, on loopback only.

Rows (each measured in every round, Vorna and its peer one after the other):
  big      a 1 GiB file downloaded whole: admin download (tracked as a task),
           share download, and nginx (sendfile) serving the same file,
           BENCH_BIG_REPEAT times each per round, taking turns.
           MiB/s and server CPU seconds per GiB.
  small    10,000 small files (1-4 KiB) fetched at random through a share
           link and from nginx, wrk with 64 connections: requests/s.
  tracked  2,000 tracked downloads (files/download) in a row on one
           connection: ms each for the first 250 and the last 250; resident
           memory after 2,000 and, in the last round, after 10,000 in all.
  list     files/list of a folder of 100,000 entries against `ls -l` and
           `ls -f` of the same folder: seconds, and Vorna's resident memory
           idle, at its peak and 15 s after the listing.
  upload   a chunked upload (files/upload, 5 MiB parts, 4 in parallel, the
           client of bench/files) of BENCH_UPLOAD_MIB against `cp` of the same
           bytes on the same disk, each timed until its file is synced: MiB/s,
           and Vorna's CPU seconds per GiB.
  proxyup  64 MiB uploads through Vorna's reverse proxy (its default backend)
           and through nginx (request buffering off, upstream keep-alive),
           both in front of one nginx upload sink that reads every body; wrk
           with 4 connections: MiB/s and the proxy's CPU seconds per GiB.

Servers run pinned to BENCH_SERVER_CPUS (default 6-7), every client (curl,
wrk, this script, ls) to BENCH_LOAD_CPUS (4-5) except `ls`, which runs on the
server cores as the work it is compared with. Every figure is the median of
the rounds with the spread (lowest-highest), and every ratio is taken per
round before its median. nginx and wrk come from Debian's packages; when one
is missing the script installs it with apt-get (as root) or says how.

    bench/data/run.py [path/to/vorna]        (default build/vorna)

Environment: BENCH_SERVER_CPUS, BENCH_LOAD_CPUS, BENCH_ROUNDS (5),
BENCH_BIG_MIB (1024), BENCH_BIG_REPEAT (5), BENCH_SMALL_FILES (10000), BENCH_TRACKED (2000),
BENCH_TRACKED_TOTAL (10000), BENCH_LIST_ENTRIES (100000), BENCH_DURATION
(10s), BENCH_UPLOAD_MIB (1024), BENCH_BACKEND_CPUS (2-3: the proxies' backend),
BENCH_ROWS (all: big,small,tracked,list,upload,proxyup), NGINX_BIN. Bounded: every
loop has a fixed count, every request a time-out. Never asserts a speed.
"""

import filecmp
import http.client
import json
import os
import resource
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from harness import Instance, free_port  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def env_int(name, default):
    return int(os.environ.get(name, default))


def cpus(spec):
    out = set()
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out


def ensure_tool(name, package):
    found = shutil.which(name) or (f"/usr/sbin/{name}" if os.path.exists(f"/usr/sbin/{name}") else None)
    if found:
        return found
    if os.geteuid() == 0 and shutil.which("apt-get"):
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", package], check=True,
                       stdout=subprocess.DEVNULL)
        return shutil.which(name) or f"/usr/sbin/{name}"
    raise SystemExit(f"bench: {name} is missing; install Debian's {package} (apt-get install {package})")


def cpu_seconds(pids):
    """User + system CPU of the processes (all their threads)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def med(xs, fmt="{:.2f}"):
    xs = [x for x in xs if x == x]
    if not xs:
        return "n/a"
    return f"{fmt.format(statistics.median(xs))} ({fmt.format(min(xs))}-{fmt.format(max(xs))})"


def make_tree(base, big_mib, small_files, list_entries):
    tree = os.path.join(base, "tree")
    os.makedirs(os.path.join(tree, "small"))
    os.makedirs(os.path.join(tree, "list"))
    with open(os.path.join(tree, "big.bin"), "wb") as f, open("/dev/urandom", "rb") as rnd:
        block = rnd.read(1 << 20)
        for i in range(big_mib):
            f.write(block[i % 4096:] + block[:i % 4096])
    rng = random.Random(7)
    for i in range(small_files):
        with open(os.path.join(tree, "small", f"s{i:05d}.txt"), "wb") as f:
            f.write(os.urandom(rng.randrange(1024, 4096)))
    with open(os.path.join(tree, "tracked.txt"), "wb") as f:
        f.write(os.urandom(2048))
    for i in range(list_entries):
        open(os.path.join(tree, "list", f"entry-{i:06d}.dat"), "w").close()
    return tree


def start_nginx(nginx, root, port, tmp, server_cpus):
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes {len(cpus(server_cpus))}; error_log {tmp}/nginx-error.log; pid {tmp}/nginx.pid;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp}; uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    return subprocess.Popen(["taskset", "-c", server_cpus, nginx, "-c", conf, "-p", tmp],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def curl_download(port, path, headers, load_cpus):
    """Seconds and bytes of one whole download, the body thrown away."""
    cmd = ["taskset", "-c", load_cpus, "curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
           "--max-time", "600"]
    for k, v in headers.items():
        cmd += ["-H", f"{k}: {v}"]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], check=True, capture_output=True, text=True).stdout
    size, secs = out.split()
    return int(size), float(secs)


def wrk_rate(port, paths, headers, duration, load_cpus, tmp):
    script = os.path.join(tmp, "paths.lua")
    with open(script, "w") as f:
        f.write("local paths = {\n" + ",\n".join(f'"{p}"' for p in paths) + "}\n")
        f.write("local i = 0\nrequest = function()\n  i = i % #paths + 1\n")
        hdr = ", ".join(f'["{k}"] = "{v}"' for k, v in headers.items())
        f.write(f"  return wrk.format(\"GET\", paths[i], {{{hdr}}})\nend\n")
        f.write('done = function(summary, latency, requests)\n'
                '  io.write(string.format("errors %d %d %d\\n", summary.errors.status, summary.errors.connect, '
                'summary.errors.read + summary.errors.write + summary.errors.timeout))\nend\n')
    out = subprocess.run(["taskset", "-c", load_cpus, "wrk", "-t2", "-c64", "-d", duration, "-s", script,
                          f"http://127.0.0.1:{port}/"], check=True, capture_output=True, text=True).stdout
    rate = float(next(l for l in out.splitlines() if l.startswith("Requests/sec:")).split()[1])
    errors = next(l for l in out.splitlines() if l.startswith("errors ")).split()[1:]
    return rate, sum(int(e) for e in errors)


def tracked_run(port, cookie, path, count, first, last):
    """ms per download for the first and the last `first`/`last` of `count`."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    url = "/@admin/api/files/download?path=" + urllib.parse.quote(path)
    times = []
    for _ in range(count):
        t = time.perf_counter()
        conn.request("GET", url, headers={"Cookie": cookie})
        r = conn.getresponse()
        r.read()
        if r.status != 200:
            raise SystemExit(f"bench: tracked download answered {r.status}")
        times.append(time.perf_counter() - t)
    conn.close()
    return statistics.mean(times[:first]) * 1000, statistics.mean(times[-last:]) * 1000


def list_run(inst, cookie, folder, load_cpus_set):
    pid = inst.proc.pid
    idle = rss_mib(pid)
    peak = [idle]
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            stop.wait(0.02)

    s = threading.Thread(target=sampler)
    s.start()
    conn = http.client.HTTPConnection("127.0.0.1", inst.port, timeout=300)
    t = time.perf_counter()
    conn.request("GET", "/@admin/api/files/list?path=" + urllib.parse.quote(folder), headers={"Cookie": cookie})
    r = conn.getresponse()
    body = r.read()
    secs = time.perf_counter() - t
    conn.close()
    stop.set()
    s.join()
    if r.status != 200 or b"entry-000000.dat" not in body:
        raise SystemExit(f"bench: files/list answered {r.status}")
    time.sleep(15)
    return secs, idle, peak[0], rss_mib(pid)


def upload_run(port, cookie, src, dest, load_cpus):
    """Seconds of one chunked upload of `src` into folder `dest`, until synced;
    the client's CPU seconds; the seconds of the closing sync alone."""
    t = time.perf_counter()
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", load_cpus, sys.executable, os.path.join(ROOT, "bench", "files", "client.py"),
                    str(port), cookie, src, dest, "up.bin", "4"], check=True, stdout=subprocess.DEVNULL, timeout=900)
    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    t_sync = time.perf_counter()
    subprocess.run(["sync", os.path.join(dest, "up.bin")], check=True, timeout=600)
    end = time.perf_counter()
    return end - t, (r1.ru_utime + r1.ru_stime) - (r0.ru_utime + r0.ru_stime), end - t_sync


def cp_run(src, dst, server_cpus):
    if os.path.exists(dst):
        os.unlink(dst)
    subprocess.run(["sync"], check=True, timeout=600)
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", server_cpus, "cp", src, dst], check=True, timeout=900)
    subprocess.run(["sync", dst], check=True, timeout=600)
    return time.perf_counter() - t


def start_sink(nginx, port, tmp, backend_cpus):
    """nginx that reads every upload body in memory before it answers."""
    conf = os.path.join(tmp, "sink.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes {len(cpus(backend_cpus))}; error_log {tmp}/sink-error.log; pid {tmp}/sink.pid;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 1000000; keepalive_timeout 120s; client_max_body_size 0;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp}; uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port} backlog=4096;
    location /upload {{ client_max_body_size 0; client_body_buffer_size 80m;
      proxy_pass_request_body off; proxy_set_header Content-Length ""; proxy_pass http://127.0.0.1:{port}/done; }}
    location = /done {{ return 200 "ok"; }} }} }}
""")
    return subprocess.Popen(["taskset", "-c", backend_cpus, nginx, "-c", conf, "-p", tmp],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_peer_proxy(nginx, port, backend_port, tmp, server_cpus):
    conf = os.path.join(tmp, "peer.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes {len(cpus(server_cpus))}; error_log {tmp}/peer-error.log; pid {tmp}/peer.pid;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 1000000; keepalive_timeout 120s; client_max_body_size 0;
  client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp}; uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  upstream backend {{ server 127.0.0.1:{backend_port}; keepalive 1024; keepalive_requests 1000000; }}
  server {{ listen 127.0.0.1:{port} backlog=4096;
    location / {{ proxy_pass http://backend; proxy_http_version 1.1; proxy_request_buffering off; proxy_buffering off;
      proxy_set_header Connection ""; proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for; }} }} }}
""")
    return subprocess.Popen(["taskset", "-c", server_cpus, nginx, "-c", conf, "-p", tmp],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_http(port, path, headers=None):
    for _ in range(500):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            r.read()
            if r.status < 500:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise SystemExit(f"bench: nothing answers on port {port}")


def wrk_upload(port, duration, load_cpus, tmp):
    """MiB/s of 64 MiB POSTs, 4 connections."""
    script = os.path.join(tmp, "upload.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.body = string.rep("u", 64 * 1024 * 1024)\n'
                'wrk.headers["Content-Type"] = "application/octet-stream"\n')
    out = subprocess.run(["taskset", "-c", load_cpus, "wrk", "-t2", "-c4", "-d", duration, "--timeout", "60s",
                          "-s", script, f"http://127.0.0.1:{port}/upload"], check=True, capture_output=True,
                         text=True, timeout=900).stdout
    rate = float(next(l for l in out.splitlines() if l.startswith("Requests/sec:")).split()[1])
    bad = [l for l in out.splitlines() if "Non-2xx" in l or l.strip().startswith("Socket errors")]
    if bad:
        raise SystemExit("bench: upload errors: " + "; ".join(bad))
    return rate * 64


def timed(cmd, server_cpus):
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", server_cpus] + cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def main():
    vorna = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vorna"))
    import harness
    harness.VORNA = vorna
    server_cpus = os.environ.get("BENCH_SERVER_CPUS", "6-7")
    load_cpus = os.environ.get("BENCH_LOAD_CPUS", "4-5")
    n_rounds = env_int("BENCH_ROUNDS", 5)
    big_mib = env_int("BENCH_BIG_MIB", 1024)
    big_repeat = env_int("BENCH_BIG_REPEAT", 5)
    small_files = env_int("BENCH_SMALL_FILES", 10000)
    tracked = env_int("BENCH_TRACKED", 2000)
    tracked_total = env_int("BENCH_TRACKED_TOTAL", 10000)
    list_entries = env_int("BENCH_LIST_ENTRIES", 100000)
    duration = os.environ.get("BENCH_DURATION", "10s")
    rows = set(os.environ.get("BENCH_ROWS", "big,small,tracked,list,upload,proxyup").split(","))
    upload_mib = env_int("BENCH_UPLOAD_MIB", 1024)
    backend_cpus = os.environ.get("BENCH_BACKEND_CPUS", "2-3")
    nginx = os.environ.get("NGINX_BIN") or ensure_tool("nginx", "nginx-light")
    ensure_tool("wrk", "wrk")
    ensure_tool("curl", "curl")
    os.sched_setaffinity(0, cpus(load_cpus))

    tmp = tempfile.mkdtemp(prefix="vorna-data-bench-")
    inst = ngx = sink = peer = pinst = None
    try:
        tree = make_tree(tmp, big_mib, small_files, list_entries)
        inst = Instance(env={"HOME": tmp}).start()
        subprocess.run(["taskset", "-a", "-cp", server_cpus, str(inst.proc.pid)], check=True, capture_output=True)
        cookie = inst.request("POST", "/@admin/api/setup", {"password": "Passw0rd1"}).session_cookie()
        token = inst.request("POST", "/@admin/api/shares", {"path": tree, "enabled": True},
                             {"Cookie": cookie}).json()["data"]["share"]["token"]
        nport = free_port()
        ngx = start_nginx(nginx, tree, nport, tmp, server_cpus)
        for _ in range(250):
            try:
                c = http.client.HTTPConnection("127.0.0.1", nport, timeout=1)
                c.request("GET", "/tracked.txt")
                c.getresponse().read()
                break
            except OSError:
                time.sleep(0.02)
        ngx_pids = lambda: [ngx.pid] + children(ngx.pid)
        if "upload" in rows:
            up_src = os.path.join(tmp, "upload-src.bin")
            with open(up_src, "wb") as f:
                for _ in range(upload_mib):
                    f.write(os.urandom(1 << 20))
            up_dest = os.path.join(tmp, "uploaded")
            os.makedirs(up_dest)
        if "proxyup" in rows:
            sport, pport = free_port(), free_port()
            sink = start_sink(nginx, sport, tmp, backend_cpus)
            wait_http(sport, "/done")
            peer = start_peer_proxy(nginx, pport, sport, tmp, server_cpus)
            wait_http(pport, "/done")
            pdata = os.path.join(tmp, "proxy-data")
            os.makedirs(pdata)
            with open(os.path.join(pdata, "config.json"), "w") as f:
                json.dump({"backends": [{"id": "bench", "name": "bench", "type": "tcp", "scheme": "http",
                                         "address": f"127.0.0.1:{sport}", "base_path": "", "strip_prefix": False,
                                         "auth_cookies": None, "is_default": True, "enabled": True}]}, f)
            pinst = Instance(data_dir=pdata, env={"HOME": tmp}).start()
            subprocess.run(["taskset", "-a", "-cp", server_cpus, str(pinst.proc.pid)], check=True, capture_output=True)
            pinst.request("POST", "/@admin/api/setup", {"password": "Passw0rd1"})
            wait_http(pinst.port, "/done")
        vpid = inst.proc.pid
        big_path = os.path.join(tree, "big.bin")
        small = [f"s{i:05d}.txt" for i in range(small_files)]
        random.Random(3).shuffle(small)

        res = {k: [] for k in ["big_admin", "big_share", "big_nginx", "cpu_admin", "cpu_share", "cpu_nginx",
                               "big_admin_x", "big_share_x", "cpu_admin_x", "cpu_share_x",
                               "small_vorna", "small_nginx", "small_x", "small_err",
                               "tr_first", "tr_last", "tr_x", "tr_rss",
                               "list_s", "ls_l", "ls_f", "list_x", "list_idle", "list_peak", "list_after",
                               "up_vorna", "up_cp", "up_x", "up_cpu", "up_client_cpu", "up_sync", "px_vorna", "px_nginx", "px_x",
                               "pxcpu_vorna", "pxcpu_nginx", "pxcpu_x"]}
        done_tracked = 0
        for rnd in range(n_rounds):
            if "big" in rows:
                gib = big_mib / 1024
                runs = [("admin", vpid, "/@admin/api/files/download?path=" + urllib.parse.quote(big_path),
                         {"Cookie": cookie}, inst.port),
                        ("share", vpid, f"/@share/{token}/_/dl/big.bin", {}, inst.port),
                        ("nginx", None, "/big.bin", {}, nport)]
                curl_download(nport, "/big.bin", {}, load_cpus)  # the page cache holds the file for everyone
                # One download lasts a third of a second: a round takes several
                # of each, the peers taking turns, and sums them.
                took = {name: [0.0, 0.0] for name, *_ in runs}
                for _ in range(big_repeat):
                    for name, pid, path, hdrs, port in runs:
                        pids = [pid] if pid else ngx_pids()
                        c0 = cpu_seconds(pids)
                        size, secs = curl_download(port, path, hdrs, load_cpus)
                        c1 = cpu_seconds(pids)
                        if size != big_mib << 20:
                            raise SystemExit(f"bench: {name} sent {size} bytes")
                        took[name][0] += secs
                        took[name][1] += c1 - c0
                for name, (secs, cpu) in took.items():
                    res[f"big_{name}"].append(big_repeat * (big_mib << 20) / secs / (1 << 20))
                    res[f"cpu_{name}"].append(cpu / (big_repeat * gib))
                for name in ("admin", "share"):
                    res[f"big_{name}_x"].append(res[f"big_{name}"][-1] / res["big_nginx"][-1])
                    res[f"cpu_{name}_x"].append(res[f"cpu_{name}"][-1] / max(res["cpu_nginx"][-1], 1 / TICK))
            if "small" in rows:
                v, ve = wrk_rate(inst.port, [f"/@share/{token}/_/dl/small/{p}" for p in small], {}, duration,
                                 load_cpus, tmp)
                n, ne = wrk_rate(nport, [f"/small/{p}" for p in small], {}, duration, load_cpus, tmp)
                res["small_vorna"].append(v)
                res["small_nginx"].append(n)
                res["small_x"].append(v / n)
                res["small_err"].append(ve + ne)
            if "tracked" in rows:
                first, last = tracked_run(inst.port, cookie, os.path.join(tree, "tracked.txt"), tracked, 250, 250)
                done_tracked += tracked
                res["tr_first"].append(first)
                res["tr_last"].append(last)
                res["tr_x"].append(last / first)
                res["tr_rss"].append(rss_mib(vpid))
            if "list" in rows:
                secs, idle, peak, after = list_run(inst, cookie, os.path.join(tree, "list"), load_cpus)
                ls_l = timed(["ls", "-l", os.path.join(tree, "list")], server_cpus)
                ls_f = timed(["ls", "-f", os.path.join(tree, "list")], server_cpus)
                res["list_s"].append(secs)
                res["ls_l"].append(ls_l)
                res["ls_f"].append(ls_f)
                res["list_x"].append(secs / ls_l)
                res["list_idle"].append(idle)
                res["list_peak"].append(peak - idle)
                res["list_after"].append((after - idle) / idle * 100)
            if "upload" in rows:
                c0 = cpu_seconds([vpid])
                secs, client_cpu, sync_secs = upload_run(inst.port, cookie, up_src, up_dest, load_cpus)
                c1 = cpu_seconds([vpid])
                if rnd == 0 and not filecmp.cmp(up_src, os.path.join(up_dest, "up.bin"), shallow=False):
                    raise SystemExit("bench: uploaded bytes differ")
                cp_secs = cp_run(up_src, os.path.join(tmp, "cp.bin"), server_cpus)
                res["up_vorna"].append(upload_mib / secs)
                res["up_cp"].append(upload_mib / cp_secs)
                res["up_x"].append(cp_secs / secs)
                res["up_cpu"].append((c1 - c0) / (upload_mib / 1024))
                res["up_client_cpu"].append(client_cpu / (upload_mib / 1024))
                res["up_sync"].append(sync_secs)
            if "proxyup" in rows:
                gib_s = {}
                for name, port, pids in (("vorna", pinst.port, lambda: [pinst.proc.pid]),
                                         ("nginx", pport, lambda: [peer.pid] + children(peer.pid))):
                    c0 = cpu_seconds(pids())
                    t0 = time.perf_counter()
                    mibs = wrk_upload(port, duration, load_cpus, tmp)
                    wall = time.perf_counter() - t0
                    c1 = cpu_seconds(pids())
                    res[f"px_{name}"].append(mibs)
                    res[f"pxcpu_{name}"].append((c1 - c0) / max(mibs * wall / 1024, 1e-9))
                res["px_x"].append(res["px_vorna"][-1] / res["px_nginx"][-1])
                res["pxcpu_x"].append(res["pxcpu_vorna"][-1] / res["pxcpu_nginx"][-1])
            print(f"round {rnd + 1}/{n_rounds} done", file=sys.stderr, flush=True)
        rss_long = None
        if "tracked" in rows and tracked_total > done_tracked:
            tracked_run(inst.port, cookie, os.path.join(tree, "tracked.txt"), tracked_total - done_tracked, 1, 1)
            rss_long = rss_mib(vpid)

        print(f"data paths: {n_rounds} rounds; servers on cpus {server_cpus}, clients on {load_cpus}; "
              "median (lowest-highest); ratios per round")
        if "big" in rows:
            print(f"{big_mib} MiB download            MiB/s                    CPU s/GiB")
            for name in ("admin", "share", "nginx"):
                print(f"  {name:8} {med(res['big_' + name], '{:.0f}'):>28} {med(res['cpu_' + name]):>24}")
            for name in ("admin", "share"):
                print(f"  {name}/nginx  rate {med(res['big_' + name + '_x'])}   CPU per byte "
                      f"{med(res['cpu_' + name + '_x'])}")
        if "small" in rows:
            print(f"{small_files} small files via share (wrk 64 connections {duration}): "
                  f"vorna {med(res['small_vorna'], '{:.0f}')} req/s, nginx {med(res['small_nginx'], '{:.0f}')} req/s, "
                  f"ratio {med(res['small_x'])}, errors {sum(res['small_err'])}")
        if "tracked" in rows:
            print(f"{tracked} tracked downloads per round: first 250 {med(res['tr_first'])} ms each, last 250 "
                  f"{med(res['tr_last'])} ms each, last/first {med(res['tr_x'])}; RSS after each round "
                  f"{med(res['tr_rss'], '{:.1f}')} MiB"
                  + (f"; after {tracked_total} in all {rss_long:.1f} MiB" if rss_long else ""))
        if "list" in rows:
            print(f"files/list of {list_entries}: {med(res['list_s'])} s; ls -l {med(res['ls_l'])} s; "
                  f"ls -f {med(res['ls_f'], '{:.3f}')} s; list/ls -l {med(res['list_x'])}")
            print(f"  RSS idle {med(res['list_idle'], '{:.1f}')} MiB, peak above idle "
                  f"{med(res['list_peak'], '{:.1f}')} MiB, 15 s later {med(res['list_after'], '{:+.1f}')} % of idle")
        if "upload" in rows:
            print(f"chunked upload of {upload_mib} MiB (5 MiB parts, 4 in parallel): vorna {med(res['up_vorna'], '{:.0f}')} "
                  f"MiB/s, cp {med(res['up_cp'], '{:.0f}')} MiB/s, upload/cp {med(res['up_x'])}; "
                  f"vorna CPU {med(res['up_cpu'])} s/GiB; client CPU {med(res['up_client_cpu'])} s/GiB; "
                  f"closing sync {med(res['up_sync'])} s")
        if "proxyup" in rows:
            print(f"proxied 64 MiB uploads (wrk 4 connections {duration}): vorna {med(res['px_vorna'], '{:.0f}')} MiB/s, "
                  f"nginx {med(res['px_nginx'], '{:.0f}')} MiB/s, ratio {med(res['px_x'])}; CPU s/GiB vorna "
                  f"{med(res['pxcpu_vorna'])}, nginx {med(res['pxcpu_nginx'])}, ratio {med(res['pxcpu_x'])}")
    finally:
        for p in (peer, sink):
            if p:
                p.terminate()
                p.wait(timeout=10)
        if pinst:
            pinst.cleanup()
        if ngx:
            ngx.terminate()
            ngx.wait(timeout=10)
        if inst:
            inst.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
