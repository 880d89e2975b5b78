#!/usr/bin/env bash
# Builds the ormek-node fuzz targets with clang's libFuzzer (ASan + UBSan) through CMake
# (-DORMEK_FUZZ=ON) and runs each for a while.  Usage: fuzz/run.sh [seconds] [target...]
# Targets: decode_record_fuzz backfill_resp_fuzz backfill_req_fuzz snapshot_fuzz
#          block_readers_fuzz chainlog_open_fuzz apply_block_fuzz ingest_reader_fuzz wg_hello_fuzz wg_manifest_fuzz.  FUZZ_BUILD_DIR (default /tmp/ormek-node-fuzz).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-node-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(decode_record_fuzz backfill_resp_fuzz backfill_req_fuzz snapshot_fuzz block_readers_fuzz chainlog_open_fuzz apply_block_fuzz ingest_reader_fuzz wg_hello_fuzz wg_manifest_fuzz)
# clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
# difference across sections"), so that one check is off.
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DORMEK_FUZZ=ON -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function" >/dev/null
status=0
for t in "${targets[@]}"; do
  cmake --build "$out" --target "ormek-node-$t" >/dev/null
  mkdir -p "$out/corpus_$t"
  echo "== $t for ${secs}s"
  if ! "$out/ormek/ormek-node/ormek-node-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
done
exit $status
