#!/usr/bin/env bash
# Runs the block store's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while, inputs
# of up to 4 KiB, from the seeds written here.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s;
#   targets: block_store_fuzz (rows, reader rows, legacy manifest and chain text), meta_open_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-block-store-fuzz}"
# Seeds: a header-only JSON row, a manifest, a two-element chain text; meta values (a best
# marker, synced, a fold anchor, an index entry and its row).
c="$out/corpus_block_store_fuzz"
mkdir -p "$c" "$out/corpus_meta_open_fuzz"
printf '\001{"h":5,"hash":"abc","ts":1}' > "$c/seed-json-row"
printf '\0025000 x y 2 700\n' > "$c/seed-manifest"
printf '\003[{"header":{"height":1},"hash":"ab"},{"header":{"height":2}}]' > "$c/seed-chain"
printf '\000\010\000\000\000\000\000\000\000\005abc\001\010\000\000\000\000\000\000\000\003\002\050AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\005\002\001x\006\002\201z' \
  > "$out/corpus_meta_open_fuzz/seed-meta"
exec "$here/../../../scripts/fuzz-run" --option -max_len=4096 "$here/.." "${1:-600}" "${@:2}"
