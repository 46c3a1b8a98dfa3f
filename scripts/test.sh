#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)

# The libFuzzer targets (clang), each run for a short bounded time.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMURVANE_BUILD_FUZZERS=ON -DMURVANE_BUILD_TESTS=OFF -DMURVANE_BUILD_BENCHMARKS=OFF -DMURVANE_BUILD_GTK=OFF
cmake --build build-fuzz -j "$jobs"
bash scripts/fuzz-smoke.sh build-fuzz "${MURVANE_FUZZ_SECONDS:-15}"

# The program, its tests and benchmarks (built, not run: benchmarks print figures, not verdicts).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVANE_WERROR=ON
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
