#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it. When the service does not answer
# (as on a machine without network), the stand-in service runs on 127.0.0.1 and a test build
# pointed at it is started instead; without a display, Xvfb provides one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec bash tests/standin/run.sh build
