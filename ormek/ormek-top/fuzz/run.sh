#!/usr/bin/env bash
# Builds the ormek-top fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: relay_request_fuzz (the relay's request reader and routing split),
# shield_replies_fuzz (anchor, has, leaves and nullifier replies; nullifier_in_reply),
# note_index_fuzz (the counter text against an independent reading), orp1_fuzz (the
# proof-upload frame writer, read back), session_file_fuzz (the login session file against
# an independent JSON reading), top_options_fuzz (options, truth rule, version order),
# manifest_fuzz (the release manifest decoder), sig2_fuzz (the detached-signature check),
# boot_marker_fuzz (the boot count against an independent reading), http_get_fuzz (the
# plain GET over any answer and any URL), anchor_answer_fuzz (the DNS anchor line over any resolver
# answer), node_files_fuzz (the boot progress file, the log's last line, the node-id and
# peer-id files), poll_answers_fuzz (the five poll answers applied to the status cells),
# vesk_open_fuzz (vesk:// URLs, console commands and the debounce file), serve_pages_fuzz (a name in the carried-page
# table, the wallet page's assembly, the signer-key block and the short link over any bytes),
# request_bodies_fuzz (the six local-endpoint request records), qparam_fuzz (the local API's
# query parameters), proxy_reply_fuzz (the node proxy's reply reader over any bytes and
# endings, chunked bodies round-tripped, base URLs), serve_reader_fuzz (the loopback web
# surface's request reader in receives of any size), serve_names_fuzz (page-name clean-up and
# the UI directory's file rule, never outside it), payout_parse_fuzz (the payout address
# parser, its words rule and display forms), tag_frame_fuzz (the shielded scanner's tags
# frame and tags answer, re-encoded, and the leaf ranges of its candidates), scan_answers_fuzz
# (the scanner's leaves, single-leaf, anchor and nullifier answers and their bounds),
# gguf_header_fuzz (the GGUF header check over any file; a planned repair streamed whole and
# inspected again), registration_answers_fuzz (the pool flag, the registration query with and
# without an alternate key, the attempt's answer), note_lines_fuzz (the note listener's event lines),
# pay_answers_fuzz (the payment paths' send, nullifier, balance, anchor and leaves answers and
# the job record's form), pay_journal_fuzz (the payment journal's reader, read back). The assistant's own readers are
# fuzzed from ormek-top-assistant/fuzz/run.sh, the views' from
# ormek-top-views/fuzz/run.sh.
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
