#!/usr/bin/env bash
# Runs the shield's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while. The
# targets build their valid spends themselves, so they have no seed files.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: wire_verify_fuzz (random wire parts and mutations of one valid spend: only the
# untouched one passes), envelope_fuzz (the envelope and tag readers and trial opening on
# any text), builders_fuzz (the v7 spend builders: refusals leave the store as it was, a
# passing build verifies).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
