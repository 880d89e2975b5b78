#!/bin/sh
# Builds the decoder fuzz targets of ormek-tx and ormek-events with clang's libFuzzer
# (ASan + UBSan) into $1 (default /tmp/ormek-tx-fuzz).
# Run e.g.: /tmp/ormek-tx-fuzz/fuzz_tx_json -max_total_time=600 -rss_limit_mb=2048 corpus_dir/
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
ev="$root/ormek/ormek-events"
out=${1:-/tmp/ormek-tx-fuzz}
mkdir -p "$out/obj"
flags="-std=gnu++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -I$here/include -I$ev/include -I$root/vesk/vesk-codec/include -I$root/vesk/vesk-core/include \
  -I$root/vesk/vesk-blake3/include -I$root/vesk/vesk-codec/src"
objs=""
for src in "$here"/src/tx_json.cpp "$here"/src/tx_encode.cpp "$here"/src/tx_kind.cpp "$here"/src/relay.cpp \
           "$ev"/src/*.cpp "$root"/vesk/vesk-codec/src/*.cpp "$root"/vesk/vesk-core/src/*.cpp \
           "$root"/vesk/vesk-blake3/src/*.cpp; do
  extra=""
  case "$src" in
    *blake3_sse41.cpp) extra="-msse4.1" ;;
    *blake3_avx2.cpp) extra="-mavx2" ;;
    *blake3_avx512.cpp) extra="-mavx512f -mavx512vl" ;;
  esac
  o="$out/obj/$(basename "$(dirname "$(dirname "$src")")")-$(basename "$src" .cpp).o"
  if [ ! -f "$o" ] || [ "$src" -nt "$o" ]; then
    clang++-14 $flags -fsanitize=fuzzer-no-link $extra -c "$src" -o "$o"
  fi
  objs="$objs $o"
done
for t in fuzz_tx_json fuzz_event fuzz_relay; do
  clang++-14 $flags -fsanitize=fuzzer "$here/fuzz/$t.cpp" $objs -lfmt -lpthread -o "$out/$t"
done
echo "built in $out"
