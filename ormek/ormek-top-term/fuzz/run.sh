#!/usr/bin/env bash
# Builds the terminal toolkit's fuzz targets with clang's libFuzzer (ASan + UBSan) in the
# shared clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: keys_fuzz (the key decoder over any reads), cell_filter_fuzz (the cell filter
# against an independent UTF-8 reading, and buffers fed raw bytes).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-term-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-term-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(keys_fuzz cell_filter_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-term-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-term/ormek-top-term-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
