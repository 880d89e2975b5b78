#!/usr/bin/env bash
# Runs the ormek-pipeline fuzz targets (the snapshot reader; clang's libFuzzer, ASan + UBSan),
# each for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (targets: snapshot_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
