#!/usr/bin/env bash
# Builds the vesk-isogeny-sign fuzz target with clang's libFuzzer (ASan + UBSan) and
# runs it for a while from random seeds.
# Usage: fuzz/run.sh [seconds]   Environment: FUZZ_BUILD_DIR (default
# /tmp/vesk-isogeny-sign-fuzz), FUZZ_CXX (clang++-14).
set -euo pipefail
secs="${1:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
comp="$(dirname "$here")"
out="${FUZZ_BUILD_DIR:-/tmp/vesk-isogeny-sign-fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
mkdir -p "$out"
flags=(-std=gnu++20 -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$comp/include")
exec 9>"$out/.build.lock"
flock 9
objs=()
# The quaternion side only: the pairing code (and its field library) is not fuzzed here.
for name in quaternion lattice ideal reduction norm_equation; do
  s="$comp/src/$name.cpp"
  o="$out/$(basename "$s" .cpp).o"
  if [ ! -f "$o" ] || [ "$s" -nt "$o" ] || [ -n "$(find "$comp/include" -newer "$o" -print -quit)" ]; then
    "$cxx" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$s" -o "$o"
  fi
  objs+=("$o")
done
bin="$out/fuzz_lattice"
"$cxx" "${flags[@]}" "$here/fuzz_lattice.cpp" "${objs[@]}" -o "$bin" -lgmpxx -lgmp
flock -u 9
work="$out/corpus_lattice"
mkdir -p "$work"
if [ -z "$(ls -A "$work")" ]; then
  for n in 1 2 3 4 5 6 7 8; do head -c $((40 * n)) /dev/urandom > "$work/seed$n"; done
fi
echo "== fuzz_lattice for ${secs}s"
if ! "$bin" "$work" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=512 -timeout=30 \
     -print_final_stats=1 -artifact_prefix="$out/crash_lattice_" 2>"$out/fuzz_lattice.log"; then
  tail -40 "$out/fuzz_lattice.log"
  exit 1
fi
grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$out/fuzz_lattice.log" || true
