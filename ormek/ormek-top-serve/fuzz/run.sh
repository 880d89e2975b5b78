#!/usr/bin/env bash
# Runs the local web surface's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from
# its seeds in fuzz/seeds/.
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: vesk_open_fuzz (vesk:// URLs, console commands and the debounce file),
# serve_pages_fuzz (a name in the carried-page table, the wallet page's assembly, the
# signer-key block and the short link over any bytes), qparam_fuzz (the local API's query
# parameters), proxy_reply_fuzz (the node proxy's reply reader over any bytes and endings,
# chunked bodies round-tripped, base URLs), serve_reader_fuzz (the loopback web surface's
# request reader in receives of any size), serve_names_fuzz (page-name clean-up and the UI
# directory's file rule, never outside it).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
