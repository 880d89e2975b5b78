#!/usr/bin/env bash
# Builds the local web surface's fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: vesk_open_fuzz (vesk:// URLs, console commands and the debounce file),
# serve_pages_fuzz (a name in the carried-page table, the wallet page's assembly, the
# signer-key block and the short link over any bytes), qparam_fuzz (the local API's query
# parameters), proxy_reply_fuzz (the node proxy's reply reader over any bytes and endings,
# chunked bodies round-tripped, base URLs), serve_reader_fuzz (the loopback web surface's
# request reader in receives of any size), serve_names_fuzz (page-name clean-up and the UI
# directory's file rule, never outside it).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-serve-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-serve-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-serve-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-serve/ormek-top-serve-$t" "$out/corpus_$t" -max_total_time="$secs" \
       -rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" \
       2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
