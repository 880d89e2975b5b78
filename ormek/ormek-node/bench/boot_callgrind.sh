#!/bin/sh
# Instructions the replaying thread runs a block in replay+apply, in the replay with the
# boot's per-block step, and in the whole full-replay boot: a figure load does not move,
# for the boot's bookkeeping share, which wall and CPU times on a shared machine cannot
# separate from the noise between passes.
#
#   bench/boot_callgrind.sh build/release/ormek/ormek-node/ormek-node-bench
#
# Each pass runs alone under callgrind with collection on only inside its benchmark
# function (the exact name: a toggle on the lambdas inside would turn it off again), and
# only on the thread that enters it (the decoding workers stay uncounted).
# The log (ORMEK_BOOT_BENCH_BLOCKS, here 20,000 by default) is minted first at full speed
# under $ORMEK_BENCH_DIR. Needs valgrind; a pass takes a few minutes.
# Passes: ORMEK_CALLGRIND_PASSES (default all three, replay+apply first: the reference).
set -eu
bench=${1:?usage: boot_callgrind.sh path/to/ormek-node-bench}
blocks=${ORMEK_BOOT_BENCH_BLOCKS:-20000}
export ORMEK_BOOT_BENCH_BLOCKS="$blocks"
# Some fifty times slower, a pass would reach the 60 s rebuild interval that a real boot
# of this log never does; the benchmark prices a rebuild's capture on its own.
export ORMEK_BOOT_BENCH_GAP_SECS="${ORMEK_BOOT_BENCH_GAP_SECS:-86400}"
# ORMEK_CALLGRIND_OUT keeps the callgrind files there (for callgrind_annotate).
if [ -n "${ORMEK_CALLGRIND_OUT:-}" ]; then
  out=$ORMEK_CALLGRIND_OUT
  mkdir -p "$out"
else
  out=$(mktemp -d "${TMPDIR:-/tmp}/boot-callgrind.XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi

"$bench" --benchmark_filter='^BM_BootSeqRead/' >/dev/null 2>&1

count() {  # the summed Ir of the thread files that counted anything
  cat "$out/$1".* | awk '/^summary:/ { s += $2 } END { printf "%.0f", s }'
}

ref=
for pass in ${ORMEK_CALLGRIND_PASSES:-BM_BootReplayApply BM_BootReplayStep BM_BootFullReplay}; do
  rm -f "$out/$pass".*
  valgrind --tool=callgrind --collect-atstart=no --separate-threads=yes \
    --toggle-collect="*::${pass}(benchmark::State&, int)" --callgrind-out-file="$out/$pass.%p" \
    "$bench" --benchmark_filter="^${pass}/round:1/1/" >/dev/null 2>"$out/$pass.log" ||
    { cat "$out/$pass.log" >&2; exit 1; }
  ir=$(count "$pass")
  [ -n "$ref" ] || ref=$ir
  awk -v p="$pass" -v ir="$ir" -v ref="$ref" -v n="$blocks" \
    'BEGIN { printf "%-20s %15.0f Ir  %10.0f Ir a block  %+.3f%% vs replay+apply\n", p, ir, ir / n, 100 * (ir / ref - 1) }'
done
