#!/usr/bin/env bash
# Runs the dashboard executable's fuzz targets (clang's libFuzzer, ASan + UBSan), each for
# a while from its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: top_options_fuzz (options, truth rule, version order). The base's, the node host's,
# the wallet's, the assistant's, the web surface's and the views' own readers are fuzzed from
# their components' fuzz/run.sh.
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
