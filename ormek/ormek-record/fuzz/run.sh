#!/bin/sh
# Builds the pure::inflate fuzz target with clang + libFuzzer + ASan/UBSan and runs it.
#   fuzz/run.sh [seconds]   (default 600)
# The corpus starts from the zstd-tool frames of the tests and lives in $FUZZ_DIR
# (default /tmp/ormek-inflate-fuzz).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
dir=${FUZZ_DIR:-/tmp/ormek-inflate-fuzz}
mkdir -p "$dir/corpus"
cxx=${CXX_FUZZ:-clang++-14}
flags="-std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
$cxx $flags -I"$here/include" -I"$here/src" -I"$root/vesk/vesk-core/include" \
  -DORMEK_RECORD_DICTIONARY_FILE="\"$here/data/v2-dictionary.zdict\"" \
  "$here/fuzz/inflate_fuzz.cpp" "$here"/src/inflate/*.cpp "$here/src/dictionary.cpp" \
  -lzstd -o "$dir/inflate_fuzz"
# Seeds: each test frame, behind a selector byte (1 = offer the dictionary).
for f in "$here"/tests/data/cli-frames/*.zst; do
  b=$(basename "$f" .zst)
  case "$b" in *-dict*) sel='\001' ;; *) sel='\000' ;; esac
  { printf "$sel"; cat "$f"; } > "$dir/corpus/$b"
done
exec "$dir/inflate_fuzz" -max_total_time="$secs" -max_len=70000 -timeout=10 -rss_limit_mb=4096 "$dir/corpus"
