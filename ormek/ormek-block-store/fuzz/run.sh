#!/bin/sh
# Builds the block store fuzz target with clang + libFuzzer + ASan/UBSan in its own build
# directory and runs it.   fuzz/run.sh [seconds]   (default 600)
# Optimised: the field code below needs more registers than an -O0 build leaves its asm.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_DIR:-/tmp/ormek-block-store-fuzz}
mkdir -p "$dir/corpus"
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target ormek-block-store-fuzz -j4
# Seeds: a header-only JSON row, a manifest, a two-element chain text.
printf '\001{"h":5,"hash":"abc","ts":1}' > "$dir/corpus/seed-json-row"
printf '\0025000 x y 2 700\n' > "$dir/corpus/seed-manifest"
printf '\003[{"header":{"height":1},"hash":"ab"},{"header":{"height":2}}]' > "$dir/corpus/seed-chain"
exec "$dir/build/ormek/ormek-block-store/ormek-block-store-fuzz" -max_total_time="$secs" -rss_limit_mb=2048 \
  -timeout=10 "$dir/corpus"
