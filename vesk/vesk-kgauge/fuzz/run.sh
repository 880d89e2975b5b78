#!/usr/bin/env bash
# Runs the gauge's fuzz target (clang's libFuzzer, ASan + UBSan) on a copy of the seed corpus
# (fuzz/corpus/), inputs of up to 8 KiB.
# Usage: fuzz/run.sh [seconds] [target...]   (default 60; target: observe)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --short-names --seeds fuzz/corpus --option -max_len=8192 \
  "$here/.." "${1:-60}" "${@:2}"
