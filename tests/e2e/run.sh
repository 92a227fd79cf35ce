#!/usr/bin/env bash
# Browser tests: starts the given Vorna binary on a free loopback port with a temporary
# data directory, runs node's test runner over tests/e2e (headless Chromium through
# playwright-core; most test files start further instances of the same binary for a
# clean state), and stops it. Screenshots of each flow's end state go to
# build/test-output/e2e/ (or VORNA_E2E_ARTIFACTS).
#   usage: bash tests/e2e/run.sh [path/to/vorna]
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/vorna}"
if [ ! -x "$bin" ]; then
  echo "e2e: Vorna binary '$bin' not found or not executable (build it first)" >&2
  exit 1
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
if [ ! -d node_modules/playwright-core ]; then
  echo "e2e: playwright-core is missing; run scripts/install-deps" >&2
  exit 1
fi

port="$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})')"
data="$(mktemp -d -t vorna-e2e-main-XXXXXX)"
# Its own runtime directory keeps its single-instance locks apart from any other Vorna.
mkdir -m 700 "$data/run"
DISPLAY='' WAYLAND_DISPLAY='' VORNA_TIPS_URL=off XDG_RUNTIME_DIR="$data/run" "$bin" -addr "127.0.0.1:$port" -data "$data/data" >"$data/vorna-stdout.log" 2>&1 &
pid=$!
cleanup() {
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  rm -rf "$data"
}
trap cleanup EXIT

ready=0
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/api/session" 2>/dev/null; then ready=1; break; fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "e2e: Vorna did not answer on 127.0.0.1:$port; its output:" >&2
  cat "$data/vorna-stdout.log" >&2 || true
  exit 1
fi

# The browser libraries are embedded at build time from static/vendor/.
if ! curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/vendor/manifest.json"; then
  echo "e2e: $bin was built without static/vendor/ (run scripts/install-deps, then build again)" >&2
  exit 1
fi

# So are the application icon sets drawn by scripts/gen-icons.js.
if ! curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/icons/apps/v1/files.webp"; then
  echo "e2e: $bin was built without static/icons/apps/ (run scripts/install-deps, then build again)" >&2
  exit 1
fi

# And the built-in wallpapers drawn by scripts/gen-wallpapers.js.
if ! curl -fsS -o /dev/null "http://127.0.0.1:$port/@admin/wallpapers/.thumb/wallpaper-1256.webp"; then
  echo "e2e: $bin was built without static/wallpapers/ (run scripts/install-deps, then build again)" >&2
  exit 1
fi

export VORNA_BIN="$bin"
export VORNA_E2E_URL="http://127.0.0.1:$port"
# Test files after the binary run alone; by default every one.
files=("${@:2}")
[ ${#files[@]} -eq 0 ] && files=(tests/e2e/)
# One browser per core at most: on a small machine more only make each test slower.
jobs=$(nproc); [ "$jobs" -gt 3 ] && jobs=3
tap="$data/tap.txt"
set +e
node --test --test-concurrency="${VORNA_E2E_JOBS:-$jobs}" --test-timeout=600000 "${files[@]}" 2>&1 | tee "$tap"
rc=${PIPESTATUS[0]}
set -e
# The failures again, last, so the end of a long log says what failed and why.
if [ "$rc" != 0 ]; then
  echo "e2e: failed tests:"
  awk '/^ *not ok /{keep=1; n=0} keep{print; if (++n >= 40 || /^ *\.\.\.$/) keep=0}' "$tap"
fi
exit "$rc"
