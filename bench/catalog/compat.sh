#!/usr/bin/env bash
# CasaOS compatibility pass benchmark: one pass over 240 applications whose
# Compose files answer after 50 ms, served by the loopback fake of the store
# (in the driver's process), with the client's 12 workers. The reference is
# the ideal 12-worker time, 20 rounds of 50 ms = 1 s. Every pass starts with
# an empty data folder. Reported per round and as the median with the spread
# (lowest–highest). Goal: the median at most 1.3 times the ideal.
#
# Then the normaliser on 1000 copies of a Jellyfin-like store Compose file
# beside `docker-compose config` of its normalised form (Debian's
# docker-compose 1 refuses the store's own file without a `version`); the
# peer runs on a sample of BENCH_PEER_FILES files, one process each, and is
# scaled to 1000; both pinned to BENCH_CPUS. Skipped without docker-compose.
#
#   bench/catalog/compat.sh [build-folder]        (default build)
#
# Environment: BENCH_CPUS (default 2-7), BENCH_ROUNDS (7), BENCH_PEER_FILES
# (20). Not part of the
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

command -v docker-compose >/dev/null || { echo "normaliser: docker-compose is missing; skipped"; exit 0; }
input="$root/src/catalogs/testdata/casaos_compose/jellyfin.in.yml"
peer_files="${BENCH_PEER_FILES:-20}"
tmp=$(mktemp -d /tmp/vorna-bench-compat.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cp "$root/src/catalogs/testdata/casaos_compose/jellyfin.out.yml" "$tmp/docker-compose.yml"
vorna_n=()
peer_n=()
for i in $(seq 1 "$rounds"); do
  v=$(taskset -c "$cpus" "$build/bench/catalog/catalog-bench-compat" normalize "$input" 1000)
  start=$(date +%s.%N)
  for _ in $(seq 1 "$peer_files"); do
    VORNA_PORT=18080 VORNA_DATA_DIR="$tmp/data" VORNA_APP_ID=jellyfin taskset -c "$cpus" \
      docker-compose --project-directory "$tmp" -f "$tmp/docker-compose.yml" config >/dev/null
  done
  end=$(date +%s.%N)
  p=$(python3 -c "print(f'{($end - $start) * 1000 / $peer_files:.6f}')")
  vorna_n+=("$v"); peer_n+=("$p")
  echo "round $i: normalise 1000 files ${v}s; docker-compose config, scaled to 1000 files, ${p}s"
done
python3 - "${vorna_n[*]}" "${peer_n[*]}" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[1].split()]
p = [float(x) for x in sys.argv[2].split()]
mv, mp = statistics.median(v), statistics.median(p)
print(f"normalise 1000 files: vorna median {mv:.4f}s ({min(v):.4f}-{max(v):.4f}); "
      f"docker-compose config median {mp:.2f}s ({min(p):.2f}-{max(p):.2f}); ratio {mv / mp:.4f}")
PY
