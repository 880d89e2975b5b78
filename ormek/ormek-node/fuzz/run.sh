#!/usr/bin/env bash
# Builds the ormek-node fuzz targets with clang's libFuzzer (ASan + UBSan) through CMake
# (-DORMEK_FUZZ=ON) and runs each for a while.  Usage: fuzz/run.sh [seconds] [target...]
# Targets: apply_block_fuzz on_swarm_events_fuzz mempool_file_fuzz mempool_journal_fuzz
# block_intake_fuzz gossip_front_fuzz search_checkpoint_fuzz render_block_events_fuzz (the
# chain log's, the pipeline's and the relays' own are beside their code).
# FUZZ_BUILD_DIR (default /tmp/ormek-node-fuzz) holds corpora and logs; FUZZ_TREE (default build/fuzz)
# the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-node-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(apply_block_fuzz on_swarm_events_fuzz mempool_file_fuzz mempool_journal_fuzz
  block_intake_fuzz gossip_front_fuzz search_checkpoint_fuzz render_block_events_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-node-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-node/ormek-node-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; status=1
  fi
done
exit $status
