#!/usr/bin/env bash
# Runs the ormek-updater fuzz target (clang's libFuzzer, ASan + UBSan) on a copy of fuzz/corpus,
# inputs of up to 70,000 bytes.
# Usage: fuzz/run.sh [seconds] [target...]   (default 30; target: release_announcement_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --seeds fuzz/corpus --option -max_len=70000 "$here/.." "$@"
