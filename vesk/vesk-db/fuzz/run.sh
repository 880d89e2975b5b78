#!/usr/bin/env bash
# Runs the vesk-db fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: sst_reader_fuzz (any bytes opened as a table file, then looked up, listed and
# streamed), wal_replay_fuzz (any bytes replayed as a write-ahead log).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
