#!/usr/bin/env bash
# Builds the legacy wire-verifier fuzz target with clang's libFuzzer (ASan + UBSan) in a
# build directory of its own and runs it.
#   fuzz/run.sh [seconds]
# Environment: FUZZ_BUILD_DIR (default /tmp/ormek-shield-legacy-fuzz).
set -euo pipefail
secs="${1:-60}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-shield-legacy-fuzz}"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF >"$out.configure.log"
cmake --build "$out" --target ormek-shield-legacy-fuzz-wire >/dev/null
work="$out/corpus"
mkdir -p "$work"
echo "== fuzz_legacy_wire for ${secs}s"
if ! "$out/ormek/ormek-shield-legacy/ormek-shield-legacy-fuzz-wire" "$work" -max_total_time="$secs" \
     -rss_limit_mb=4096 -max_len=140000 -timeout=30 -print_final_stats=1 \
     -artifact_prefix="$out/crash_" 2>"$out/fuzz.log"; then
  tail -40 "$out/fuzz.log"
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz.log" || true
