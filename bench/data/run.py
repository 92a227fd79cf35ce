#!/usr/bin/env python3
"""Data paths side by side with their peers, on loopback only.

Rows (each measured in every round, Vorna and its peer one after the other):
  big      a 1 GiB file downloaded whole: admin download (tracked as a task),
           share download, and nginx (sendfile) serving the same file.
           MiB/s and server CPU seconds per GiB.
  small    10,000 small files (1-4 KiB) fetched at random through a share
           link and from nginx, wrk with 64 connections: requests/s.
  tracked  2,000 tracked downloads (files/download) in a row on one
           connection: ms each for the first 250 and the last 250; resident
           memory after 2,000 and, in the last round, after 10,000 in all.
  list     files/list of a folder of 100,000 entries against `ls -l` and
           `ls -f` of the same folder: seconds, and Vorna's resident memory
           idle, at its peak and 15 s after the listing.
The chunked upload row is bench/files/run.sh (BENCH_WORKERS=4).

Servers run pinned to BENCH_SERVER_CPUS (default 6-7), every client (curl,
wrk, this script, ls) to BENCH_LOAD_CPUS (4-5) except `ls`, which runs on the
server cores as the work it is compared with. Every figure is the median of
the rounds with the spread (lowest-highest), and every ratio is taken per
round before its median. nginx and wrk come from Debian's packages; when one
is missing the script installs it with apt-get (as root) or says how.

    bench/data/run.py [path/to/vorna]        (default build/vorna)

Environment: BENCH_SERVER_CPUS, BENCH_LOAD_CPUS, BENCH_ROUNDS (5),
BENCH_BIG_MIB (1024), BENCH_SMALL_FILES (10000), BENCH_TRACKED (2000),
BENCH_TRACKED_TOTAL (10000), BENCH_LIST_ENTRIES (100000), BENCH_DURATION
(10s), BENCH_ROWS (all: big,small,tracked,list), NGINX_BIN. Bounded: every
loop has a fixed count, every request a time-out. Never asserts a speed.
"""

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
    small_files = env_int("BENCH_SMALL_FILES", 10000)
    tracked = env_int("BENCH_TRACKED", 2000)
    tracked_total = env_int("BENCH_TRACKED_TOTAL", 10000)
    list_entries = env_int("BENCH_LIST_ENTRIES", 100000)
    duration = os.environ.get("BENCH_DURATION", "10s")
    rows = set(os.environ.get("BENCH_ROWS", "big,small,tracked,list").split(","))
    nginx = os.environ.get("NGINX_BIN") or ensure_tool("nginx", "nginx-light")
    ensure_tool("wrk", "wrk")
    ensure_tool("curl", "curl")
    os.sched_setaffinity(0, cpus(load_cpus))

    tmp = tempfile.mkdtemp(prefix="vorna-data-bench-")
    inst = ngx = None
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
        vpid = inst.proc.pid
        big_path = os.path.join(tree, "big.bin")
        small = [f"s{i:05d}.txt" for i in range(small_files)]
        random.Random(3).shuffle(small)

        res = {k: [] for k in ["big_admin", "big_share", "big_nginx", "cpu_admin", "cpu_share", "cpu_nginx",
                               "big_admin_x", "big_share_x", "cpu_admin_x", "cpu_share_x",
                               "small_vorna", "small_nginx", "small_x", "small_err",
                               "tr_first", "tr_last", "tr_x", "tr_rss",
                               "list_s", "ls_l", "ls_f", "list_x", "list_idle", "list_peak", "list_after"]}
        done_tracked = 0
        for rnd in range(n_rounds):
            if "big" in rows:
                gib = big_mib / 1024
                runs = [("admin", vpid, "/@admin/api/files/download?path=" + urllib.parse.quote(big_path),
                         {"Cookie": cookie}, inst.port),
                        ("share", vpid, f"/@share/{token}/_/dl/big.bin", {}, inst.port),
                        ("nginx", None, "/big.bin", {}, nport)]
                curl_download(nport, "/big.bin", {}, load_cpus)  # the page cache holds the file for everyone
                for name, pid, path, hdrs, port in runs:
                    pids = [pid] if pid else ngx_pids()
                    c0 = cpu_seconds(pids)
                    size, secs = curl_download(port, path, hdrs, load_cpus)
                    c1 = cpu_seconds(pids)
                    if size != big_mib << 20:
                        raise SystemExit(f"bench: {name} sent {size} bytes")
                    res[f"big_{name}"].append(size / secs / (1 << 20))
                    res[f"cpu_{name}"].append((c1 - c0) / gib)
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
    finally:
        if ngx:
            ngx.terminate()
            ngx.wait(timeout=10)
        if inst:
            inst.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
