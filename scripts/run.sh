#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURVANE_BUILD_TESTS=OFF -DMURVANE_BUILD_BENCHMARKS=OFF
cmake --build build --target murvane
exec build/src/platform/gtk/murvane "$@"
