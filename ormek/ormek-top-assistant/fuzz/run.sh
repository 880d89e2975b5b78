#!/usr/bin/env bash
# Builds the assistant's fuzz targets with clang's libFuzzer (ASan + UBSan) in the shared
# clang tree and runs each for a while, starting from the seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: gguf_header_fuzz (the GGUF header reader, the repair plan and its stream),
# gpu_output_fuzz (`nvidia-smi` output of the memory and the load query), show_body_fuzz (the
# model server's capability answer and tool definitions), stream_lines_fuzz (the model
# server's stream lines and the answers' text hygiene), answers_fuzz (its tags list and whole
# chat answers), ai_manifest_fuzz (the AI and skills manifest records, the manifest's checks,
# version numbers), pull_lines_fuzz (a model pull's answer lines turned into status lines),
# skills_load_fuzz (the skill checks and the prompt block over any manifest), chat_body_fuzz
# (a web chat's request body and history), cloud_text_delta_fuzz (a streamed text delta read
# in place against its whole parse), cloud_sse_fuzz (the cloud stream's events),
# tool_args_fuzz and read_answers_fuzz (the tools' arguments and the node's answers to them).
# FUZZ_BUILD_DIR (default /tmp/ormek-top-assistant-fuzz) holds corpora and logs; FUZZ_TREE
# (default build/fuzz) the clang build (scripts/fuzz-tree), shared with other components'.
set -euo pipefail
secs="${1:-30}"
shift || true
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-assistant-fuzz}"
targets=("$@")
# Every target of this directory unless some are named.
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
tree="${FUZZ_TREE:-$root/build/fuzz}"
mkdir -p "$out"
"$root/scripts/fuzz-tree" "$tree" $(printf 'ormek-top-assistant-%s ' "${targets[@]}")
status=0
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus_$t"
  if [ -d "$here/seeds/$t" ]; then cp -n "$here/seeds/$t"/* "$out/corpus_$t/"; fi
  echo "== $t for ${secs}s"
  if ! "$tree/ormek/ormek-top-assistant/ormek-top-assistant-$t" "$out/corpus_$t" -max_total_time="$secs" \
       -rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1 -artifact_prefix="$out/crash_${t}_" \
       2>"$out/$t.log"; then
    echo "!! $t failed, see $out/$t.log"; status=1
  fi
  grep -E "^stat::number_of_executed_units" "$out/$t.log" || true
done
exit $status
