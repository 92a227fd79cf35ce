#!/usr/bin/env bash
# 1Panel listing benchmark: a cold listing of a 300-application catalogue
# whose Compose files answer after 20 ms, from the loopback fake host, beside
# curl fetching the same files (catalogue included) with --parallel
# --parallel-max 12, and a warm listing (every verdict cached) of the same
# client. Vorna's listing and curl run pinned to BENCH_CPUS; the fake host
# (the load side) runs on BENCH_HOST_CPUS. Medians of BENCH_ROUNDS rounds with
# the spread (lowest–highest). Goals: cold at most 1.5 times curl; warm
# under 5 % of cold.
#
#   bench/onepanel/run.sh [build-folder]        (default build)
#
# Environment: BENCH_CPUS (default 2-5), BENCH_HOST_CPUS (6-7), BENCH_ROUNDS
# (7), BENCH_APPS (300), BENCH_DELAY_MS (20). Not part of the test suite;
# never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cpus="${BENCH_CPUS:-2-5}"
host_cpus="${BENCH_HOST_CPUS:-6-7}"
rounds="${BENCH_ROUNDS:-7}"
apps="${BENCH_APPS:-300}"
delay="${BENCH_DELAY_MS:-20}"

for tool in cmake curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
taskset -c "$cpus" cmake --build "$build" --target onepanel-bench-listing >/dev/null
driver="$build/bench/onepanel/onepanel-bench-listing"

tmp=$(mktemp -d /tmp/vorna-bench-onepanel.XXXXXX)
coproc HOST { taskset -c "$host_cpus" "$driver" serve "$apps" "$delay" "$tmp/curl.cfg"; }
host_in=${HOST[1]}
trap 'exec {host_in}>&-; wait "$HOST_PID" 2>/dev/null || true; rm -rf "$tmp"' EXIT
read -r port ca <&"${HOST[0]}"

vorna=$(taskset -c "$cpus" "$driver" list "127.0.0.1:$port" "$ca" "$rounds")
peer=()
for _ in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  taskset -c "$cpus" curl --no-progress-meter --noproxy '*' --fail --parallel --parallel-max 12 --cacert "$ca" \
    --connect-to "onepanel-official.test:443:127.0.0.1:$port" -K "$tmp/curl.cfg"
  end=$(date +%s.%N)
  peer+=("$(python3 -c "print($end - $start)")")
done

python3 - "$vorna" "$apps" "$delay" "${peer[@]}" <<'PY'
import statistics, sys
rows = [line.split() for line in sys.argv[1].splitlines() if line.strip()]
apps, delay = int(sys.argv[2]), int(sys.argv[3])
peer = [float(x) for x in sys.argv[4:]]
cold = [float(r[0]) for r in rows]
warm = [float(r[1]) for r in rows]
for i, r in enumerate(rows, 1):
    print(f"round {i}: cold {float(r[0]):.4f}s, warm {float(r[1]):.5f}s, {r[2]} listed; curl {peer[i-1]:.4f}s")
def show(name, xs, digits=4):
    print(f"{name}: median {statistics.median(xs):.{digits}f}s ({min(xs):.{digits}f}-{max(xs):.{digits}f})")
print(f"{apps} applications, Compose answers after {delay} ms, 12 at a time")
show("vorna cold listing", cold)
show("curl --parallel-max 12", peer)
show("vorna warm listing", warm, 5)
mc, mp, mw = statistics.median(cold), statistics.median(peer), statistics.median(warm)
print(f"cold / curl = {mc / mp:.2f} (goal <= 1.5); warm / cold = {100 * mw / mc:.2f} % (goal < 5 %)")
PY
