#!/usr/bin/env bash
# Builds the views' fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared clang
# tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: status_records_fuzz (the six status records and a status inside a response),
# feed_conversion_fuzz (a feed through fetch, conversion and tip check), recent_rows_fuzz
# (a node's recent blocks), ledger_readers_fuzz (the ledger's answers and a whole refresh),
# df_fuzz (`df -Pk` output), stall_file_fuzz (the stall state file), sync_queue_fuzz (the
# node's sync-queue answer drawn as the queues tab), log_tail_fuzz (the sync log's tail),
# hub_scan_fuzz (the hub's challenge answer), integrity_readers_fuzz (the four integrity
# readers, the network view and comparisons), netmap_build_fuzz (the map model over any
# three answers, drawn), kgauge_samples_fuzz (two samples, a certificate and recent blocks
# measured and formatted), tip_answer_fuzz (the DoH matcher of the tip-source count),
# renderers_fuzz (both plain renderers over random statuses), ai_text_fuzz (the assistant's
# typed-line readers and the AI tab drawn from any conversation), cloud_key_fuzz (the key
# box and the cloud key's texts).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-views-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-views-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-views-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-views/ormek-top-views-$t" "$out/corpus_$t" -max_total_time="$secs" \
       -rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" \
       2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
