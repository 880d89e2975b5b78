#!/usr/bin/env bash
# Builds the sync bookkeeping's fuzz target with clang's libFuzzer (ASan + UBSan) in the
# shared clang tree (scripts/fuzz-tree) and runs it for a while.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s; targets: load_fuzz)
# FUZZ_BUILD_DIR (default /tmp/ormek-sync-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build, shared with other components'.
set -euo pipefail
secs="${1:-600}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-sync-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(load_fuzz)
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-sync-%s ' "${targets[@]}")
# Seeds: watermarks of 16 bytes, two fetched range keys, then a few operations.
c="$out/corpus_load_fuzz"
mkdir -p "$c"
printf '\000\020\000\000\000\000\000\000\000\030\000\000\000\000\000\000\000\010\001\002\002f\001\002\005f\377\000\012\022\033\046\065' \
  > "$c/seed-resume"
printf '\000\017AAAAAAAAAAAAAAA\002\003abc\003\002xy\377\002\006' > "$c/seed-odd"
status=0
for t in "${targets[@]}"; do
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-sync/ormek-sync-$t" "$c" -max_total_time="$secs" -rss_limit_mb=2048 \
       -max_len=4096 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; tail -40 "$out/$t.log"; status=1
  fi
done
exit $status
