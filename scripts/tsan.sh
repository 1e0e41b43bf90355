#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer (g++ -fsanitize=thread) and runs the tests
# that exercise threads: stable id generation across threads, the stores' concurrent
# readers and writer, and readers of one repository handle while another thread commits.
# Any data race fails the run (halt_on_error). Separate from the ASan build: the two
# sanitizers cannot share one binary.
#
#   bash scripts/tsan.sh            # build in build/tsan and run
#   VESK_TSAN_BUILD_DIR=dir bash scripts/tsan.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

build="${VESK_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs="$(nproc)"
flags="-fsanitize=thread -fno-omit-frame-pointer"

echo "== C++ concurrency tests under ThreadSanitizer" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DVESK_SANITIZE=OFF -DVESK_BUILD_PYTHON=OFF -DVESK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target core_tests file_backend_tests

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Some kernels place mappings where ThreadSanitizer's shadow memory must go; running
# without address randomisation avoids "unexpected memory mapping" aborts there.
run() {
  if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
    setarch "$(uname -m)" -R "$@"
  else
    "$@"
  fi
}
run "$build/core/core_tests" \
  --gtest_filter='StableId.*Threads*:ConcurrentReads.*:DenseWorker.*:VectorCacheTest.Concurrent*:VectorCacheTest.ABackground*'
# The approximate index: hnswlib holds its global lock while it takes link-list locks
# when an insertion raises the graph's top level, and takes link-list locks alone
# otherwise, which the lock-order check reports as a potential deadlock even in one
# thread; that check is off here (data races are still reported), and the one known race
# of hnswlib's own is suppressed (scripts/tsan.supp says why).
TSAN_OPTIONS="$TSAN_OPTIONS detect_deadlocks=0 suppressions=$root/scripts/tsan.supp" \
  run "$build/core/core_tests" --gtest_filter='DenseAnn*'
run "$build/file_backend/file_backend_tests" \
  --gtest_filter='*ReadersSeeWholeWritesWhileOneThreadWrites*:CrashConsistency.*:DenseCopy.ABackground*'
echo "== ThreadSanitizer: no data race" >&2
