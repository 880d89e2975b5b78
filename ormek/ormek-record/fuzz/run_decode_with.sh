#!/usr/bin/env bash
# Builds ormek-record-fuzz-decode-with in the shared clang tree (scripts/fuzz-tree; ASan, UBSan,
# libFuzzer) and runs it.   fuzz/run_decode_with.sh [seconds]   (default 600)
# FUZZ_TREE (default build/fuzz) the clang build; FUZZ_DIR (default /tmp/ormek-record-fuzz-decode-with)
# the corpus, log and any crash.
set -euo pipefail
secs="${1:-600}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
tree="${FUZZ_TREE:-$root/build/fuzz}"
out="${FUZZ_DIR:-/tmp/ormek-record-fuzz-decode-with}"
work="$out/corpus"
mkdir -p "$work"
"$root/scripts/fuzz-tree" "$tree" ormek-record-fuzz-decode-with
bin="$tree/ormek/ormek-record/ormek-record-fuzz-decode-with"
cp -n "$here/corpus/"* "$work/" 2>/dev/null || true
exec "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/crash_"
