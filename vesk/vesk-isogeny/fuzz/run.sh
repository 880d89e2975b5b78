#!/usr/bin/env bash
# Builds the vesk-isogeny fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree (scripts/fuzz-tree) and runs each for a while, seeded from the known-answer file.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (targets: public_key signature verify)
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-isogeny-fuzz) seeds, corpora and logs;
# FUZZ_TREE (default build/fuzz) the clang build, shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(public_key signature verify)
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'vesk-isogeny-fuzz-%s ' "${targets[@]}")
exec 9>"$out/.seeds.lock"
flock 9
# Seeds: the published keys and signatures.
seeds="$out/seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds/public_key" "$seeds/signature" "$seeds/verify"
  python3 - "$comp/tests/data/sqisign-lvl5-kat.txt" "$seeds" <<'PY'
import sys
path, out = sys.argv[1], sys.argv[2]
n = 0
for line in open(path):
    if line.startswith('pk = '):
        open(f'{out}/public_key/{n}', 'wb').write(bytes.fromhex(line[5:].strip()))
    elif line.startswith('sm = '):
        sig = bytes.fromhex(line[5:].strip())[:292]
        open(f'{out}/signature/{n}', 'wb').write(sig)
        if n == 0:
            open(f'{out}/verify/{n}', 'wb').write(sig)
        n += 1
PY
fi
flock -u 9
status=0
for t in "${targets[@]}"; do
  bin="$tree/vesk/vesk-isogeny/vesk-isogeny-fuzz-$t"
  work="$out/corpus_$t"
  mkdir -p "$work"
  cp -n "$seeds/$t/"* "$work/" 2>/dev/null || true
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=512 -timeout=20 \
       -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
