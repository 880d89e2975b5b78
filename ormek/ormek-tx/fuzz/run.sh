#!/usr/bin/env bash
# Runs the decoder fuzz targets of ormek-tx and ormek-events (clang's libFuzzer, ASan +
# UBSan), each for a while from its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: tx_json_fuzz (the JSON readers of transactions, signed envelopes and batches),
# event_fuzz (the event readers, MessagePack both forms and JSON), relay_fuzz (the relayed
# transaction and the stem message). Whatever they accept must round-trip.
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
