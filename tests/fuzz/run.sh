#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz with clang (a build directory of
# their own, only the fuzz targets) and runs each from its corpus for a
# bounded time, all at once up to the number of processors. Fails when any
# program finds a crash, a leak, a time-out or sanitizer report; the input
# that did it is kept in the build directory (crash-*, leak-*, timeout-*).
#
#   tests/fuzz/run.sh [seconds per program, default 25]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-${VORNA_FUZZ_SECONDS:-25}}"
build="${VORNA_FUZZ_BUILD:-build-fuzz}"
jobs=$(nproc)

# A build directory already configured for fuzzing (scripts/test's sanitizer
# build, which also holds the unit tests) is used as it is; otherwise one of
# only the fuzz programs. Line tables only (-g1): reports keep files and lines,
# the build stays short.
if ! grep -q '^VORNA_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVORNA_FUZZ=ON -DVORNA_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target fuzz_all

out="$build/fuzz-runs"
rm -rf "$out"
mkdir -p "$out"
programs=("$build"/tests/fuzz/fuzz_*)
run_one() {
  local prog="$1" name
  name=$(basename "$prog")
  name="${name#fuzz_}"
  # A scratch copy of the seeds: new inputs the run finds are not kept.
  local work="$out/$name"
  mkdir -p "$work/corpus"
  cp tests/fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:external_symbolizer_path=$symbolizer \
      UBSAN_OPTIONS=print_stacktrace=1:external_symbolizer_path=$symbolizer \
      "$prog" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" >"$work/log" 2>&1; then
    echo "fuzz $name: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $name: FAILED"
    tail -n 40 "$work/log"
    return 1
  fi
}
export -f run_one
# Reports name files and lines through the symbolizer of the compiler.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
export out seconds symbolizer
printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}
