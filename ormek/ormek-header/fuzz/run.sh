#!/usr/bin/env bash
# Runs the header's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ and the seeds made here from the tests' sample header.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: header_fuzz (the first byte picks the v1 page, legacy page, JSON or MessagePack
# reader), json_text_fuzz (the whole-document decoders and the backfill answer),
# json_tree_fuzz (headers from parsed JSON trees).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-header-fuzz}"
sample="$here/../tests/data/sample_header.json"
# The sample header behind each target's selector byte, so the seeds follow its format.
mkdir -p "$out/corpus_header_fuzz" "$out/corpus_json_text_fuzz" "$out/corpus_json_tree_fuzz"
{ printf '\002'; cat "$sample"; } >"$out/corpus_header_fuzz/json"
for t in json_text_fuzz json_tree_fuzz; do
  { printf '\000'; cat "$sample"; } >"$out/corpus_$t/header"
  { printf '\001{"blocks":[5,{"header":'; cat "$sample"; printf '}]}'; } >"$out/corpus_$t/backfill"
  { printf '\001[{"found":true,"x":[[1]],"h":'; cat "$sample"; printf '}]'; } >"$out/corpus_$t/array"
done
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
