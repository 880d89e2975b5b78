#!/usr/bin/env bash
# Builds the ormek-top fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: top_options_fuzz (options, truth rule, version order),
# manifest_fuzz (the release manifest decoder), sig2_fuzz (the detached-signature check),
# boot_marker_fuzz (the boot count against an independent reading), http_get_fuzz (the
# plain GET over any answer and any URL), status_records_fuzz (the six status records and a
# status inside a response), anchor_answer_fuzz (the DNS anchor line over any resolver
# answer), node_files_fuzz (the boot progress file, the log's last line, the node-id and
# peer-id files), poll_answers_fuzz (the five poll answers applied to the status cells),
# feed_conversion_fuzz (a feed through fetch, conversion and tip check), recent_rows_fuzz
# (a node's recent blocks), ledger_readers_fuzz (the ledger's answers and a whole refresh),
# df_fuzz (`df -Pk` output), stall_file_fuzz (the stall state file), sync_queue_fuzz (the
# node's sync-queue answer drawn as the queues tab), log_tail_fuzz (the sync log's tail),
# hub_scan_fuzz (the hub's challenge answer), integrity_readers_fuzz
# (the four integrity readers, the network view and comparisons), netmap_build_fuzz (the map
# model over any three answers, drawn), kgauge_samples_fuzz (two samples, a certificate and
# recent blocks measured and formatted), tip_answer_fuzz (the DoH
# matcher of the tip-source count), renderers_fuzz (both plain renderers over random statuses), payout_parse_fuzz (the payout address
# parser, its words rule and display forms), tag_frame_fuzz (the shielded scanner's tags
# frame and tags answer, re-encoded, and the leaf ranges of its candidates), scan_answers_fuzz
# (the scanner's leaves, single-leaf, anchor and nullifier answers and their bounds),
# gguf_header_fuzz (the GGUF header check over any file; a planned repair streamed whole and
# inspected again), registration_answers_fuzz (the pool flag, the registration query with and
# without an alternate key, the attempt's answer), note_lines_fuzz (the note listener's event lines),
# ai_text_fuzz (the assistant's typed-line readers and the AI tab drawn from any conversation),
# cloud_key_fuzz (the key box and the cloud key's texts). The assistant's, the node host's, the
# wallet's and the web surface's own readers are fuzzed from their components' fuzz/run.sh.
# FUZZ_BUILD_DIR (default /tmp/ormek-top-fuzz) holds corpora and logs; FUZZ_TREE (default
# build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top/ormek-top-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
