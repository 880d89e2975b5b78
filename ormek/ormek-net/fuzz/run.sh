#!/usr/bin/env bash
# Runs the heartbeat fuzz target (clang's libFuzzer, ASan + UBSan) for a while from its seeds
# in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: heartbeat_fuzz (Heartbeat::decode and hex32 on any bytes; accepted heartbeats
# round-trip).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
