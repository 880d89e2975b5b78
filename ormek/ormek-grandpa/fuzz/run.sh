#!/usr/bin/env bash
# Builds the GRANDPA fuzz targets with clang's libFuzzer (ASan + UBSan) and runs each for a
# while on a copy of the seed corpus.  Usage: fuzz/run.sh [seconds-per-target] [target...]
# Targets: wire guard round_file on_wire. Environment: FUZZ_BUILD_DIR (default
# /tmp/ormek-grandpa-fuzz).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
top="$(cd "$comp/../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-grandpa-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(wire guard round_file on_wire)
mkdir -p "$out"
incs=(-I"$comp/include" -I"$top/vesk/vesk-grandpa/include" -I"$top/vesk/vesk-core/include"
      -I"$top/vesk/vesk-codec/include" -I"$top/vesk/vesk-sqisign/include" -I"$top/vesk/vesk-codec/src"
      -I"$top/vesk/vesk-sqisign/src")
flags=(-std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer "${incs[@]}")
libsrc=("$comp"/src/signed.cpp "$comp"/src/wire.cpp "$comp"/src/guard.cpp "$comp"/src/spine_tree.cpp
        "$comp"/src/transport.cpp "$comp"/src/held.cpp "$top"/vesk/vesk-grandpa/src/*.cpp
        "$top"/vesk/vesk-codec/src/*.cpp "$top"/vesk/vesk-core/src/*.cpp
        "$top"/vesk/vesk-sqisign/src/ed25519.cpp "$top"/vesk/vesk-sqisign/src/ed25519_half.cpp
        "$top"/vesk/vesk-sqisign/src/edwards_decode.cpp)
exec 9>"$out/.build.lock"
flock 9
objs=()
for s in "${libsrc[@]}"; do
  o="$out/$(basename "$(dirname "$(dirname "$s")")")_$(basename "$s" .cpp).o"
  # A header newer than the object also rebuilds it: a changed class layout linked
  # against stale objects crashes in ways that look like findings.
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] ||
     [ -n "$(find "${incs[@]#-I}" -name '*.hpp' -newer "$o" -print -quit)" ]; then
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$s" -o "$o"
  fi
  objs+=("$o")
done
flock -u 9
status=0
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" "$here/fuzz_$t.cpp" "${objs[@]}" -o "$bin" -lsodium -lcrypto -lfmt -lpthread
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
