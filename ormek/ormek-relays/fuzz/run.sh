#!/usr/bin/env bash
# Builds the ormek-relays fuzz targets (backfill, a log opened from any bytes, ingest, WireGuard
# hello and manifest) with clang's libFuzzer (ASan + UBSan) in the shared clang tree
# (scripts/fuzz-tree) and runs each for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (targets: backfill_budget_fuzz backfill_req_fuzz
#   backfill_resp_fuzz chainlog_open_fuzz ingest_reader_fuzz wg_hello_fuzz wg_manifest_fuzz)
# FUZZ_BUILD_DIR (default /tmp/ormek-relays-fuzz) holds corpora and logs; FUZZ_TREE (default build/fuzz)
# the clang build, shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-relays-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(backfill_budget_fuzz backfill_req_fuzz backfill_resp_fuzz chainlog_open_fuzz ingest_reader_fuzz wg_hello_fuzz wg_manifest_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-relays-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-relays/ormek-relays-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; status=1
  fi
done
exit $status
