#!/usr/bin/env bash
# Runs the finality readers' fuzz target (clang's libFuzzer, ASan + UBSan) for a while from
# its seeds in fuzz/seeds/, and a header seed made here from the header's sample.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: finality_fuzz (the first byte picks the reader: vote JSON, committee, sign seed,
# trusted-producer pins, the producer gate on a header read from JSON).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-finality-fuzz}"
# The gate's seed is the header tests' sample, so it follows their format.
mkdir -p "$out/corpus_finality_fuzz"
{ printf '\004'; cat "$here/../../ormek-header/tests/data/sample_header.json"; } >"$out/corpus_finality_fuzz/header"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
