#!/usr/bin/env bash
# Builds the anchor fuzz target with clang's libFuzzer (ASan + UBSan) and runs it.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default /tmp/ormek-dns-anchor-fuzz).
# The target links only the parser (verification is never reached), so vesk-sqisign is
# replaced by a stub that refuses every signature.
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
vesk="$(dirname "$(dirname "$comp")")/vesk"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-dns-anchor-fuzz}"
mkdir -p "$out/corpus"
printf 'v=ormek1;t=tip;h=1;d=%064d;s=%0200d;k=0123456789abcdef;b=%064d;e=5' 0 0 0 > "$out/corpus/seed1"
cat > "$out/sqisign_stub.cpp" <<'STUB'
#include "vesk_sqisign/sqisign.hpp"
namespace vesk_sqisign {
vesk_core::Result<bool, std::string> verify(vesk_core::ByteSpan, vesk_core::ByteSpan, vesk_core::ByteSpan) {
  return vesk_core::Err(std::string("stub"));
}
}  // namespace vesk_sqisign
STUB
clang++-14 -std=gnu++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$comp/include" -I"$vesk/vesk-core/include" -I"$vesk/vesk-sqisign/include" \
  "$here/fuzz_anchor.cpp" "$comp/src/anchor.cpp" "$vesk/vesk-core/src/result.cpp" "$out/sqisign_stub.cpp" -o "$out/fuzz_anchor"
"$out/fuzz_anchor" "$out/corpus" -max_total_time="$secs" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/crash_"
