#!/usr/bin/env bash
# Runs the assistant's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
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
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
