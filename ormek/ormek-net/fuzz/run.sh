#!/usr/bin/env bash
# Builds the heartbeat fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default /tmp/ormek-net-fuzz).
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
root="$(dirname "$(dirname "$comp")")"
core="$root/vesk/vesk-core"
codec="$root/vesk/vesk-codec"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-net-fuzz}"
mkdir -p "$out/corpus"
printf '{"height":7,"node":"n","tip_hash":"0x%064d"}' 0 > "$out/corpus/seed1"
clang++-14 -std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$comp/include" -I"$core/include" -I"$codec/include" "$here/fuzz_heartbeat.cpp" "$comp/src/peer_view.cpp" \
  "$codec/src/json_writer.cpp" "$codec/src/amount.cpp" "$core/src/hex.cpp" "$core/src/result.cpp" -lboost_json -lfmt -o "$out/fuzz_heartbeat"
"$out/fuzz_heartbeat" "$out/corpus" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/crash_"
