#!/usr/bin/env bash
# Builds the gauge's fuzz target with clang's libFuzzer (ASan + UBSan) in the shared clang
# tree (scripts/fuzz-tree) and runs it on a copy of the seed corpus.
# Usage: fuzz/run.sh [seconds]   (default 60)
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-kgauge-fuzz) corpus and log; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components' targets.
set -euo pipefail
secs="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-kgauge-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out/corpus"
"$root/scripts/fuzz-tree" "$tree" vesk-kgauge-fuzz-observe
cp -n "$here/corpus/"* "$out/corpus/" 2>/dev/null || true
echo "== observe for ${secs}s"
if ! "$tree/vesk/vesk-kgauge/vesk-kgauge-fuzz-observe" "$out/corpus" -max_total_time="$secs" -max_len=8192 \
     -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_" 2>"$out/fuzz.log"; then
  tail -40 "$out/fuzz.log"
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz.log" || true
