#!/bin/sh
# Builds the libFuzzer targets with clang (ASan + UBSan) into $1 (default /tmp/vesk-db-fuzz).
# Run e.g.: /tmp/vesk-db-fuzz/fuzz_sst_reader -max_total_time=600 corpus/
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-/tmp/vesk-db-fuzz}
mkdir -p "$out/obj"
flags="-std=gnu++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined \
  -I$here/include -I$here/src -I$root/vesk/vesk-core/include -I$root/vesk/vesk-blake3/include"
objs=""
for src in "$here"/src/*.cpp "$root"/vesk/vesk-core/src/*.cpp "$root"/vesk/vesk-blake3/src/*.cpp; do
  extra=""
  case "$src" in
    *blake3_sse41.cpp) extra="-msse4.1" ;;
    *blake3_avx2.cpp) extra="-mavx2" ;;
    *blake3_avx512.cpp) extra="-mavx512f -mavx512vl" ;;
  esac
  o="$out/obj/$(basename "$(dirname "$(dirname "$src")")")-$(basename "$src" .cpp).o"
  clang++-14 $flags -fsanitize=fuzzer-no-link $extra -c "$src" -o "$o"
  objs="$objs $o"
done
for t in fuzz_sst_reader fuzz_wal_replay; do
  clang++-14 $flags -fsanitize=fuzzer "$here/fuzz/$t.cpp" $objs -llz4 -lz -lfmt -lpthread -o "$out/$t"
done
echo "built in $out"
