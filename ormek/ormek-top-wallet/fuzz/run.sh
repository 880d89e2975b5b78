#!/usr/bin/env bash
# Runs the dashboard wallet's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: shield_replies_fuzz (anchor, has, leaves and nullifier replies; nullifier_in_reply),
# note_index_fuzz (the counter text against an independent reading), orp1_fuzz (the
# proof-upload frame writer, read back), session_file_fuzz (the login session file against
# an independent JSON reading), request_bodies_fuzz (the six local-endpoint request records),
# pay_answers_fuzz (the payment paths' send, nullifier, balance, anchor and leaves answers and
# the job record's form), pay_journal_fuzz (the payment journal's reader, read back),
# payout_parse_fuzz (the payout address), note_lines_fuzz, scan_answers_fuzz, tag_frame_fuzz,
# registration_answers_fuzz (the note scanner's and the registration keepers' answers).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
