#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its seed corpus, up to
# `parallel` targets at once (each is one process on one core).
set -euo pipefail
build=$1
seconds=${2:-15}
parallel=${3:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

fuzz_one() {
  local target=$1 name corpus_src work
  name=$(basename "$target")
  corpus_src=$(dirname "$(realpath --relative-to="$build" "$target")")
  work=$(mktemp -d)
  if [ -d "$corpus_src/corpus" ]; then cp -r "$corpus_src/corpus/." "$work/"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$logs/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -50 "$logs/$name.log"
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
}

status=0
running=0
while IFS= read -r target; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done < <(find "$build/fuzz" -type f -executable -not -path '*/CMakeFiles/*' | sort)
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
