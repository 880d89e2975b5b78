#!/usr/bin/env python3
"""Writes the independent known answer for the sample header of the tests: the JSON text
of the header built with Python's json module (compact separators, members in field
order), the canonical cuts applied by plain string replacement, and the BLAKE3 id from the
b3sum tool. The sample is defined by simple byte patterns the C++ test rebuilds."""
import json, subprocess

def pat(n, mul, add):
    return [(i * mul + add) % 256 for i in range(n)]

h = {
    "version": 0,
    "network_id": list(b"ormek-g3"),
    "height": 7,
    "parent_hash": pat(32, 3, 1),
    "merge_parents": [],
    "timestamp_ms": 1760000000123,
    "nonce_sqisign": pat(292, 5, 2),
    "vdf_input": pat(32, 7, 3),
    "vdf_proof": {"y": [1, 2], "pi": [], "t": 5},
    "difficulty": 1 << 40,
    "wallet_state_root": pat(32, 11, 4),
    "dex_state_root": pat(32, 13, 5),
    "event_log_root": pat(32, 17, 6),
    "contract_state_root": pat(32, 19, 7),
    "state_transition_proof": {"bytes": pat(10, 23, 8), "public_inputs_hash": pat(32, 29, 9)},
    "txs_merkle_root": pat(32, 31, 10),
    "tx_count": 3,
    "veskc_artifact_proof": {"artifact_blake3": pat(32, 37, 11), "sqisign_sig": [], "sqisign_pubkey": [9],
                             "settle_tx": None},
    "sig_scheme": "Ed25519Hot",
    "producer": pat(32, 41, 12),
    "producer_sig": pat(64, 43, 13),
    "topology_commitment": None,
    "shielded_pool_root": pat(32, 47, 14),
    "extensions": [],
}
text = json.dumps(h, separators=(",", ":"))
canon = text.replace(',"topology_commitment":null', "", 1)
assert canon.endswith(',"extensions":[]}')
canon = canon[: -len(',"extensions":[]}')] + "}"
open("sample_header.json", "w").write(text)
open("sample_header.canonical.json", "w").write(canon)
digest = subprocess.run(["b3sum", "--no-names"], input=canon.encode(), capture_output=True, check=True).stdout.split()[0]
open("sample_header.id", "w").write(digest.decode() + "\n")
