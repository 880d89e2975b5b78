#!/usr/bin/env bash
# Builds the vesk-isogeny fuzz targets with clang's libFuzzer (ASan + UBSan) and runs
# each for a while, seeded from the known-answer file.
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (targets: public_key signature verify)
# Environment: FUZZ_BUILD_DIR (default /tmp/vesk-isogeny-fuzz), FUZZ_CXX (clang++-14).
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
core="$(dirname "$comp")/vesk-core"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(public_key signature verify)
mkdir -p "$out"
flags=(-std=gnu++20 -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$comp/include" -I"$core/include")
libsrc=("$comp"/src/*.cpp "$core"/src/result.cpp)
exec 9>"$out/.build.lock"
flock 9
objs=()
for s in "${libsrc[@]}"; do
  o="$out/$(basename "$(dirname "$(dirname "$s")")")_$(basename "$s" .cpp).o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$comp/include" "$core/include" -newer "$o" -print -quit)" ]; then
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$s" -o "$o"
  fi
  objs+=("$o")
done
# Seeds: the published keys and signatures.
seeds="$out/seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds/public_key" "$seeds/signature" "$seeds/verify"
  python3 - "$comp/tests/data/sqisign-lvl5-kat.txt" "$seeds" <<'PY'
import sys
path, out = sys.argv[1], sys.argv[2]
n = 0
for line in open(path):
    if line.startswith('pk = '):
        open(f'{out}/public_key/{n}', 'wb').write(bytes.fromhex(line[5:].strip()))
    elif line.startswith('sm = '):
        sig = bytes.fromhex(line[5:].strip())[:292]
        open(f'{out}/signature/{n}', 'wb').write(sig)
        if n == 0:
            open(f'{out}/verify/{n}', 'wb').write(sig)
        n += 1
PY
fi
flock -u 9
status=0
for t in "${targets[@]}"; do
  bin="$out/fuzz_$t"
  "$cxx" "${flags[@]}" "$here/fuzz_$t.cpp" "${objs[@]}" -o "$bin" -lcrypto -lpthread
  work="$out/corpus_$t"
  mkdir -p "$work"
  cp -n "$seeds/$t/"* "$work/" 2>/dev/null || true
  echo "== fuzz_$t for ${secs}s"
  if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=512 -timeout=20 \
       -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" 2>"$out/fuzz_$t.log"; then
    status=1
    tail -40 "$out/fuzz_$t.log"
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_$t.log" || true
  fi
done
exit $status
