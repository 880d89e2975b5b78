#!/usr/bin/env bash
# Runs the legacy wire-verifier fuzz target (clang's libFuzzer, ASan + UBSan) for a while.
# It proves its valid v5, v4 and v6 spends itself, so it has no seed files.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: legacy_wire_fuzz (random wire parts and mutations of the valid spends: the
# untouched spends must pass, no altered one may).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
