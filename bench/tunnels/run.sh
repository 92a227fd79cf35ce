#!/usr/bin/env bash
# Guard overhead benchmark: a guard (build/vorna in guard mode) supervising an
# idle fake tool for BENCH_SECONDS, beside `sleep` started with `setsid` on the
# same cores: CPU time of the guard process (its tool not counted) as a share
# of one core, and its resident memory. Medians of BENCH_ROUNDS rounds with
# their spread. Goals: under 0.1 % of one core, RSS under 16 MiB.
#
#   bench/tunnels/run.sh [path/to/vorna]        (default build/vorna)
#
# Environment: BENCH_VORNA_CPUS (default 0-1; the guard, its tool and sleep
# all run there), BENCH_ROUNDS (3), BENCH_SECONDS (60). Uses a temporary data
# directory; kills exactly the processes it started. Never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
vorna="${1:-$root/build/vorna}"
case "$vorna" in /*) ;; *) vorna="$root/$vorna" ;; esac
cpus="${BENCH_VORNA_CPUS:-0-1}"
rounds="${BENCH_ROUNDS:-3}"
seconds="${BENCH_SECONDS:-60}"
for tool in python3 taskset setsid sleep; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
[ -x "$vorna" ] || { echo "bench: $vorna not built (cmake --build build --target vorna)" >&2; exit 1; }

exec python3 - "$vorna" "$cpus" "$rounds" "$seconds" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

vorna, cpus, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
tick = os.sysconf("SC_CLK_TCK")

def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        data = f.read()
    fields = data[data.rfind(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), fields[19]

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def measure(pids):
    """Both processes over the same window."""
    cpu0 = [stat(p)[0] for p in pids]
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1 = [stat(p)[0] for p in pids]
    took = time.monotonic() - t0
    return [((b - a) / tick / took * 100, rss_kib(p)) for p, a, b in zip(pids, cpu0, cpu1)]

def kill(pid, token):
    try:
        if stat(pid)[1] == token:
            os.kill(pid, signal.SIGKILL)
    except (OSError, IndexError):
        pass

results = {"guard": [], "setsid sleep": []}
for r in range(rounds):
    data = tempfile.mkdtemp(prefix="vorna-bench-tunnels-")
    try:
        fifo = os.path.join(data, "hold.fifo")
        os.mkfifo(fifo)
        os.mkdir(os.path.join(data, "tools"))  # data/frpc is the instance folder
        tool = os.path.join(data, "tools", "frpc")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\nread x < {fifo}\n")
        os.chmod(tool, 0o755)
        cfg = os.path.join(data, "config.toml")
        open(cfg, "w").close()
        env = dict(os.environ, VORNA_SIDECAR_GUARD="1", VORNA_SIDECAR_NAME="frpc", VORNA_SIDECAR_DATA=data,
                   VORNA_SIDECAR_CONFIG=cfg, VORNA_SIDECAR_CONFIG_SHA256="0" * 64, VORNA_SIDECAR_BIN=tool)
        guard = subprocess.Popen(["taskset", "-c", cpus, "setsid", vorna], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sleeper = subprocess.Popen(["taskset", "-c", cpus, "setsid", "sleep", str(int(seconds) + 30)])
        time.sleep(1)
        gtok, stok = stat(guard.pid)[1], stat(sleeper.pid)[1]
        child = None
        run_file = os.path.join(data, "app", "run", "frpc-child.json")
        if os.path.exists(run_file):
            import json
            with open(run_file) as f:
                c = json.load(f)
            child = (c["pid"], c["process_start_token"])
        try:
            g, s = measure([guard.pid, sleeper.pid])
            results["guard"].append(g)
            results["setsid sleep"].append(s)
        finally:
            kill(guard.pid, gtok)
            kill(sleeper.pid, stok)
            if child:
                kill(*child)
            guard.wait()
            sleeper.wait()
    finally:
        shutil.rmtree(data, ignore_errors=True)

print(f"{rounds} rounds of {seconds:.0f} s on cores {cpus}")
for name, rows in results.items():
    cpu = [c for c, _ in rows]
    rss = [m for _, m in rows]
    print(f"{name:>13}: CPU {statistics.median(cpu):.4f} % of one core (spread {min(cpu):.4f}-{max(cpu):.4f}), "
          f"RSS {statistics.median(rss) / 1024:.1f} MiB (spread {min(rss) / 1024:.1f}-{max(rss) / 1024:.1f})")
print("goals: guard CPU < 0.1 %, RSS < 16 MiB")
PY
