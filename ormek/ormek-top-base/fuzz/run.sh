#!/usr/bin/env bash
# Runs the dashboard base's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: http_get_fuzz (the plain GET over any answer and any URL).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
