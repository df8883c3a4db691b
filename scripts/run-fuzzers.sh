#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time; a crash fails the run.
set -euo pipefail
dir=${1:?fuzz build directory}
seconds=${2:-20}
shopt -s nullglob
for target in "$dir"/*_fuzz; do
  name=$(basename "$target")
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [[ -d "$corpus" ]] && cp -r "$corpus"/. "$work"/
  echo "== $name (${seconds}s)"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>&1 | tail -n 3
  rm -rf "$work"
done
