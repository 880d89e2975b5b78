#!/bin/sh
# Builds the header deserializer fuzz target with clang + libFuzzer + ASan/UBSan in its
# own build directory and runs it.   fuzz/run.sh [seconds]   (default 600)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_DIR:-/tmp/ormek-header-fuzz}
mkdir -p "$dir/corpus"
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target ormek-header-fuzz -j4
# Seeds: the sample header as JSON (selector 2) and an empty page (selector 0).
{ printf '\002'; cat "$here/tests/data/sample_header.json"; } > "$dir/corpus/seed-json"
printf '\000\000\000\000\000\000\000\000\000' > "$dir/corpus/seed-empty-page"
exec "$dir/build/ormek/ormek-header/ormek-header-fuzz" -max_total_time="$secs" -timeout=10 "$dir/corpus"
