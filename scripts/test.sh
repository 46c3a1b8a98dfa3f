#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
started_all=$SECONDS

# Line tables only (-g1): every sanitizer report and failing assertion still names file and
# line, and compiling takes about a third less time than with full debug information.
debug_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The libFuzzer targets (clang), each run for a short bounded time, side by side.
started=$SECONDS
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_flags[@]}" \
  -DMURVANE_BUILD_FUZZERS=ON -DMURVANE_BUILD_TESTS=OFF -DMURVANE_BUILD_BENCHMARKS=OFF -DMURVANE_BUILD_GTK=OFF
cmake --build build-fuzz -j "$jobs"
bash scripts/fuzz-smoke.sh build-fuzz "${MURVANE_FUZZ_SECONDS:-15}" "$jobs"
echo "stage build-fuzz: $((SECONDS - started)) s"

# The toolkit-free suites under AddressSanitizer with UndefinedBehaviorSanitizer (leaks
# reported, undefined behaviour fatal), then under ThreadSanitizer, each in a build folder of
# its own. Nothing is suppressed: a report fails the test that caused it.
sanitized_stage() {
  local folder=$1 sanitizers=$2
  local started=$SECONDS
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_flags[@]}" -DMURVANE_WERROR=ON \
    -DMURVANE_BUILD_GTK=OFF -DMURVANE_BUILD_BENCHMARKS=OFF "-DMURVANE_SANITIZE=$sanitizers"
  cmake --build "$folder" -j "$jobs"
  (cd "$folder" && ctest --output-on-failure -j "$jobs" --timeout 600 -E '^web\.')
  echo "stage $folder ($sanitizers): $((SECONDS - started)) s"
}
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  sanitized_stage build-asan "address;undefined"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 sanitized_stage build-tsan thread

# The program, its tests and benchmarks (built, not run: benchmarks print figures, not verdicts).
started=$SECONDS
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_flags[@]}" -DMURVANE_WERROR=ON
cmake --build build -j "$jobs"
echo "stage build (compile): $((SECONDS - started)) s"
started=$SECONDS
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
echo "stage build (tests): $((SECONDS - started)) s"
echo "all stages: $((SECONDS - started_all)) s"
