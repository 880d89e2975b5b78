#!/usr/bin/env bash
# Runs the vesk-isogeny-sign fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while
# from random seeds: lattice (inputs of up to 512 bytes), secret-key (up to 2820).
# Usage: fuzz/run.sh [seconds per target] [target...]   (targets: lattice secret-key)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
secs="${1:-30}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(lattice secret-key); fi
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-sign-fuzz}"
# Seeds: eight random inputs of 40 to 320 bytes in a corpus that is still empty.
for t in "${targets[@]}"; do
  work="$out/corpus_$t"
  mkdir -p "$work"
  if [ -z "$(ls -A "$work")" ]; then
    for n in 1 2 3 4 5 6 7 8; do head -c $((40 * n)) /dev/urandom > "$work/seed$n"; done
  fi
done
exec "$here/../../../scripts/fuzz-run" --short-names --option -timeout=30 \
  --option-for lattice -max_len=512 --option-for secret-key -max_len=2820 \
  "$here/.." "$secs" "${targets[@]}"
