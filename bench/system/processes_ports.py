#!/usr/bin/env python3
"""Process list and port snapshot benchmark, Vorna beside the usual tools.

(1) With BENCH_PROCS (2,000) extra sleeping processes: a fresh build of
    GET /system/processes (each round waits out the 1.5 s list cache) against
    `ps -e -o pid,user,stat,rss,time,comm` (goal: at most 1.5x its time).
(2) With BENCH_SOCKETS (5,000) extra listening TCP sockets on loopback: a
    fresh build of GET /system/ports?force=1 (each round waits out the 12 s
    connection cache) against `ss -tulnp` (goal: at most 2x its time).

Vorna and the peer tool run pinned to the same cores (BENCH_VORNA_CPUS,
default 0-1); this client and the helper processes run on BENCH_LOAD_CPUS
(default 2-3). Medians of BENCH_ROUNDS (5) rounds with min and max. Listens
on 127.0.0.1 only; not part of the test suite; asserts nothing.

    python3 bench/system/processes_ports.py [path/to/vorna]
"""

import http.client
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VORNA = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vorna")
VORNA_CPUS = os.environ.get("BENCH_VORNA_CPUS", "0-1")
LOAD_CPUS = os.environ.get("BENCH_LOAD_CPUS", "2-3")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
PROCS = int(os.environ.get("BENCH_PROCS", "2000"))
SOCKETS = int(os.environ.get("BENCH_SOCKETS", "5000"))


def pin_self():
    cpus = set()
    for part in LOAD_CPUS.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    os.sched_setaffinity(0, cpus)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vorna:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vorna-bench-proc-")
        os.makedirs(os.path.join(self.dir, "run"), mode=0o700)
        self.port = free_port()
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(self.dir, "run"), VORNA_TIPS_URL="off")
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(["taskset", "-c", VORNA_CPUS, VORNA, "-addr", f"127.0.0.1:{self.port}",
                                      "-data", os.path.join(self.dir, "data")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("vorna did not start")
                time.sleep(0.05)
        status, headers, _ = self.call("POST", "/@admin/api/setup", {"password": "Passw0rd1"})
        self.cookie = next(v.split(";")[0] for k, v in headers if k.lower() == "set-cookie")

    def call(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        h = {"Content-Type": "application/json"}
        if getattr(self, "cookie", None):
            h["Cookie"] = self.cookie
        c.request(method, path, json.dumps(body) if body is not None else None, h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.getheaders(), data

    def timed(self, path):
        t0 = time.perf_counter()
        status, _, data = self.call("GET", path)
        took = time.perf_counter() - t0
        assert status == 200, data[:200]
        return took, json.loads(data)["data"]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def peer(cmd):
    t0 = time.perf_counter()
    subprocess.run(["taskset", "-c", VORNA_CPUS] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def report(name, ours, theirs, peer_name, goal):
    mo, mt = statistics.median(ours), statistics.median(theirs)
    print(f"{name}: vorna median {mo * 1000:.1f} ms (min {min(ours) * 1000:.1f}, max {max(ours) * 1000:.1f}); "
          f"{peer_name} median {mt * 1000:.1f} ms (min {min(theirs) * 1000:.1f}, max {max(theirs) * 1000:.1f}); "
          f"ratio {mo / mt:.2f} (goal <= {goal})")


def main():
    pin_self()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    sleepers = [subprocess.Popen(["sleep", "3600"]) for _ in range(PROCS)]
    v = Vorna()
    try:
        ours, theirs = [], []
        for _ in range(ROUNDS):
            time.sleep(1.6)  # past the list cache: every round is a build
            took, data = v.timed("/@admin/api/system/processes")
            ours.append(took)
            theirs.append(peer(["ps", "-e", "-o", "pid,user,stat,rss,time,comm"]))
        print(f"processes listed: {data['summary']['total']}")
        report("process list", ours, theirs, "ps", 1.5)
    finally:
        v.close()
        for p in sleepers:
            p.kill()
        for p in sleepers:
            p.wait()

    socks = []
    for _ in range(SOCKETS):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        socks.append(s)
    v = Vorna()
    try:
        ours, theirs = [], []
        for _ in range(ROUNDS):
            time.sleep(12.2)  # past the connection cache: every round reads the tables
            took, data = v.timed("/@admin/api/system/ports?force=1")
            ours.append(took)
            theirs.append(peer(["ss", "-tulnp"]))
        print(f"port rows: {len(data['ports'])}")
        report("port snapshot", ours, theirs, "ss -tulnp", 2)
    finally:
        v.close()
        for s in socks:
            s.close()


if __name__ == "__main__":
    main()
