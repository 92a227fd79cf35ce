#!/usr/bin/env python3
"""Desktop monitor benchmark: the CPU time of a Vorna whose expanded monitor
widget is polled (GET /system/monitor?state=expanded every 3 s, as the widget
does) for BENCH_SECONDS (600), minus that of an idle Vorna over the same span,
as a share of one core (goal: below 0.5 %). Both instances run at the same
time, pinned to the same cores (BENCH_VORNA_CPUS, default 0-1); this client
runs on BENCH_LOAD_CPUS (2-3). Median of BENCH_ROUNDS (3) rounds with min and
max. Listens on 127.0.0.1 only; not part of the test suite; asserts nothing.

    python3 bench/system/monitor.py [path/to/vorna]
"""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(vorna, cpus, tmp, name):
    d = os.path.join(tmp, name)
    os.makedirs(os.path.join(d, "run"), mode=0o700)
    port = free_port()
    env = dict(os.environ, DISPLAY="", WAYLAND_DISPLAY="", XDG_RUNTIME_DIR=os.path.join(d, "run"),
               VORNA_TIPS_URL="off")
    log = open(os.path.join(d, "vorna.log"), "w")
    p = subprocess.Popen(["taskset", "-c", cpus, vorna, "-addr", f"127.0.0.1:{port}", "-data", os.path.join(d, "data")],
                         env=env, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(300):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("POST", "/@admin/api/setup", json.dumps({"password": "Passw0rd1"}),
                      {"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            cookie = r.getheader("Set-Cookie", "").split(";")[0]
            if r.status == 200 and cookie:
                return p, port, cookie
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit(f"bench: {name} did not start")


def round_once(vorna, cpus, seconds):
    tmp = tempfile.mkdtemp(prefix="vorna-bench-monitor-")
    procs = []
    try:
        idle, _, _ = start(vorna, cpus, tmp, "idle")
        procs.append(idle)
        polled, port, cookie = start(vorna, cpus, tmp, "polled")
        procs.append(polled)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        t0 = time.monotonic()
        c_idle, c_polled = cpu_seconds(idle.pid), cpu_seconds(polled.pid)
        due = t0
        polls = 0
        while time.monotonic() - t0 < seconds:
            conn.request("GET", "/@admin/api/system/monitor?state=expanded", headers={"Cookie": cookie})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                raise SystemExit(f"bench: monitor answered {r.status}")
            polls += 1
            due += 3.0
            time.sleep(max(0.0, due - time.monotonic()))
        wall = time.monotonic() - t0
        extra = (cpu_seconds(polled.pid) - c_polled) - (cpu_seconds(idle.pid) - c_idle)
        return extra / wall * 100, polls
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    vorna = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "vorna"))
    cpus = os.environ.get("BENCH_VORNA_CPUS", "0-1")
    load = os.environ.get("BENCH_LOAD_CPUS", "2-3")
    seconds = float(os.environ.get("BENCH_SECONDS", "600"))
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    os.sched_setaffinity(0, {int(c) for part in load.split(",") for c in
                             (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    shares = []
    for i in range(rounds):
        share, polls = round_once(vorna, cpus, seconds)
        shares.append(share)
        print(f"round {i + 1}: {polls} polls, polled minus idle = {share:.3f} % of one core")
    print(f"monitor widget (expanded, 3 s polls, {seconds:.0f} s): median {statistics.median(shares):.3f} % "
          f"(min {min(shares):.3f}, max {max(shares):.3f}) of one core; goal < 0.5 %")


if __name__ == "__main__":
    main()
