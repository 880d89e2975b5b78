#!/usr/bin/env bash
# Runs the component's fuzz targets (clang's libFuzzer, ASan + UBSan), each for a while from the
# seeds written here; inputs of up to 64 KiB, less for the targets named below.
# Usage: fuzz/run.sh [seconds] [target...]   (default 600 s; targets: tip_cache_fuzz,
# backfill_decode_fuzz, gossip_intake_fuzz, live_tip_fuzz, ledger_answers_fuzz,
# tip_document_fuzz, markers_fuzz, snapshot_pull_fuzz, anchor_record_fuzz, pass2_answer_fuzz,
# spine_checkpoint_fuzz)
# Corpora, logs and the clang tree: see scripts/fuzz-run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="${FUZZ_BUILD_DIR:-/tmp/ormek-top-sync-fuzz}"
# Seeds: a tip with white space, a signed one, a hash text.
c="$out/corpus_tip_cache_fuzz"
mkdir -p "$c"
printf ' 123\n' > "$c/seed-tip"
printf '+18446744073709551615' > "$c/seed-max"
printf '%064d' 0 > "$c/seed-hash"
# Backfill answers: the busy reply, an empty legacy page, an empty JSON answer.
c="$out/corpus_backfill_decode_fuzz"
mkdir -p "$c"
printf 'ORMEKB1\0' > "$c/seed-busy"
printf 'H\0\0\0\0\0\0\0\0' > "$c/seed-empty-page"
printf '{"blocks":[{"header":{"height":7}},{}]}' > "$c/seed-json"
# Gossip payloads: a record frame, a JSON value, a sync_from message.
c="$out/corpus_gossip_intake_fuzz"
mkdir -p "$c"
printf '\xb5\x01\x05\0\0\0\0\0\0\0\x28\xb5\x2f\xfd\n--\n{"header":{"height":12}}\n--\n{"sync_from":1}' > "$c/seed-mixed"
# Seeds of the live-tip body: a good document, a fraction, a string, nested members.
c="$out/corpus_live_tip_fuzz"
mkdir -p "$c"
printf '{"height":12345}' > "$c/seed-good"
printf '{"height":1.0}' > "$c/seed-frac"
printf '{"height":"12"}' > "$c/seed-str"
printf '{"a":[{"b":{}}],"height":18446744073709551615}' > "$c/seed-max"
# The header service's page, the ledger tip document, the store markers.
c="$out/corpus_ledger_answers_fuzz"
mkdir -p "$c"
printf '{"floor":1,"tip":9,"headers":[{"height":1},5,[]]}' > "$c/seed-page"
printf '{"headers":[]}' > "$c/seed-empty"
c="$out/corpus_tip_document_fuzz"
mkdir -p "$c"
printf '{"height":3,"roots":{"wallet_state_root":[1,2,263,"x",-1,1.5]}}' > "$c/seed-doc"
c="$out/corpus_markers_fuzz"
mkdir -p "$c"
printf ' ormek-g3\n' > "$c/seed-netid"
printf 'foreign-chain-detected' > "$c/seed-foreign"
printf 'frontier-stall-heal-v7.2.5' > "$c/seed-heal"
printf 'ormek-/../x' > "$c/seed-climb"
# A whole small snapshot (P, one page, F) and an anchor record.
c="$out/corpus_snapshot_pull_fuzz"
mkdir -p "$c"
python3 - "$c/seed-snapshot" <<'PY'
import struct, sys
recs = b''
parent = bytes(32)
for h in range(3):
    hsh = bytes([h + 1]) * 32
    recs += struct.pack('<Q', h) + hsh + parent
    parent = hsh
p = b'P' + b'ORSN' + struct.pack('<HQQ', 1, 0, 2) + parent + struct.pack('<Q', 3)
s = b'S' + struct.pack('<Q', 3) + recs
f = b'F' + bytes(32) + struct.pack('<QQ', 0, 0)
open(sys.argv[1], 'wb').write(b''.join(struct.pack('<I', len(x)) + x for x in (p, s, f)))
PY
c="$out/corpus_anchor_record_fuzz"
mkdir -p "$c"
printf 'v=ormek1;t=tip;h=42;d=%064d;s=%0200d;k=0123456789abcdef;b=%064d;e=1700000000' 0 0 0 > "$c/seed-record"
printf '{"producer_pk_hex":"00ff"}' > "$c/seed-key"
printf '+7:%064d' 0 > "$c/seed-override"
# PASS-2 answers: a real page to mutate, the busy reply, an empty page.
c="$out/corpus_pass2_answer_fuzz"
mkdir -p "$c"
printf '#' > "$c/seed-page"
printf '#\0\x10\x01\0\x40\xff' > "$c/seed-page-changed"
printf 'ORMEKB1\0' > "$c/seed-busy"
printf 'H\0\0\0\0\0\0\0\0' > "$c/seed-empty-page"
# Spine turns: base 1, synced and verified 1000, tip 1000, 15 s on, chunk 10,000.
c="$out/corpus_spine_checkpoint_fuzz"
mkdir -p "$c"
printf '\0\0\x01\0\x03\xe8\0\x03\xe8\0\x03\xe8\0\x3a\x98\0\x27\x10' > "$c/seed-turn"
exec "$here/../../../scripts/fuzz-run" --option-for tip_cache_fuzz -max_len=256 \
  --option-for live_tip_fuzz -max_len=4096 --option-for markers_fuzz -max_len=8192 \
  --option-for anchor_record_fuzz -max_len=4096 --option-for spine_checkpoint_fuzz -max_len=1024 \
  "$here/.." "${1:-600}" "${@:2}"
