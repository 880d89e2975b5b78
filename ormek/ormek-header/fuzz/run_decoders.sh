#!/usr/bin/env bash
# Builds the JSON header decoder targets in the shared clang tree (scripts/fuzz-tree;
# ASan, UBSan, libFuzzer) and runs one:   fuzz/run_decoders.sh [seconds] [text|tree]
# (default 600 s, text). text: the whole-document decoders and the backfill answer;
# tree: headers from parsed JSON trees. FUZZ_TREE (default build/fuzz) the clang build;
# FUZZ_DIR (default /tmp/ormek-header-fuzz-json-<which>) the corpus, log and any crash.
set -euo pipefail
secs="${1:-600}"
which="${2:-text}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
tree="${FUZZ_TREE:-$root/build/fuzz}"
out="${FUZZ_DIR:-/tmp/ormek-header-fuzz-json-$which}"
work="$out/corpus"
mkdir -p "$work"
"$root/scripts/fuzz-tree" "$tree" "ormek-header-fuzz-json-$which"
bin="$tree/ormek/ormek-header/ormek-header-fuzz-json-$which"
sample="$here/../tests/data/sample_header.json"
{ printf '\000'; cat "$sample"; } > "$work/seed-header"
{ printf '\001{"blocks":[5,{"header":'; cat "$sample"; printf '}]}'; } > "$work/seed-backfill"
{ printf '\001[{"found":true,"x":[[1]],"h":'; cat "$sample"; printf '}]'; } > "$work/seed-array"
exec "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/crash_"
