#!/usr/bin/env bash
# Runs the vesk-http fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while on a copy
# of its seed corpus (fuzz/corpus/<target>/).
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (targets: request query)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --short-names --seeds 'fuzz/corpus/%t' "$here/.." "$@"
