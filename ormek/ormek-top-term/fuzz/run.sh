#!/usr/bin/env bash
# Runs the terminal toolkit's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while,
# starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: keys_fuzz (the key decoder over any reads), cell_filter_fuzz (the cell filter
# against an independent UTF-8 reading, and buffers fed raw bytes).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
