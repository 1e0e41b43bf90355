#!/usr/bin/env bash
# Fuzzes every decoder: builds the libFuzzer targets of fuzz/ with clang 19 and
# AddressSanitizer + UndefinedBehaviorSanitizer, replays the kept crash inputs of
# fuzz/regressions/ and the seeds of fuzz/corpus/, then runs each target for
# FUZZ_SECONDS seconds (default 20; 0 only replays), one target at a time. Fails when
# any target crashes, leaks, hangs or trips a sanitizer; the input that did it is left
# in build/fuzz/artifacts/<target>/.
#
# Environment: FUZZ_SECONDS (per target), FUZZ_TARGETS (space-separated subset, e.g.
# "node view"), VESK_FUZZ_BUILD_DIR (default build/fuzz), FUZZ_CC / FUZZ_CXX (default
# clang-19 / clang++-19).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

seconds="${FUZZ_SECONDS:-20}"
build="${VESK_FUZZ_BUILD_DIR:-$root/build/fuzz}"
cc="${FUZZ_CC:-clang-19}"
cxx="${FUZZ_CXX:-clang++-19}"
jobs="$(nproc)"

echo "== fuzz: building the targets with $cxx" >&2
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$jobs"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for f in fuzz/*_fuzz.cc; do
    t="$(basename "$f" _fuzz.cc)"
    targets+=("$t")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
common=(-timeout=10 -rss_limit_mb=2048)
# Inputs up to 8 KiB; the dictionary holds the formats' keys and kind names, to help the
# fuzzer past the first map key. (A replayed input is never cut to -max_len.)
fuzz_only=(-max_len=8192 -dict="$root/fuzz/vesk.dict")

passed=0
failed=0
failed_names=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: no target $t" >&2
    failed=$((failed + 1))
    failed_names+=("$t")
    continue
  fi
  log_dir="$build/logs"
  artifacts="$build/artifacts/$t"
  work="$build/work/$t"
  mkdir -p "$log_dir" "$artifacts" "$work"
  ok=1

  # Every kept input, once each: regressions first, then the seeds.
  inputs=()
  for d in "fuzz/regressions/$t" "fuzz/corpus/$t"; do
    if [ ! -d "$d" ]; then continue; fi
    while IFS= read -r -d '' f; do inputs+=("$f"); done < <(find "$d" -type f -print0 | sort -z)
  done
  if [ "${#inputs[@]}" -gt 0 ]; then
    if ! "$bin" "${common[@]}" -artifact_prefix="$artifacts/" "${inputs[@]}" \
        >"$log_dir/$t.replay.log" 2>&1; then
      echo "fuzz: $t: a kept input fails; see $log_dir/$t.replay.log" >&2
      tail -n 40 "$log_dir/$t.replay.log" >&2
      ok=0
    fi
  fi

  if [ "$ok" -eq 1 ] && [ "$seconds" -gt 0 ]; then
    # New inputs go to the work folder only; the committed folders are read.
    dirs=("$work")
    for d in "fuzz/corpus/$t" "fuzz/regressions/$t"; do
      if [ -d "$d" ]; then dirs+=("$d"); fi
    done
    if "$bin" "${common[@]}" "${fuzz_only[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${dirs[@]}" >"$log_dir/$t.log" 2>&1; then
      runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log_dir/$t.log" | tail -n 1)"
      cov="$(grep -o 'cov: [0-9]*' "$log_dir/$t.log" | tail -n 1 | cut -d' ' -f2)"
      echo "fuzz: $t: ${runs:-?} runs in ${seconds}s, coverage ${cov:-?} edges" >&2
    else
      echo "fuzz: $t: FAILED; log $log_dir/$t.log, input in $artifacts/" >&2
      tail -n 40 "$log_dir/$t.log" >&2
      ok=0
    fi
  fi

  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names+=("$t")
  fi
done

if [ "$failed" -ne 0 ]; then echo "fuzz: failing targets: ${failed_names[*]}" >&2; fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
