#!/usr/bin/env bash
# Runs the court's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while on a copy of
# its seed corpus (fuzz/corpus/<target>/), inputs of up to 4 KiB; after the JSON target,
# check_json.py reads its corpus back with Python's json.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (targets: json verify merkle)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-court-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
secs="${1:-30}"
shift || true
targets=("$@")
status=0
# The verify target seals its packet at start-up (SQIsign under ASan: seconds).
"$root/scripts/fuzz-run" --short-names --seeds 'fuzz/corpus/%t' --option -max_len=4096 \
  --option -timeout=60 "$here/.." "$secs" "${targets[@]}" || status=1
check=0
if [ ${#targets[@]} -eq 0 ]; then check=1; fi
for t in "${targets[@]}"; do if [ "$t" = json ]; then check=1; fi; done
if ((check)); then
  python3 "$here/check_json.py" "$tree/ormek/ormek-court/ormek-court-fuzz-json" "$out/corpus_json" || status=1
fi
exit $status
