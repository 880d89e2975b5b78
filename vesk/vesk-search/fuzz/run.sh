#!/usr/bin/env bash
# Builds every fuzz target of vesk-search (fuzz/<name>_fuzz.cpp -> vesk-search-fuzz-<name>)
# with clang's libFuzzer (ASan + UBSan) in the shared clang tree (scripts/fuzz-tree) and
# runs each for the given seconds on a copy of its seed corpus (fuzz/corpus/<name>/).
# Usage: fuzz/run.sh [seconds]   (default 60)
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-search-fuzz) corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components' targets.
set -euo pipefail
secs="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-search-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
names=()
for src in "$here"/*_fuzz.cpp; do
  base="$(basename "$src" .cpp)"
  names+=("${base%_fuzz}")
done
targets=()
for n in "${names[@]}"; do targets+=("vesk-search-fuzz-$n"); done
"$root/scripts/fuzz-tree" "$tree" "${targets[@]}"
for n in "${names[@]}"; do
  mkdir -p "$out/$n/corpus"
  cp -n "$here/corpus/$n/"* "$out/$n/corpus/" 2>/dev/null || true
  echo "== $n for ${secs}s"
  if ! "$tree/vesk/vesk-search/vesk-search-fuzz-$n" "$out/$n/corpus" -max_total_time="$secs" -max_len=8192 \
       -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/$n/crash_" 2>"$out/$n/fuzz.log"; then
    tail -40 "$out/$n/fuzz.log"
    exit 1
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/$n/fuzz.log" || true
done
