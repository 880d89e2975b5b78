#!/usr/bin/env bash
# Builds the WireGuard key-text fuzz target (decode_b64_32) with clang's libFuzzer
# (ASan + UBSan) and runs it.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default /tmp/ormek-net-wg-fuzz).
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
root="$(dirname "$(dirname "$comp")")"
core="$root/vesk/vesk-core"
platform="$root/vesk/vesk-platform"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-net-wg-fuzz}"
mkdir -p "$out/corpus"
printf 'xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=' > "$out/corpus/seed1"
printf ' \tHSMYQ5jxvlfmvUeVWFv4bFXlHtlaHQmORwZwIqaXCH8=\n' > "$out/corpus/seed2"
clang++-14 -std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$comp/include" -I"$core/include" -I"$platform/include" "$here/fuzz_b64.cpp" "$comp/src/wg.cpp" \
  "$platform/src/process.cpp" "$platform/src/signals.cpp" "$core/src/"*.cpp -lsodium -lfmt -o "$out/fuzz_b64"
"$out/fuzz_b64" "$out/corpus" -max_total_time="$secs" -max_len=256 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/crash_"
