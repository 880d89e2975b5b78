#!/usr/bin/env bash
# Runs the tip-proof JSON reader's fuzz target (clang's libFuzzer, ASan + UBSan) for a while
# from its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: decode_json_fuzz (TipProof::decode_json on any bytes; an accepted proof reads back
# from its text to the same proof, and verify never faults).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
