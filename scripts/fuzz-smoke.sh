#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its seed corpus.
set -euo pipefail
build=$1
seconds=${2:-15}
status=0
while IFS= read -r target; do
  name=$(basename "$target")
  corpus_src=$(dirname "$(realpath --relative-to="$build" "$target")")
  work=$(mktemp -d)
  if [ -d "$corpus_src/corpus" ]; then cp -r "$corpus_src/corpus/." "$work/"; fi
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -50 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done < <(find "$build/fuzz" -type f -executable -not -path '*/CMakeFiles/*' | sort)
exit $status
