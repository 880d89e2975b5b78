#!/usr/bin/env bash
# Runs the ormek-relays fuzz targets (backfill, a log opened from any bytes, ingest, WireGuard
# hello and manifest; clang's libFuzzer, ASan + UBSan), each for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (targets: backfill_budget_fuzz backfill_req_fuzz
#   backfill_resp_fuzz chainlog_open_fuzz ingest_reader_fuzz wg_hello_fuzz wg_manifest_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
