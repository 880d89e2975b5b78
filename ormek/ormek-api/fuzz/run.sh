#!/usr/bin/env bash
# Runs the ormek-api fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from its
# seeds in fuzz/seeds/ (if any).
# Usage: fuzz/run.sh [seconds] [target...]
# Targets: signed_tx_body_fuzz submission_body_fuzz talus_call_body_fuzz webhook_body_fuzz (differential
# against Boost.JSON) and signed_tx_roundtrip_fuzz submission_roundtrip_fuzz talus_call_roundtrip_fuzz
# (decoded bodies written back and read again, object and array forms), wallet_query_fuzz (the
# wallet lookup's query against a reference reading of the form).
# search_query_fuzz (the search query's decoding, then the handler over a small engine),
# receipt_settings_fuzz (receipt seed and numeric settings against independent readings),
# webhook_url_fuzz (registration of any URL over any resolver answer), hex32_fuzz,
# shielded_body_fuzz (shielded request bodies, proof upload frames, the unshield window file),
# shielded_reads_fuzz (the pool read routes' query strings over random small pools),
# shielded_op_fuzz (relayed transactions; shielded operations submitted as a peer's),
# mining_submission_fuzz (solution bodies, object and array forms, through the mining bridge's check),
# challenge_query_fuzz (the mining challenge's query and its float grammar against a regular expression).
# history_values_fuzz (stored values of the mining-history store, decoded and through a store on disk).
# dex_bodies_fuzz (exchange and send bodies against Boost.JSON, through their handlers; signature forms).
# usds_bodies_fuzz (stablecoin bodies through their routes' answers; the quote's query against a form reading).
# bridge_bodies_fuzz (native-bridge bodies, feed and burns records, burn identifiers).
# bridge_vault_ledger_fuzz (the bridge vault's seed and ledger files against plain readings).
# nation_bodies_fuzz (the nation routes' bodies against Boost.JSON, value_e6, the citizen query).
# usds_bridge_bodies_fuzz (the stablecoin bridge's POST bodies, then the bridge), lock_feed_file_fuzz
# (lock-feed files: torn tails, bad lines, appends read back, the stablecoin bridge over them).
# bridge_admin_file_fuzz (the bridges' admin state file: read, written back, both bridges opened over it).
# court_bodies_fuzz (the court's eight POST bodies through their routes; signature texts against OpenSSL).
# eth_rpc_fuzz (EVM endpoint answers through the balance reader's checks; keys hidden from texts).
# court_views_fuzz (the court's roots and docket queries, seat and honours lists, share-link roots).
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec "$here/../../../scripts/fuzz-run" "$here/.." "$@"
