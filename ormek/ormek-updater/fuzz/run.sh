#!/usr/bin/env bash
# Builds the ormek-updater fuzz target with clang's libFuzzer (ASan + UBSan) through CMake
# (-DORMEK_FUZZ=ON) and runs it on a copy of fuzz/corpus.
# Usage: fuzz/run.sh [seconds]   (default 30).  FUZZ_BUILD_DIR (default /tmp/ormek-updater-fuzz);
# FUZZ_TREE (default build/fuzz) the clang build (scripts/fuzz-tree), shared
# with other components' targets.
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-updater-fuzz}"
t=release_announcement_fuzz
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" "ormek-updater-$t"
mkdir -p "$out/corpus_$t"
cp -n "$here"/corpus/* "$out/corpus_$t"/ 2>/dev/null || true
echo "== $t for ${secs}s"
if ! "$tree/ormek/ormek-updater/ormek-updater-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
     -max_len=70000 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
  echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; exit 1
fi
grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
