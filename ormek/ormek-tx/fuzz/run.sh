#!/bin/sh
# Builds the decoder fuzz targets of ormek-tx and ormek-events with clang + libFuzzer +
# ASan/UBSan in their own build directory and runs one of them over its corpus.
#   fuzz/run.sh <fuzz_tx_json|fuzz_event|fuzz_relay> [seconds]   (default 600)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:?target}
secs=${2:-600}
dir=${FUZZ_DIR:-/tmp/ormek-tx-fuzz}
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target "ormek-tx-$target" -j4
corpus="$dir/corpus/$target"
mkdir -p "$corpus"
seeds="$here/fuzz/corpus/${target#fuzz_}"
exec "$dir/build/ormek/ormek-tx/ormek-tx-$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$dir/" "$corpus" "$seeds"
