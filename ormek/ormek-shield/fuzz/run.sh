#!/usr/bin/env bash
# Builds the ormek-shield fuzz targets with clang's libFuzzer (ASan + UBSan) in a build
# directory of their own and runs each for a while.
#   fuzz/run.sh [seconds-per-target] [target...]     targets: wire_verify envelope builders
# Environment: FUZZ_BUILD_DIR (default /tmp/ormek-shield-fuzz).
set -euo pipefail
secs="${1:-60}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-shield-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(wire_verify envelope builders)
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF >"$out.configure.log"
status=0
for t in "${targets[@]}"; do
  cmake --build "$out" --target "ormek-shield-fuzz-$t" >/dev/null
  work="$out/corpus_$t"
  mkdir -p "$work"
  echo "== fuzz_$t for ${secs}s"
  if ! "$out/ormek/ormek-shield/ormek-shield-fuzz-$t" "$work" -max_total_time="$secs" -rss_limit_mb=4096 \
       -max_len=70000 -timeout=30 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
