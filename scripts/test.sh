#!/usr/bin/env bash
# Runs every test on a fresh Debian bookworm machine: installs what is missing, checks
# the include layering (scripts/check-layers.sh), builds, runs the C++ tests (plain and
# under AddressSanitizer + UndefinedBehaviorSanitizer), then installs the Python package
# into a virtual environment and runs pytest on it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

echo "== include layering" >&2
bash scripts/check-layers.sh

jobs="$(nproc)"

# One throw-away PostgreSQL server for every test of the run (C++ and Python), on a Unix
# socket in a temporary directory, stopped and removed on exit.
pg_dir="$(mktemp -d)"
chmod 711 "$pg_dir"
stop_pg() {
  bash "$root/scripts/pg-server.sh" stop "$pg_dir/server" >/dev/null 2>&1 || true
  rm -rf "$pg_dir"
}
trap stop_pg EXIT
VESK_PG_URI="$(VESK_PG_SETTINGS="-c fsync=off" bash "$root/scripts/pg-server.sh" start "$pg_dir/server")"
export VESK_PG_URI
build="${VESK_TEST_BUILD_DIR:-$root/build/release}"
asan="${VESK_TEST_ASAN_DIR:-$root/build/asan}"

echo "== C++ build and tests" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" >&2
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON \
  -DVESK_BUILD_PYTHON=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$asan" --output-on-failure -j "$jobs"

echo "== Python package and tests" >&2
venv="$root/build/venv"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
VESK_BUILD_DIR="$build" "$venv/bin/pip" install --no-index --no-build-isolation \
  --force-reinstall --no-deps -q "$root"
# Run from outside the tree so the installed package is the one imported.
# VESK_BUILD_DIR lets the packaging tests run the wheel backend on the same build.
(cd "$root/build" && VESK_BUILD_DIR="$build" "$venv/bin/python" -m pytest -q "$root/python/tests")
echo "== all tests passed" >&2
