#!/usr/bin/env bash
# Builds the component's fuzz target with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree (scripts/fuzz-tree) and runs it for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s; targets: tip_cache_fuzz)
# FUZZ_BUILD_DIR (default /tmp/ormek-top-sync-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components'.
set -euo pipefail
secs="${1:-600}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-sync-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(tip_cache_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-sync-%s ' "${targets[@]}")
# Seeds: a tip with white space, a signed one, a hash text.
c="$out/corpus_tip_cache_fuzz"
mkdir -p "$c"
printf ' 123\n' > "$c/seed-tip"
printf '+18446744073709551615' > "$c/seed-max"
printf '%064d' 0 > "$c/seed-hash"
status=0
for t in "${targets[@]}"; do
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-sync/ormek-top-sync-$t" "$out/corpus_$t" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=256 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
done
exit $status
