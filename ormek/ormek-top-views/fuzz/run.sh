#!/usr/bin/env bash
# Runs the views' fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: status_records_fuzz (the six status records and a status inside a response),
# feed_conversion_fuzz (a feed through fetch, conversion and tip check), recent_rows_fuzz
# (a node's recent blocks), ledger_readers_fuzz (the ledger's answers and a whole refresh),
# df_fuzz (`df -Pk` output), stall_file_fuzz (the stall state file), sync_queue_fuzz (the
# node's sync-queue answer drawn as the queues tab), log_tail_fuzz (the sync log's tail),
# hub_scan_fuzz (the hub's challenge answer), integrity_readers_fuzz (the four integrity
# readers, the network view and comparisons), netmap_build_fuzz (the map model over any
# three answers, drawn), kgauge_samples_fuzz (two samples, a certificate and recent blocks
# measured and formatted), tip_answer_fuzz (the DoH matcher of the tip-source count),
# renderers_fuzz (both plain renderers over random statuses), ai_text_fuzz (the assistant's
# typed-line readers and the AI tab drawn from any conversation), cloud_key_fuzz (the key
# box and the cloud key's texts).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
