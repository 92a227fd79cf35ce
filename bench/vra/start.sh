#!/usr/bin/env bash
# Start benchmark: the time from the manager's Start to "running" of a socket
# application that is ready at once (the test tree's vra-testapp), beside the
# time the same program needs alone until it answers on its socket. Both run
# pinned to BENCH_CPUS; medians of BENCH_ROUNDS with the spread.
# Goal: the manager adds at most one readiness tick (200 ms).
#
#   bench/vra/start.sh [build-folder]          (default build)
#
# Environment: BENCH_CPUS (default 2-7), BENCH_ROUNDS (15). Not part of the
# test suite; never asserts anything.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build="${1:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cpus="${BENCH_CPUS:-2-7}"
rounds="${BENCH_ROUNDS:-15}"

taskset -c "$cpus" cmake --build "$build" --target vra-testapp vra-bench-start >/dev/null
tmp=$(mktemp -d /tmp/vorna-bench-vra-start.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
taskset -c "$cpus" "$build/src/vra/vra-bench-start" "$build/src/vra/vra-testapp" "$tmp" "$rounds"
