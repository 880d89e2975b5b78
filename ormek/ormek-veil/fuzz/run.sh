#!/usr/bin/env bash
# Builds the veil's fuzz targets (scan, placeholder round trip, ledger summary, rewrite texts) with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree (scripts/fuzz-tree) and runs each for a while on a copy of the seed corpus.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (target: scan, roundtrip, summary, rewrite)
# Environment: FUZZ_BUILD_DIR (default /tmp/ormek-veil-fuzz) corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components' targets.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-veil-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(scan roundtrip summary rewrite)
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-veil-fuzz-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  bin="$tree/ormek/ormek-veil/ormek-veil-fuzz-$t"
  work="$out/corpus_$t"
  mkdir -p "$work"
  cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
