#!/usr/bin/env bash
# Builds the peer-decoder fuzz targets with clang's libFuzzer (ASan + UBSan) in a
# build directory of their own, and runs each for a while on a copy of the seeds.
# Usage: fuzz/run.sh [seconds-per-target] [target...]
# Targets: gossip_rpc kad multiaddr public_key identify noise_payload.
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-p2p-fuzz), FUZZ_JOBS (build jobs, 2).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-p2p-fuzz}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(gossip_rpc kad multiaddr public_key identify noise_payload)
mkdir -p "$out"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# One build shared by the targets (and by concurrent runs: locked).
exec 9>"$out/.build.lock"
flock 9
if [ ! -f "$out/build/build.ninja" ]; then
  cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DORMEK_BUILD_TESTS=OFF -DORMEK_BUILD_BENCHES=OFF -DVESK_P2P_FUZZ=ON >"$out/configure.log"
fi
cmake --build "$out/build" -j "${FUZZ_JOBS:-2}" --target $(printf 'vesk-p2p-fuzz-%s ' "${targets[@]}") >"$out/build.log"
flock -u 9
status=0
for t in "${targets[@]}"; do
  bin="$out/build/vesk/vesk-p2p/vesk-p2p-fuzz-$t"
  work="$out/corpus_$t"
  mkdir -p "$work"
  cp -n "$here/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
