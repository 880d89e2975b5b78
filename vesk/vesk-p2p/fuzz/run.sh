#!/usr/bin/env bash
# Runs the peer-decoder fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while on a
# copy of its seeds (fuzz/corpus/<target>/).
# Usage: fuzz/run.sh [seconds-per-target] [target...]
# Targets: gossip_rpc kad multiaddr public_key identify noise_payload combo (the swarm layer's
# combo-affinity parse).
# Corpora, logs and the clang tree: see scripts/fuzz-run; FUZZ_JOBS (build jobs, default: the
# processor count): see scripts/fuzz-tree.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" --short-names --seeds 'fuzz/corpus/%t' "$here/.." "$@"
