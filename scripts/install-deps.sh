#!/usr/bin/env bash
# Installs, with apt-get, everything the build, the tests, the benchmarks and the fuzz
# targets need on a Debian bookworm machine; with --demo, only what building the
# extension and running the demo need (scripts/demo.sh). Idempotent: packages already
# present are not touched, and apt-get runs only when something is missing.
set -euo pipefail

demo_packages=(
  g++ cmake ninja-build git pkg-config
  libssl-dev liblmdb-dev librust-blake3-dev libpq-dev libstemmer-dev libicu-dev
  python3 python3-dev python3-venv python3-pip
)

packages=(
  g++ cmake ninja-build make git pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev liblmdb-dev librust-blake3-dev
  python3 python3-dev python3-venv python3-pip python3-pytest python3-numpy
  # the PostgreSQL store: libpq to build it, the server its tests start themselves
  libpq-dev postgresql
  # the lexical lane's stemmers, and ICU for its unicode analysis
  libstemmer-dev libicu-dev
  # hnswlib (header-only), the approximate index's graph; the Python bindings of hnswlib
  # and FAISS, the peers bench/scale_bench.py measures beside it
  libhnswlib-dev python3-hnswlib python3-faiss
  # the MCP server's test with the official TypeScript SDK client (installed by npm ci);
  # npm is added below only when no npm is on PATH (a nodejs build that bundles npm
  # conflicts with Debian's npm package)
  nodejs
  # scripts/fuzz.sh: libFuzzer comes with clang's runtime; clang 19 is the first whose
  # C++23 support the standard library of bookworm (libstdc++ 12) accepts for std::expected.
  clang-19 libclang-rt-19-dev
)

demo=0
if [ "${1:-}" = "--demo" ]; then
  demo=1
  packages=("${demo_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "$demo" -eq 0 ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
