#!/usr/bin/env bash
# Runs the program on this machine. When the service answers, the shipped build runs
# against it; when it does not, the stand-in service starts on 127.0.0.1 and the test build
# (pointed at the stand-in) runs instead. Without a display, Xvfb provides one.
#   tests/standin/run.sh [BUILD_FOLDER]        (default: build-gtk)
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$source_dir/build-gtk}" 2>/dev/null && pwd || echo "${1:-$source_dir/build-gtk}")"

[ -f "$build/CMakeCache.txt" ] || cmake -S "$source_dir" -B "$build" -G Ninja
service_host="$(sed -n 's/^MURVANE_SERVICE_HOST:STRING=//p' "$build/CMakeCache.txt")"

cleanup() { for pid in ${pids:-}; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
pids=""

if curl -sS -o /dev/null --max-time 5 "https://$service_host/" 2>/dev/null; then
  cmake --build "$build" --target murvane
  program="$build/src/program/murvane"
  echo "The service at $service_host answers: running $program"
else
  cmake --build "$build" --target murvane_test_program
  test_build="$build/e2e/program"
  program="$test_build/src/program/murvane"
  stand_in_host="$(sed -n 's/^MURVANE_SERVICE_HOST:STRING=//p' "$test_build/CMakeCache.txt")"
  bundle="$(sed -n 's/^MURVANE_TEST_CA_FILE:FILEPATH=//p' "$test_build/CMakeCache.txt")"
  authority="$(dirname "$bundle")"
  python3 "$source_dir/tests/standin/standin.py" authority "$authority"
  record="$build/standin.jsonl"
  python3 "$source_dir/tests/standin/standin.py" serve --port "${stand_in_host##*:}" \
    --cert "$authority/server.pem" --key "$authority/server.key" --record "$record" &
  pids="$!"
  echo "The service at $service_host does not answer: the stand-in serves https://$stand_in_host/"
  echo "(its requests are recorded in $record); running $program"
fi

if [ -z "${DISPLAY:-}" ]; then
  number=90
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
  Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp &
  pids="$pids $!"
  export DISPLAY=":$number"
  sleep 1
  echo "No display: Xvfb runs on $DISPLAY (screenshot: DISPLAY=$DISPLAY import -window root shot.png)"
fi
"$program"
