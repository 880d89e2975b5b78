#!/usr/bin/env bash
# Builds the block store's fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree (scripts/fuzz-tree) and runs each for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s;
#   targets: block_store_fuzz (rows, reader rows, legacy manifest and chain text), meta_open_fuzz)
# FUZZ_BUILD_DIR (default /tmp/ormek-block-store-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components'.
set -euo pipefail
secs="${1:-600}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-block-store-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(block_store_fuzz meta_open_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-block-store-%s ' "${targets[@]}")
# Seeds: a header-only JSON row, a manifest, a two-element chain text; meta values (a best
# marker, synced, a fold anchor, an index entry and its row).
c="$out/corpus_block_store_fuzz"
mkdir -p "$c" "$out/corpus_meta_open_fuzz"
printf '\001{"h":5,"hash":"abc","ts":1}' > "$c/seed-json-row"
printf '\0025000 x y 2 700\n' > "$c/seed-manifest"
printf '\003[{"header":{"height":1},"hash":"ab"},{"header":{"height":2}}]' > "$c/seed-chain"
printf '\000\010\000\000\000\000\000\000\000\005abc\001\010\000\000\000\000\000\000\000\003\002\050AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\005\002\001x\006\002\201z' \
  > "$out/corpus_meta_open_fuzz/seed-meta"
status=0
for t in "${targets[@]}"; do
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-block-store/ormek-block-store-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; status=1
  fi
done
exit $status
