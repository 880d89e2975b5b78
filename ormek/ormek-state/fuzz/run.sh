#!/usr/bin/env bash
# Runs the ledger readers' fuzz target ormek-state-fuzz (clang's libFuzzer, ASan + UBSan) on a
# copy of the seeds in fuzz/corpus/.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600; target: state_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --binary ormek-state-fuzz --seeds fuzz/corpus \
  "$here/.." "${1:-600}" "${@:2}"
