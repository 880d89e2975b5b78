#!/usr/bin/env bash
# Runs the vesk-stark fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: proof_fuzz (proof bytes parsed, written back byte for byte, verified against a small
# constraint system: only the one valid proof, which starts the corpus, may verify).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The target writes its valid proof into the corpus directory it is given here, as the seed.
out="${FUZZ_BUILD_DIR:-/tmp/vesk-stark-fuzz}"
mkdir -p "$out/corpus_proof_fuzz"
export VESK_STARK_FUZZ_SEED_DIR="$out/corpus_proof_fuzz"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
