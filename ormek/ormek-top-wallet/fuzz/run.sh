#!/usr/bin/env bash
# Builds the dashboard wallet's fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: shield_replies_fuzz (anchor, has, leaves and nullifier replies; nullifier_in_reply),
# note_index_fuzz (the counter text against an independent reading), orp1_fuzz (the
# proof-upload frame writer, read back), session_file_fuzz (the login session file against
# an independent JSON reading), request_bodies_fuzz (the six local-endpoint request records),
# pay_answers_fuzz (the payment paths' send, nullifier, balance, anchor and leaves answers and
# the job record's form), pay_journal_fuzz (the payment journal's reader, read back),
# payout_parse_fuzz (the payout address), note_lines_fuzz, scan_answers_fuzz, tag_frame_fuzz,
# registration_answers_fuzz (the note scanner's and the registration keepers' answers).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-wallet-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-wallet-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-wallet-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-wallet/ormek-top-wallet-$t" "$out/corpus_$t" -max_total_time="$secs" \
       -rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" \
       2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
