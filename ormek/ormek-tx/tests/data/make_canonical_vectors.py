#!/usr/bin/env python3
"""Known answers for the canonical encodings, built independently of the C++ encoder:
Python's json module writes the compact JSON (members in the order given here) and the
b3sum tool hashes it. Run from this directory; writes canonical_tx.txt and
../../../ormek-events/tests/data/canonical_events.txt (one line per sample:
kind TAB json TAB blake3-hex), and positional_tx.txt (the same transactions in the
positional array form: the kind name, then the field values in declaration order).
The samples mirror those built in the tests."""
import json, subprocess

def B(n): return [n] * 32
U128_MAX = 2**128 - 1
NOTE = 'a"b\\c\nd\x01\u00e9\x7f'

def canon(kind, fields):
    obj = {"kind": kind}
    for k, v in fields:
        obj[k] = v
    s = json.dumps(obj, separators=(",", ":"), ensure_ascii=False)
    s = s.replace(',"note_ciphertext":null', "", 1)
    return s

A = str  # amounts are decimal strings

TXS = [
    ("RegisterShieldedAddress", [("wallet", B(1)), ("pk_shield", B(2)), ("pk_encrypt", B(3)), ("pk_sqi", [1, 2, 3]), ("fee", A(10))]),
    ("RegisterShieldedAddress", [("wallet", B(1)), ("pk_shield", B(2)), ("pk_encrypt", None), ("pk_sqi", None), ("fee", A(0))]),
    ("Shield", [("from", B(1)), ("amount", A(1000)), ("cm", B(2)), ("fee", A(5)), ("note_ciphertext", None)]),
    ("Shield", [("from", B(1)), ("amount", A(1000)), ("cm", B(2)), ("fee", A(5)), ("note_ciphertext", "")]),
    ("Shield", [("from", B(1)), ("amount", A(1000)), ("cm", B(2)), ("fee", A(5)), ("note_ciphertext", NOTE)]),
    ("ShieldedSend", [("anchor", B(4)), ("nullifier", B(5)), ("extra_nullifiers", [B(6)]), ("cm_outs", [B(7), B(8)]), ("fee", A(3)), ("proof", []), ("note_ciphertexts", [None, "x", None])]),
    ("Unshield", [("to", B(9)), ("amount", A(U128_MAX)), ("anchor", B(4)), ("nullifier", B(5)), ("cm_outs", []), ("proof", [0, 255]), ("fee", A(0)), ("note_ciphertexts", [])]),
    ("Send", [("from", B(1)), ("to", B(2)), ("amount", A(1000)), ("token", B(0)), ("fee", A(10))]),
    ("Swap", [("from", B(1)), ("pool", B(2)), ("in_token", B(3)), ("in_amt", A(1)), ("min_out", A(2)), ("fee", A(3))]),
    ("LpDeposit", [("from", B(1)), ("pool", B(2)), ("token_a", B(3)), ("token_b", B(4)), ("amt_a", A(100)), ("amt_b", A(200)), ("fee_bps", 30), ("fee", A(1))]),
    ("LpWithdraw", [("from", B(1)), ("pool", B(2)), ("shares", A(7)), ("fee", A(1))]),
    ("UsdsMint", [("from", B(1)), ("ormek_amount", A(5)), ("fee", A(1))]),
    ("UsdsRedeem", [("from", B(1)), ("usds_amount", A(6)), ("fee", A(1))]),
    ("ContractCall", [("from", B(1)), ("contract", B(2)), ("method", [1, 2, 3, 4]), ("calldata", [9, 8]), ("gas_limit", 2**64 - 1), ("fee", A(1))]),
    ("ContractDeploy", [("from", B(1)), ("bytecode", [0x60, 0x80]), ("constructor_args", []), ("gas_limit", 0), ("fee", A(2))]),
    ("TokenDeploy", [("creator", B(1)), ("ticker", "ORM"), ("decimals", 18), ("initial_supply", A(10**30)), ("fee", A(1))]),
    ("ValidatorJoin", [("validator", B(1)), ("stake", A(5000)), ("fee", A(1))]),
    ("ValidatorLeave", [("validator", B(1)), ("fee", A(1))]),
    ("MandateCreate", [("id", "m-1"), ("agent", B(2)), ("max_amount", A(77)), ("purpose", 'rent "june"'), ("created_ts", 1700000000), ("expires_ts", 1800000000), ("fee", A(1))]),
    ("MandateClose", [("id", "m-1"), ("agent", B(2)), ("fee", A(1))]),
    ("BankPropose", [("id", "p1"), ("from", B(1)), ("to", B(2)), ("token", B(3)), ("amount", A(9)), ("proposer", B(4)), ("created_ts", 5), ("fee", A(1))]),
    ("BankApprove", [("id", "p1"), ("approver", B(5)), ("fee", A(1))]),
    ("BankExecute", [("id", "p1"), ("from", B(1)), ("to", B(2)), ("token", B(3)), ("amount", A(9)), ("executor", B(6)), ("fee", A(1))]),
    ("CitizenAttest", [("authority", B(1)), ("citizen", B(2)), ("cpr_hash", B(3)), ("fee", A(1))]),
    ("WelfareClaim", [("citizen", B(1)), ("fee", A(5))]),
    ("OraclePush", [("authority", B(1)), ("price_usd_e8", A(123456789)), ("fee", A(0))]),
    ("OracleDelegate", [("authority", B(1)), ("feeder", B(2)), ("fee", A(0))]),
    ("GaugePush", [("authority", B(1)), ("feed", B(2)), ("value_e6", A(-1500000)), ("reading_date", 20261217), ("attest_blake3", B(9)), ("fee", A(1))]),
    ("Unknown", []),
]

EVENTS = [
    ("HonorConferred", [("order", {"order": "Elefantordenen"}), ("rank", "Knight"), ("recipient", B(1)), ("citation", 'for "service"\n'), ("conferred_by", B(2))]),
    ("HonorConferred", [("order", {"order": "Ridderkorset"}), ("rank", ""), ("recipient", B(1)), ("citation", ""), ("conferred_by", B(2))]),
    ("Send", [("from", B(1)), ("to", B(2)), ("amount", A(1000)), ("token", B(0)), ("fee", A(10))]),
    ("Receive", [("from", B(1)), ("to", B(2)), ("amount", A(1000)), ("token", B(0))]),
    ("SwapExecuted", [("pool", B(1)), ("in_token", B(2)), ("in_amt", A(10)), ("out_token", B(3)), ("out_amt", A(9)), ("slippage_bps", 0), ("fee_paid", A(1))]),
    ("LpDeposited", [("pool", B(1)), ("amt_a", A(10)), ("amt_b", A(20)), ("shares_received", A(30))]),
    ("LpWithdrawn", [("pool", B(1)), ("shares_burned", A(10)), ("amt_a", A(20)), ("amt_b", A(30)), ("fees_realized", A(0))]),
    ("UsdsMinted", [("wallet", B(1)), ("ormek_locked", A(5)), ("usds_minted", A(6))]),
    ("UsdsRedeemed", [("wallet", B(1)), ("usds_burned", A(6)), ("ormek_released", A(5))]),
    ("ContractCall", [("contract", B(1)), ("method", [1, 2, 3, 4]), ("gas_used", 3), ("result_hash", B(2))]),
    ("ContractDeploy", [("creator", B(1)), ("contract_id", B(2)), ("bytecode_hash", B(3)), ("gas_used", 0)]),
    ("MintReward", [("miner", B(1)), ("height", 2**64 - 1), ("amount", A(U128_MAX))]),
    ("TokenDeployed", [("creator", B(1)), ("ticker", "\u00d8RM"), ("decimals", 255), ("initial_supply", A(0))]),
    ("ValidatorJoined", [("validator", B(1)), ("stake", A(5000))]),
    ("ValidatorLeft", [("validator", B(1)), ("refunded_stake", A(0))]),
    ("ShieldedSend", [("token_hint", B(0)), ("fee", A(3)), ("n_inputs", 2), ("n_outputs", 4294967295), ("proof_digest", B(5)), ("pool_root_at_proof", B(6))]),
    ("MandateCreated", [("id", "m-1"), ("agent", B(2)), ("max_amount", A(77)), ("purpose", "rent\t\x1f"), ("created_ts", 1700000000), ("expires_ts", 1800000000)]),
    ("MandateClosed", [("id", "m-1"), ("agent", B(2))]),
    ("BankProposed", [("id", "p1"), ("from", B(1)), ("to", B(2)), ("token", B(3)), ("amount", A(9)), ("proposer", B(4)), ("created_ts", 5)]),
    ("BankApproved", [("id", "p1"), ("approver", B(5))]),
    ("BankExecuted", [("id", "p1"), ("from", B(1)), ("to", B(2)), ("token", B(3)), ("amount", A(9))]),
    ("CitizenAttested", [("authority", B(1)), ("citizen", B(2))]),
    ("WelfareClaimed", [("citizen", B(1)), ("amount", A(500))]),
    ("GaugePushed", [("authority", B(1)), ("feed", B(2)), ("value_e6", A(-(2**127))), ("reading_date", 20261217), ("attest_blake3", B(9))]),
]

def b3(s):
    return subprocess.run(["b3sum", "--no-names"], input=s.encode(), capture_output=True, check=True).stdout.decode().strip()

def write(path, rows):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for kind, fields in rows:
            s = canon(kind, fields)
            assert "\t" not in s
            f.write(f"{kind}\t{s}\t{b3(s)}\n")

write("canonical_tx.txt", TXS)

with open("positional_tx.txt", "w", encoding="utf-8", newline="\n") as f:
    for kind, fields in TXS:
        arr = [kind] + [v for k, v in fields if not (kind == "Shield" and k == "note_ciphertext" and v is None)]
        f.write(json.dumps(arr, separators=(",", ":"), ensure_ascii=False) + "\n")
write("../../../ormek-events/tests/data/canonical_events.txt", EVENTS)
