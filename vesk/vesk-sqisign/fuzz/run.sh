#!/usr/bin/env bash
# Runs the vesk-sqisign fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: hybrid_fuzz (the hybrid wire form, its verification and the SQIsign decoders on any
# bytes), ed25519_tables_fuzz (the repeated-key tables against verify_plain, OpenSSL and libsodium).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
