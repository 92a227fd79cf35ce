#!/usr/bin/env bash
# SVG icon sanitiser benchmark: sanitises a 1 MiB SVG of 4000 elements with
# the library of build/, and beside it `xmllint --noout` (a plain
# well-formedness parse) of the same file. Both run pinned to BENCH_CPUS.
# Each round runs each program once and takes two measures: the work itself
# (the driver's own clock around sanitizeSVG; xmllint's --timing "Parsing
# took", whole milliseconds) and the whole process (start-up included).
# Reported per round and as medians with the spread (lowest–highest), and
# Vorna's time over the peer's for both. Goal: the work ratio at most 2.
#
#   bench/catalog/svg.sh [build-folder]           (default build)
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

for tool in cmake python3 xmllint taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing" >&2; exit 1; }
done
taskset -c "$cpus" cmake --build "$build" --target catalog-bench-svg >/dev/null

tmp=$(mktemp -d /tmp/vorna-bench-svg.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# 4000 elements (the root, groups, paths with long data, styled rects) and
# about 1 MiB in all.
python3 - "$tmp/icon.svg" <<'PY'
import random, sys
random.seed(48)
# XML namespace names below are identifiers only: never fetched or resolved.
parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512">\n']
count = 1
while count < 4000:
    parts.append('<g transform="translate(1 1)" class="layer a-b">\n'); count += 1
    for _ in range(min(9, 4000 - count)):
        d = " ".join(f"L{random.randint(0, 512)} {random.randint(0, 512)}" for _ in range(23))
        parts.append(f'  <path d="M0 0 {d} Z" fill="url(#g{count % 7})" style="stroke:#123456;stroke-width:2"/>\n')
        count += 1
    parts.append('</g>\n')
parts.append('</svg>\n')
open(sys.argv[1], "w").write("".join(parts))
PY
size=$(stat -c %s "$tmp/icon.svg")

vorna_t=()
peer_t=()
vorna_p=()
peer_p=()
for i in $(seq 1 "$rounds"); do
  start=$(date +%s.%N)
  v=$(taskset -c "$cpus" "$build/bench/catalog/catalog-bench-svg" "$tmp/icon.svg" 1)
  mid=$(date +%s.%N)
  p=$(taskset -c "$cpus" xmllint --noout --timing "$tmp/icon.svg" 2>&1 | sed -n 's/^Parsing took \([0-9]*\) ms$/\1/p')
  end=$(date +%s.%N)
  p=$(python3 -c "print(f'{$p / 1000:.6f}')")
  vp=$(python3 -c "print(f'{$mid - $start:.6f}')")
  pp=$(python3 -c "print(f'{$end - $mid:.6f}')")
  vorna_t+=("$v"); peer_t+=("$p"); vorna_p+=("$vp"); peer_p+=("$pp")
  echo "round $i: work vorna ${v}s xmllint ${p}s; process vorna ${vp}s xmllint ${pp}s"
done

python3 - "$size" "${vorna_t[*]}" "${peer_t[*]}" "${vorna_p[*]}" "${peer_p[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
def show(label, vs, ps):
    v = [float(x) for x in vs.split()]
    p = [float(x) for x in ps.split()]
    mv, mp = statistics.median(v), statistics.median(p)
    print(f"{label}: vorna median {mv:.4f}s ({min(v):.4f}-{max(v):.4f}), {size / mv / 1e6:.1f} MB/s; "
          f"xmllint median {mp:.4f}s ({min(p):.4f}-{max(p):.4f}); ratio {mv / mp:.2f}")
print(f"file: {size} bytes, 4000 elements")
show("work   ", sys.argv[2], sys.argv[3])
show("process", sys.argv[4], sys.argv[5])
print("goal: work ratio <= 2")
PY
