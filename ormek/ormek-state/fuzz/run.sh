#!/bin/sh
# Builds the ledger readers' fuzz target with clang + libFuzzer + ASan/UBSan in its own
# build directory and runs it on a copy of the seeds.   fuzz/run.sh [seconds]  (default 600)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_BUILD_DIR:-/tmp/ormek-state-fuzz}
mkdir -p "$dir/corpus"
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target ormek-state-fuzz -j4 >/dev/null
cp -n "$here/fuzz/corpus/"* "$dir/corpus/" 2>/dev/null || true
exec "$dir/build/ormek/ormek-state/ormek-state-fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 "$dir/corpus"
