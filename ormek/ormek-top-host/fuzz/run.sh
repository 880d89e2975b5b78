#!/usr/bin/env bash
# Builds the node host's fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: relay_request_fuzz (the relay's request reader and routing split), manifest_fuzz
# (the release manifest decoder), sig2_fuzz (the detached-signature check), boot_marker_fuzz
# (the boot count against an independent reading), anchor_answer_fuzz (the DNS anchor line over
# any resolver answer), node_files_fuzz (the boot progress file, the log's last line, the
# node-id and peer-id files), poll_answers_fuzz (the five poll answers applied to the status cells).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-host-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-host-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-host-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-host/ormek-top-host-$t" "$out/corpus_$t" -max_total_time="$secs" \
       -rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" \
       2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
