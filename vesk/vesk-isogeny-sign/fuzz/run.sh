#!/usr/bin/env bash
# Builds the vesk-isogeny-sign fuzz target with clang's libFuzzer (ASan + UBSan) in the
# shared clang tree (scripts/fuzz-tree) and runs it for a while from random seeds.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default
# /tmp/vesk-isogeny-sign-fuzz) corpus and logs; FUZZ_TREE (default build/fuzz) the clang build.
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-sign-fuzz}"
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" vesk-isogeny-sign-fuzz-lattice
bin="$tree/vesk/vesk-isogeny-sign/vesk-isogeny-sign-fuzz-lattice"
work="$out/corpus_lattice"
mkdir -p "$work"
if [ -z "$(ls -A "$work")" ]; then
  for n in 1 2 3 4 5 6 7 8; do head -c $((40 * n)) /dev/urandom > "$work/seed$n"; done
fi
echo "== fuzz_lattice for ${secs}s"
if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=512 -timeout=30 \
     -print_final_stats=1 -artifact_prefix="$out/crash_lattice_" 2>"$out/fuzz_lattice.log"; then
  tail -40 "$out/fuzz_lattice.log"
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_lattice.log" || true
