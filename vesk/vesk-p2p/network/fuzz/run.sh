#!/usr/bin/env bash
# Builds the combo-affinity fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default /tmp/vesk-p2p-network-fuzz).
# The host's own decoders have their targets in ../fuzz.
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
core="$(dirname "$(dirname "$comp")")/vesk-core"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-p2p-network-fuzz}"
mkdir -p "$out/corpus"
printf '{"crate":"serde","predicted_ms":12,"confidence":0.5}' > "$out/corpus/seed1"
clang++-14 -std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$comp/include" -I"$core/include" "$here/fuzz_combo.cpp" "$comp/src/combo.cpp" -lboost_json \
  -o "$out/fuzz_combo"
"$out/fuzz_combo" "$out/corpus" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/crash_"
