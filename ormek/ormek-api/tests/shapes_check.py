#!/usr/bin/env python3
"""Checks the API shape fixtures against the member rules of each shape.

Every file in shapes_fixtures/ is named <Shape>.<case>.json. The file is read with
object_pairs_hook, so member order is seen as written, and numbers keep their text.
Each shape lists its members in order with a type and a presence rule:
  plain         always written, never null
  '?' suffix    always written, null when absent
  '~' suffix    left out (key included) when absent, never null
Shapes marked sorted are generic values: keys in ascending byte order.
Request shapes (<Shape>.<case>.object.json / .array.json) must hold the same values, the
array listing them in declaration order.
Exit status 0 when every fixture passes; the failures are printed otherwise.
"""
import json
import os
import re
import sys

# type codes: s text, i integer, f float (finite: with '.' or 'e'; else null), b boolean,
# a decimal-string amount, n bare-number amount, h32 array of 32 numbers 0..255,
# bytes array of numbers 0..255, L:<t> list, M:<t> text-keyed map, P:<t>,<t> pair,
# O:<Shape> nested record, any: anything.
SHAPES = {
    "ApiResponse": ([("ok", "b"), ("data", "any~"), ("error", "s~"), ("ts", "i")], False),
    "SupplyResponse": ([("native_supply", "a"), ("max_supply", "a"), ("minted_pct", "f")], False),
    "EventsStatusResponse": ([("subscribers", "i"), ("published", "i"), ("webhooks", "i"),
                              ("bus_capacity", "i"), ("wait_max_ms", "i")], False),
    "DagSnapshot": ([("blocks", "L:O:DagBlockView"), ("k", "i?"), ("updated_at_ms", "i")], False),
    "DagBlockView": ([("hash", "h32"), ("parent", "h32"), ("merge_parents", "L:h32"), ("height", "i"),
                      ("producer", "h32"), ("blue_score", "i"), ("is_blue", "b")], False),
    "NetworkTopologyResponse": ([("self_node_id", "s"), ("listen_addr", "s"), ("started", "b"),
                                 ("peer_count", "i"), ("deruvarav_round", "i"), ("mesh_quality", "s"),
                                 ("estimated_drop_rate", "f"), ("avg_block_latency_ms", "f"),
                                 ("blocks_received", "i"), ("messages_processed", "i"), ("fan_out", "i"),
                                 ("topics", "L:s"), ("bootstrap_peers", "L:s"), ("peers", "L:O:PeerInfo"),
                                 ("peer_heights", "M:i"), ("peer_views", "M:O:PeerChainView"),
                                 ("local_view", "O:PeerChainView?")], False),
    "PeerInfo": ([("peer_id", "s"), ("multiaddr", "s"), ("connected_since_ms", "i"), ("last_seen_ms", "i"),
                  ("protocols", "L:s"), ("agent_version", "s")], False),
    "PeerChainView": ([("node", "s"), ("height", "i"), ("tip_hash", "s?"), ("state_root", "s?"),
                       ("finalized", "i?"), ("ts_ms", "i"), ("seen_ms", "i"), ("tip_matches_local", "b?"),
                       ("state_root_matches_local", "b?")], False),
    "SyncQueueSnapshot": ([("in_flight", "L:O:InFlightRange"), ("done", "L:O:DoneRange"), ("chunk", "i"),
                           ("received_blocks", "i"), ("failed_ranges", "i"), ("now_ms", "i")], False),
    "InFlightRange": ([("from", "i"), ("to", "i"), ("peer", "s"), ("since_ms", "i"), ("busy", "i")], False),
    "DoneRange": ([("from", "i"), ("to", "i"), ("peer", "s"), ("ms", "i"), ("blocks", "i"), ("ok", "b"),
                   ("at_ms", "i")], False),
    "WebhookRecord": ([("id", "s"), ("url", "s"), ("tx_hash", "s?"), ("kinds", "L:s"), ("once", "b"),
                       ("created_ms", "i"), ("expires_ms", "i"), ("delivered", "i"), ("failed", "i"),
                       ("last_status", "i~"), ("last_error", "s~")], False),
    "SearchResponse": ([("results", "L:O:SearchHit"), ("total_results", "i"), ("page", "i"),
                        ("total_pages", "i"), ("query_time_ms", "i"), ("corrected_query", "s?")], False),
    "SearchHit": ([("doc_id", "s"), ("url", "s"), ("title", "s"), ("snippet", "s"), ("score", "f"),
                   ("ranking_factors", "O:RankingFactors?"), ("meta_description", "s?"), ("last_crawled", "i?"),
                   ("line", "i?"), ("line_text", "s?")], False),
    "RankingFactors": ([("tf_idf_score", "f"), ("page_rank_score", "f"), ("freshness_score", "f"),
                        ("quality_score", "f"), ("sap_boost", "f"), ("final_score", "f")], False),
    "Sequenced.tip": ([("seq", "i"), ("kind", "s"), ("height", "i"), ("ts_ms", "i")], False),
    "Sequenced.tx": ([("seq", "i"), ("kind", "s"), ("tx_hash", "s"), ("status", "s"), ("reason", "s~"),
                      ("ts_ms", "i")], False),
    "Sequenced.note": ([("seq", "i"), ("kind", "s"), ("epoch", "i"), ("index", "i"), ("vt", "i~"),
                        ("eph_pk", "s~"), ("height", "i"), ("ts_ms", "i")], False),
    "MiningChallenge": ([("height", "i"), ("vdf_input", "h32"), ("blake4_target", "i"), ("vdf_t", "i"),
                         ("net_hps", "f"), ("share_target", "i"), ("share_vdf_t", "i")], False),
    "MinersResponse": ([("height", "i?"), ("net_hps", "f"), ("live_miners", "i"), ("blocks_accepted", "i"),
                        ("shares_accepted", "i"), ("queued_solves", "i"), ("rejects", "L:P:s,i"),
                        ("my_hps", "f"), ("miners", "L:O:MinerEntry"), ("shielded_hps", "f"),
                        ("shielded_hps_pct", "f"), ("registered_shield_keys", "i?")], False),
    "MinerEntry": ([("wallet", "s"), ("rig", "s"), ("hash_rate", "f"), ("last_seen_secs_ago", "i"),
                    ("kind", "s"), ("shielded", "b?")], False),
    "HistoryResponse": ([("history", "L:O:HistoryPoint")], False),
    "HistoryPoint": ([("timestamp", "i"), ("hashrate", "f"), ("miners", "i")], False),
    "HistoryAgg": ([("sum_hashrate", "f"), ("max_hashrate", "f"), ("sum_miners", "f"), ("max_miners", "i"),
                    ("n", "i")], False),
    "GaugeNotReady": ([("ok", "b"), ("ready", "b"), ("reason", "s"), ("ts_ms", "i")], True),
    "Pools": ([("ok", "b"), ("pools", "L:O:PoolSummary")], True),
    "PoolSummary": ([("id", "s"), ("token_a", "s"), ("token_b", "s"), ("sym_a", "s"), ("sym_b", "s"),
                     ("reserve_a", "a"), ("reserve_b", "a"), ("lp_shares", "a"), ("fee_bps", "i")], True),
    "BridgeStatusResponse": ([("vault", "s"), ("vault_balance", "s"), ("vault_note_balance", "s?"),
                              ("relayer", "s?"), ("admin", "s?"), ("paused", "b"), ("lock_count", "i")], False),
    "LockRecord": ([("id", "i"), ("from", "s"), ("amount", "n"), ("dest_polygon_address", "s"), ("tx_hash", "s"),
                    ("part_tx_hashes", "L:s"), ("ts_ms", "i"), ("settled", "b")], False),
    "UsdsLockRecord": ([("id", "i"), ("from", "s"), ("amount", "n"), ("dest_polygon_address", "s"),
                        ("tx_hash", "s"), ("ts_ms", "i"), ("settled", "b")], False),
    "GaugeFeedResponse": ([("name", "s"), ("feed", "s"), ("value", "f?"), ("value_e6", "s?"),
                           ("reading_date", "i?"), ("height", "i?"), ("nonce", "i"), ("attest_blake3", "s?"),
                           ("fresh", "b")], False),
    "GaugeStatusResponse": ([("height", "i"), ("live_height", "a"), ("live", "b"), ("max_age_blocks", "i"),
                             ("feeder", "s"), ("feeds", "L:O:GaugeFeedResponse"), ("note", "s")], False),
    "CatResponse": ([("name", "s"), ("version", "s"), ("content_hash", "s"), ("text", "s~"), ("base64", "s~"),
                     ("bytes", "i"), ("read_via", "s"), ("verified", "b")], False),
    "DoorAnswer": ([("door", "O:DoorStatus"), ("ok", "b"), ("ts_ms", "i")], True),
    "DoorStatus": ([("deposits_paused", "b"), ("unshield_cap_active", "b"), ("unshield_cap_glyphs", "a?"),
                    ("unshield_used_glyphs", "a"), ("unshield_available_glyphs", "a?"),
                    ("unshield_window_secs", "i"), ("unshield_admitted_in_window", "i")], True),
    "AcceptanceReceipt": ([("schema", "s"), ("finality", "s"), ("kind", "s"), ("tx_id", "s"), ("wallet", "s?"),
                           ("req_nonce", "i?"), ("accepted_at_ms", "i"), ("accepted_at_height", "i?"),
                           ("settlement", "O:Settlement"), ("node_pubkey", "s"), ("key_provenance", "s"),
                           ("sig", "s")], True),
    "Settlement": ([("depth_blocks", "i"), ("earliest_settlement_height", "i?"), ("eta_seconds_estimate", "i"),
                    ("eta_basis_block_rate_mhz", "i"), ("eta_is_estimate", "b"), ("note", "s")], True),
    # request bodies (object and array forms)
    "Submission": ([("height", "i"), ("wallet", "s"), ("block", "any")], False),
    "WalletTalusCallRequest": ([("caller", "s"), ("call", "any"), ("fee", "i"), ("sig", "s"),
                                ("req_nonce", "i")], False),
    "SignedTx": ([("tx", "any"), ("from_pubkey", "h32"), ("nonce", "i"), ("sig_scheme", "any"), ("sig", "bytes"),
                  ("pubkey", "bytes")], False),
}


class Num:
    """A JSON number with its text kept."""

    def __init__(self, text, is_int):
        self.text, self.is_int = text, is_int


def load(path):
    with open(path, "rb") as f:
        raw = f.read().decode("utf-8")
    return json.loads(raw, object_pairs_hook=lambda pairs: ("obj", pairs),
                      parse_int=lambda t: Num(t, True), parse_float=lambda t: Num(t, False),
                      parse_constant=lambda t: Num(t, False))


def check_type(t, v, where, errs):
    if t == "any":
        return
    if t.startswith("L:"):
        if not isinstance(v, list):
            errs.append(f"{where}: not an array")
            return
        for i, e in enumerate(v):
            check_type(t[2:], e, f"{where}[{i}]", errs)
        return
    if t.startswith("M:"):
        if not (isinstance(v, tuple) and v[0] == "obj"):
            errs.append(f"{where}: not an object")
            return
        for k, e in v[1]:
            check_type(t[2:], e, f"{where}.{k}", errs)
        return
    if t.startswith("P:"):
        a, b = t[2:].split(",")
        if not isinstance(v, list) or len(v) != 2:
            errs.append(f"{where}: not a pair")
            return
        check_type(a, v[0], f"{where}[0]", errs)
        check_type(b, v[1], f"{where}[1]", errs)
        return
    if t.startswith("O:"):
        check_shape(t[2:], v, where, errs)
        return
    if t == "s" and not isinstance(v, str):
        errs.append(f"{where}: not a string")
    elif t == "a" and not (isinstance(v, str) and re.fullmatch(r"0|[1-9][0-9]{0,38}", v)):
        errs.append(f"{where}: not a decimal-string amount")
    elif t == "n" and not (isinstance(v, Num) and v.is_int and re.fullmatch(r"0|[1-9][0-9]*", v.text)):
        errs.append(f"{where}: not a bare amount number")
    elif t == "i" and not (isinstance(v, Num) and v.is_int):
        errs.append(f"{where}: not an integer")
    elif t == "f" and not (v is None or (isinstance(v, Num) and not v.is_int and
                                         re.fullmatch(r"-?[0-9]+(\.[0-9]+)?(e[+-][0-9]+)?", v.text))):
        errs.append(f"{where}: not a float with '.0' or a signed exponent: {getattr(v, 'text', v)!r}")
    elif t == "b" and not isinstance(v, bool):
        errs.append(f"{where}: not a boolean")
    elif t in ("h32", "bytes"):
        if not isinstance(v, list) or (t == "h32" and len(v) != 32) or not all(
                isinstance(e, Num) and e.is_int and 0 <= int(e.text) <= 255 for e in v):
            errs.append(f"{where}: not {'32 ' if t == 'h32' else ''}byte values")


def check_shape(name, v, where, errs):
    members, sorted_keys = SHAPES[name]
    if not (isinstance(v, tuple) and v[0] == "obj"):
        errs.append(f"{where}: {name} is not an object")
        return
    pairs = v[1]
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        errs.append(f"{where}: repeated key")
    got = dict(pairs)
    order = []
    for m, t in members:
        rule = t[-1] if t[-1] in "?~" else ""
        base = t[:-1] if rule else t
        if m not in got:
            if rule != "~":
                errs.append(f"{where}: member {m} missing")
            continue
        order.append(m)
        val = got[m]
        if val is None:
            if rule == "~":
                errs.append(f"{where}: member {m} written as null (it is left out when absent)")
            elif rule != "?" and base != "f":
                errs.append(f"{where}: member {m} is null")
            continue
        check_type(base, val, f"{where}.{m}", errs)
    extra = [k for k in keys if k not in dict(members)]
    if extra:
        errs.append(f"{where}: unknown members {extra}")
    expected = sorted(order, key=lambda k: k.encode()) if sorted_keys else order
    if [k for k in keys if k in dict(members)] != expected:
        errs.append(f"{where}: member order {keys}, expected {expected}")


def plain(v):
    """A loaded value without the order wrapper, for comparing the two request forms."""
    if isinstance(v, tuple):
        return {k: plain(e) for k, e in v[1]}
    if isinstance(v, list):
        return [plain(e) for e in v]
    if isinstance(v, Num):
        return ("num", v.text)
    return v


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "shapes_fixtures")
    errs, count = [], 0
    files = sorted(f for f in os.listdir(root) if f.endswith(".json"))
    for f in files:
        parts = f[:-5].split(".")
        shape = parts[0]
        if shape == "Sequenced":
            shape = "Sequenced." + parts[1]
        if shape not in SHAPES:
            errs.append(f"{f}: no rules for shape {shape}")
            continue
        v = load(os.path.join(root, f))
        count += 1
        if parts[-1] == "array":
            obj = load(os.path.join(root, f[:-len("array.json")] + "object.json"))
            order = [m for m, _ in SHAPES[shape][0]]
            want = [plain(dict(obj[1]).get(m)) for m in order]
            if plain(v) != want:
                errs.append(f"{f}: array form does not list the object's values in member order")
            continue
        check_shape(shape, v, f, errs)
    for e in errs:
        print(e)
    print(f"{count} fixtures, {len(errs)} failures")
    return 1 if errs or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
