#!/usr/bin/env bash
# Builds the vesk-http fuzz targets with clang's libFuzzer (ASan + UBSan) and runs each
# for a while on a copy of the seed corpus.  Usage: fuzz/run.sh [seconds-per-target] [target...]
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-http-fuzz).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
core="$(dirname "$comp")/vesk-core"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-http-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(request query)
mkdir -p "$out"
# No -g: clang 14 cannot compile coroutines with sanitizers and debug info.
flags=(-std=gnu++20 -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED
       -I"$comp/include" -I"$core/include" -I"$comp/src")
libsrc=("$comp"/src/text.cpp "$comp"/src/http.cpp "$comp"/src/router.cpp "$comp"/src/query.cpp
        "$comp"/src/answer.cpp "$comp"/src/cors.cpp "$comp"/src/host_check.cpp "$comp"/src/compression.cpp "$comp"/src/head.cpp "$comp"/src/beast_impl.cpp "$core"/src/result.cpp)
exec 9>"$out/.build.lock"
flock 9
objs=()
for s in "${libsrc[@]}"; do
  o="$out/$(basename "$(dirname "$(dirname "$s")")")_$(basename "$s" .cpp).o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$comp/include" "$comp/src" -newer "$o" -print -quit)" ]; then
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$s" -o "$o"
  fi
  objs+=("$o")
done
flock -u 9
status=0
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" "$here/fuzz_$t.cpp" "${objs[@]}" -o "$bin" -lpthread -lz -lbrotlienc -lzstd
  work="$out/corpus_$t"
  mkdir -p "$work"
  cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
