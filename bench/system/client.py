"""System status benchmark client.

  client.py poll <port> <pid> <cookie> <seconds> [idle seconds]
      measures Vorna's CPU share while nobody asks anything (the floor
      the rest of the program sets), then while polling like an open system
      window
  client.py cold <port> <pid> <cookie>
      one GET /system/network; prints its wall time in seconds"""

import http.client
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def get(conn, path, cookie):
    conn.request("GET", "/@admin/api/system" + path, headers={"Cookie": cookie})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status}")


def poll(port, pid, cookie, seconds, idle):
    if idle > 0:
        cpu0 = cpu_seconds(pid)
        time.sleep(idle)
        cpu = cpu_seconds(pid) - cpu0
        print(f"idle {idle:.0f} s: vorna cpu {cpu:.2f} s = {cpu / idle * 100:.3f} % of one core")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    schedule = {"/metrics": 3.0, "/network": 3.0, "/overview": 5.0, "/disks": 5.0}
    start = time.monotonic()
    due = {p: start for p in schedule}
    cpu0 = cpu_seconds(pid)
    requests = 0
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        for p, every in schedule.items():
            if now >= due[p]:
                get(conn, p, cookie)
                requests += 1
                due[p] += every
        time.sleep(max(0.0, min(due.values()) - time.monotonic()))
    wall = time.monotonic() - start
    cpu = cpu_seconds(pid) - cpu0
    print(f"requests {requests}, wall {wall:.1f} s, vorna cpu {cpu:.2f} s = {cpu / wall * 100:.3f} % of one core "
          f"(goal < 0.5 %, physical limit 100 %)")


def cold(port, cookie):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.connect()
    s = time.monotonic()
    get(conn, "/network", cookie)
    print(time.monotonic() - s)


if __name__ == "__main__":
    mode, port, pid, cookie = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if mode == "poll":
        poll(port, pid, cookie, float(sys.argv[5]), float(sys.argv[6]) if len(sys.argv) > 6 else 0)
    else:
        cold(port, cookie)
