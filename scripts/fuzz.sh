#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang tree (AddressSanitizer and
# UndefinedBehaviorSanitizer on all of our code) and runs each for a bounded
# time, starting from freshly written seed corpora.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
#   targets: envelope payload blob manifest json audit policy session redis_reply request (default: all), 60 s each.
# Seeds: the corpus writer's (valid signed inputs under fixed keys) and the
# small corpora kept in fuzz/corpus/<target>. Inputs found along the way stay
# in build/fuzz/corpus/<target>; a crash is
# saved as build/fuzz/artifacts/<target>-crash-<sha1> and fails the script.
# Replay one with: build/fuzz/fuzz/<target>_fuzz <file>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(envelope payload blob manifest json audit policy session redis_reply request)
fi
build_dir=build/fuzz

# The code needs C++23 <expected> from libstdc++, which clang accepts from
# version 19 on (installed by scripts/bootstrap.sh --fuzz).
find_clang() {
  for candidate in clang++-21 clang++-20 clang++-19 clang++; do
    command -v "$candidate" >/dev/null || continue
    if printf '#include <expected>\nstd::expected<int, int> f();\nint main() {}\n' |
        "$candidate" -std=c++23 -fsyntax-only -x c++ - 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
}
bash scripts/bootstrap.sh --fuzz
cxx=$(find_clang || true)
if [[ -z "$cxx" ]]; then
  echo "fuzz.sh: no clang++ that compiles C++23 <expected>; install clang-19 and libclang-rt-19-dev" >&2
  exit 1
fi

cmake_args=(-S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_COMPILER=$cxx"
            -DAMBREL_FUZZ=ON -DAMBREL_BUILD_TESTS=OFF -DAMBREL_BUILD_BENCH=OFF -DAMBREL_BUILD_EXAMPLES=OFF)
/usr/bin/cmake "${cmake_args[@]}" >/dev/null
/usr/bin/cmake --build "$build_dir" -j"$(nproc)"

rm -rf "$build_dir/seeds"
"$build_dir/fuzz/fuzz_corpus" "$build_dir/seeds"
mkdir -p "$build_dir/artifacts" "$build_dir/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s (log $log)"
  seeds=()
  for dir in "$build_dir/seeds/$target" "fuzz/corpus/$target"; do
    if [[ -d "$dir" ]]; then seeds+=("$dir"); fi
  done
  if "$build_dir/fuzz/${target}_fuzz" "$corpus" "${seeds[@]}" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -dict=fuzz/json.dict \
      -artifact_prefix="$build_dir/artifacts/$target-" -print_final_stats=1 >"$log" 2>&1; then
    grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$log" || true
  else
    failed+=("$target")
    grep -E "ERROR|SUMMARY|fuzz fixture|Test unit written" "$log" || tail -n 20 "$log"
  fi
done

if ((${#failed[@]})); then
  echo "fuzz.sh: failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz.sh: no failures"
