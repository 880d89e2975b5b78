#!/usr/bin/env bash
# Runs the node host's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: relay_request_fuzz (the relay's request reader and routing split), manifest_fuzz
# (the release manifest decoder), sig2_fuzz (the detached-signature check), boot_marker_fuzz
# (the boot count against an independent reading), anchor_answer_fuzz (the DNS anchor line over
# any resolver answer), node_files_fuzz (the boot progress file, the log's last line, the
# node-id and peer-id files), poll_answers_fuzz (the five poll answers applied to the status cells).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
