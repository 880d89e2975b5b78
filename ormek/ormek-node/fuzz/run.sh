#!/usr/bin/env bash
# Runs the ormek-node fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: apply_block_fuzz on_swarm_events_fuzz mempool_file_fuzz mempool_journal_fuzz
# block_intake_fuzz gossip_front_fuzz search_checkpoint_fuzz render_block_events_fuzz (the
# chain log's, the pipeline's and the relays' own are beside their code).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
