#!/usr/bin/env bash
# Runs every fuzz target of vesk-search (fuzz/<name>_fuzz.cpp -> vesk-search-fuzz-<name>; clang's
# libFuzzer, ASan + UBSan) for the given seconds on a copy of its seed corpus
# (fuzz/corpus/<name>/), inputs of up to 8 KiB.
# Usage: fuzz/run.sh [seconds] [name...]   (default 60)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --short-names --seeds 'fuzz/corpus/%t' \
  --option -max_len=8192 "$here/.." "${1:-60}" "${@:2}"
