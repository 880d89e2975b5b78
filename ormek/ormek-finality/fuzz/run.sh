#!/bin/sh
# Builds the finality readers' fuzz target with clang + libFuzzer + ASan/UBSan in its own
# build directory and runs it.   fuzz/run.sh [seconds]   (default 600)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_DIR:-/tmp/ormek-finality-fuzz}
mkdir -p "$dir/corpus"
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target ormek-finality-fuzz -j4
h=$(seq -s, 1 32)
printf '\000{"height":32,"spine_block_hash":[%s],"order_hash":[%s],"validator_id":[%s],"signature":[]}' "$h" "$h" "$h" \
  > "$dir/corpus/seed-vote"
printf '\001%s, %s' "$(printf 'a%.0s' $(seq 64))" "$(printf 'B%.0s' $(seq 64))" > "$dir/corpus/seed-committee"
printf '\003%s@+100' "$(printf 'c%.0s' $(seq 64))" > "$dir/corpus/seed-pins"
{ printf '\004'; cat "$root/ormek/ormek-header/tests/data/sample_header.json"; } > "$dir/corpus/seed-header"
exec "$dir/build/ormek/ormek-finality/ormek-finality-fuzz" -max_total_time="$secs" -timeout=10 -artifact_prefix="$dir/" "$dir/corpus"
