#!/usr/bin/env bash
# Runs the sync bookkeeping's fuzz target (clang's libFuzzer, ASan + UBSan) for a while, inputs
# of up to 4 KiB, from the seeds written here.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s; targets: load_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-sync-fuzz}"
# Seeds: watermarks of 16 bytes, two fetched range keys, then a few operations.
c="$out/corpus_load_fuzz"
mkdir -p "$c"
printf '\000\020\000\000\000\000\000\000\000\030\000\000\000\000\000\000\000\010\001\002\002f\001\002\005f\377\000\012\022\033\046\065' \
  > "$c/seed-resume"
printf '\000\017AAAAAAAAAAAAAAA\002\003abc\003\002xy\377\002\006' > "$c/seed-odd"
exec "$here/../../../scripts/fuzz-run" --option -max_len=4096 "$here/.." "${1:-600}" "${@:2}"
