#!/usr/bin/env bash
# SVG icon sanitiser benchmark: sanitises a 1 MiB SVG of 4000 elements with
# the library of build/, and beside it `xmllint --noout` (a plain
# well-formedness parse) of the same file. Both run pinned to BENCH_CPUS.
# Each round times one whole run of each (process start included for both:
# the driver sanitises once per process too); reported per round and as
# medians with the spread (lowest–highest), and Vorna's time over the peer's.
# Goal: the ratio at most 2.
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

time_of() { # prints the seconds one command takes
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{$end - $start:.6f}')"
}

vorna_t=()
peer_t=()
for i in $(seq 1 "$rounds"); do
  v=$(time_of taskset -c "$cpus" "$build/bench/catalog/catalog-bench-svg" "$tmp/icon.svg" 1)
  p=$(time_of taskset -c "$cpus" xmllint --noout "$tmp/icon.svg")
  vorna_t+=("$v")
  peer_t+=("$p")
  echo "round $i: vorna ${v}s  xmllint ${p}s"
done

python3 - "$size" "${vorna_t[*]}" "${peer_t[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1])
v = [float(x) for x in sys.argv[2].split()]
p = [float(x) for x in sys.argv[3].split()]
mv, mp = statistics.median(v), statistics.median(p)
print(f"file: {size} bytes, 4000 elements")
print(f"vorna sanitizeSVG: median {mv:.4f}s ({min(v):.4f}-{max(v):.4f}), {size / mv / 1e6:.1f} MB/s")
print(f"xmllint --noout:   median {mp:.4f}s ({min(p):.4f}-{max(p):.4f}), {size / mp / 1e6:.1f} MB/s")
print(f"ratio vorna/xmllint: {mv / mp:.2f} (goal <= 2)")
PY
