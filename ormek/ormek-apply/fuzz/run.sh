#!/usr/bin/env bash
# Runs the ormek-apply fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: apply_fuzz (apply_tx_inner on transactions decoded from any JSON, over a small funded
# ledger: every refusal a value, every acceptance committed or refused by the commit).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
