#!/bin/sh
# Builds the tip-proof JSON reader fuzz target with clang + libFuzzer + ASan/UBSan in its
# own build directory and runs it.   fuzz/run.sh [seconds]   (default 600)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_DIR:-/tmp/ormek-tip-proof-fuzz}
mkdir -p "$dir/corpus"
cmake -S "$root" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF \
  -DORMEK_FUZZ=ON "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build "$dir/build" --target ormek-tip-proof-fuzz -j4
printf '{"version":0,"network_id":[111,114,109,101,107,45,103,51],"height":5,"roots":[[%s],[%s],[%s],[%s]],"flavor":"blake3_fingerprint","signature":[]}' \
  "$(seq -s, 1 32)" "$(seq -s, 1 32)" "$(seq -s, 1 32)" "$(seq -s, 1 32)" > "$dir/corpus/seed-object"
exec "$dir/build/ormek/ormek-tip-proof/ormek-tip-proof-fuzz" -max_total_time="$secs" -timeout=10 -artifact_prefix="$dir/" -max_len=70000 "$dir/corpus"
