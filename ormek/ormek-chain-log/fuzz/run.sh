#!/usr/bin/env bash
# Runs the ormek-chain-log fuzz targets (record decoding, block readers and slices; clang's
# libFuzzer, ASan + UBSan), each for a while.
# Usage: fuzz/run.sh [seconds] [target...]
#   (targets: decode_record_fuzz block_readers_fuzz block_read_slices_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
