#!/usr/bin/env bash
# Runs the WireGuard key-text fuzz target (clang's libFuzzer, ASan + UBSan) for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: b64_fuzz (decode_b64_32 on any text; accepted and raw keys round-trip).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
