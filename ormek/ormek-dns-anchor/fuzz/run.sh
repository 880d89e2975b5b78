#!/usr/bin/env bash
# Runs the DNS anchor's fuzz target (clang's libFuzzer, ASan + UBSan) for a while from its
# seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: anchor_fuzz (decode, the signed message and base64 on any record text).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
