#!/bin/sh
# Builds the ledger readers' fuzz target with clang + libFuzzer + ASan/UBSan in the shared
# clang tree (scripts/fuzz-tree) and runs it on a copy of the seeds.   fuzz/run.sh [seconds]
# (default 600). FUZZ_BUILD_DIR (default /tmp/ormek-state-fuzz) holds the corpus; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components' targets.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_BUILD_DIR:-/tmp/ormek-state-fuzz}
tree=${FUZZ_TREE:-$root/build/fuzz}
mkdir -p "$dir/corpus"
"$root/scripts/fuzz-tree" "$tree" ormek-state-fuzz
cp -n "$here/fuzz/corpus/"* "$dir/corpus/" 2>/dev/null || true
exec "$tree/ormek/ormek-state/ormek-state-fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$dir/corpus"
