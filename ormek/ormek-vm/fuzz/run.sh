#!/usr/bin/env bash
# Runs the ormek-vm fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: talus_call_fuzz (TalusCall::decode on any calldata; a decoded call encodes back
# byte for byte).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
