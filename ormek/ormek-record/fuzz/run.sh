#!/usr/bin/env bash
# Runs the record fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/; inflate_fuzz starts from the tests' zstd-tool frames, copied here.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: inflate_fuzz (pure::inflate against libzstd and the reused-buffer decode; the
# first byte offers the dictionary), decode_with_fuzz (decode_with on any bytes, and on any
# MessagePack body framed as version 1 and 2).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-record-fuzz}"
# Each test frame behind its selector byte (1: offer the built-in dictionary).
mkdir -p "$out/corpus_inflate_fuzz"
for f in "$here"/../tests/data/cli-frames/*.zst; do
  b="$(basename "$f" .zst)"
  case "$b" in *-dict*) sel='\001' ;; *) sel='\000' ;; esac
  { printf "$sel"; cat "$f"; } >"$out/corpus_inflate_fuzz/$b"
done
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
