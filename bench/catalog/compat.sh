#!/usr/bin/env bash
# CasaOS compatibility pass benchmark: one pass over 240 applications whose
# Compose files answer after 50 ms, served by the loopback fake of the store
# (in the driver's process), with the client's 12 workers. The reference is
# the ideal 12-worker time, 20 rounds of 50 ms = 1 s. Every pass starts with
# an empty data folder. Reported per round and as the median with the spread
# (lowest–highest). Goal: the median at most 1.3 times the ideal.
#
#   bench/catalog/compat.sh [build-folder]        (default build)
#
# Environment: BENCH_CPUS (default 2-7), BENCH_ROUNDS (7). Not part of the
# test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cpus="${BENCH_CPUS:-2-7}"
rounds="${BENCH_ROUNDS:-7}"

for tool in cmake python3 taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
taskset -c "$cpus" cmake --build "$build" --target catalog-bench-compat >/dev/null

out=$(taskset -c "$cpus" "$build/bench/catalog/catalog-bench-compat" 240 50 "$rounds")
python3 - "$out" <<'PY'
import statistics, sys
rows = [line.split() for line in sys.argv[1].splitlines() if line.strip()]
secs = [float(r[0]) for r in rows]
for i, r in enumerate(rows, 1):
    print(f"round {i}: {float(r[0]):.4f}s, {r[1]} listed")
ideal = 240 / 12 * 0.050
m = statistics.median(secs)
print(f"pass over 240 apps (50 ms each, 12 workers): median {m:.4f}s ({min(secs):.4f}-{max(secs):.4f}); "
      f"ideal {ideal:.3f}s; ratio {m / ideal:.2f}")
print("goal: ratio <= 1.3")
PY
