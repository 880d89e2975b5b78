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
# O:<Shape> nested record, SM:<t> text-keyed map with its keys ascending (byte order),
# E:<a>|<b>|... one of the listed texts, K:<name> exactly the fixed value CONSTS[name],
# tagged: an object whose first member is "kind" (a record another codec wrote),
# any: anything. A shape may carry a third element: a function of its members (a dict)
# returning the errors of rules that tie members together.
PROVENANCE = "E:measured|derived|protocol|placeholder|unavailable"
PHASE = "E:stable|approaching|critical"
ARTICLES = ("E:PrivacyByDefault|NoDisclosureWithoutOrder|SpendKeysNeverLeave|Minimization|EveryRecordProven|"
            "RightOfAppeal|PrecedentBinds|PromotionByDeeds|SupersedeNeverDelete|FailLoud|OrdersExpire|MoneyOnlyByVote")
RANKS = "E:Clerk|Advocate|Magistrate|Justice|ChiefJustice"
NUMERALS = "E:I|II|III|IV|V|VI|VII|VIII|IX|X|XI|XII"

CONSTS = {
    "court_notes": [
        "court_root is computed and served but NOT yet committed into contract_state_root; that changes what the "
        "producer emits and needs an operator decision.",
        "The docket and the block archive are in memory: a node restart empties both.",
        "A share link is a bearer capability. Anyone holding the URL can read the packet until it expires or is "
        "revoked.",
        "An all-zero event_log_root means the block carried NO events. Two witnesses agreeing on it is not evidence: "
        "every empty block has that same root. Cross-check agreement counts only on heights where events > 0.",
    ],
    "roots_note": "Each root is what THIS node committed at that height. Ask a second, independently-operated node "
                  "the same question and compare; agreement across operators is the cross-check. It is not BFT while "
                  "n < 4.",
    "verify_caveat": "These roots come from this node's own archive. An independent recipient should re-run the same "
                     "check against block roots they obtained from a source they trust.",
    "attested_empty_note": "This packet discloses ZERO records. `valid: true` means the court's seal over an empty "
                           "result is genuine and bound to this order \u2014 not that any record was checked.",
    "financed_by": "mining dev-fee carve (200 of the 750-bps dev fee; master nets 550), paid out as USDS; TEV/TEVUSD "
                   "welfare runs on Corvane Graph",
    "usds": "USDS",
}


def empty_note_rule(m):
    """attested_empty_note holds the fixed text exactly when the packet attests an empty result."""
    want = CONSTS["attested_empty_note"] if m.get("attested_empty") is True else None
    return [] if m.get("attested_empty_note") == want else ["attested_empty_note does not follow attested_empty"]


def basis_rule(m):
    """Only a reference-depth basis carries arg."""
    has = "arg" in m
    return [] if has == (m.get("basis") == "reference_depth") else ["arg present without a reference depth, or missing"]


def docket_entry_rule(m):
    """A docket entry's kind is its event's kind."""
    ev = m.get("event")
    kind = ev.get("kind") if isinstance(ev, dict) else None
    return [] if kind == m.get("kind") else [f"entry kind {m.get('kind')!r} but event kind {kind!r}"]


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
                              ("relayer", "s?"), ("admin", "s?"), ("paused", "b"), ("lock_count", "i"),
                              ("relayer_source", "s")], False),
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
    # court views
    "CourtStatus": ([("constitution_version", "i"), ("constitution_hash", "s"), ("articles", "i"),
                     ("court_root", "s"), ("docket_entries", "i"), ("docket_head", "s"), ("docket_root", "s"),
                     ("bench_size", "i"), ("live_precedents", "i"), ("open_cases", "i"), ("court_pubkey", "s"),
                     ("seal", "E:derived|operator"), ("archive_from", "i?"), ("archive_to", "i?"),
                     ("archive_blocks", "i"), ("archive_contiguous", "b"), ("archive_gaps", "i"),
                     ("archive_empty_blocks", "i"), ("archive_capacity", "i"), ("packets_held", "i"),
                     ("named_seats", "i"), ("derived_seats", "i"), ("honoured", "L:s"), ("committed_on_chain", "b"),
                     ("notes", "K:court_notes")], False),
    "ConstitutionView": ([("version", "i"), ("hash", "s"), ("articles", "L:O:ArticleView")], False),
    "ArticleView": ([("numeral", NUMERALS), ("name", ARTICLES), ("text", "s")], False),
    "DocketView": ([("total", "i"), ("head", "s"), ("root", "s"), ("chain_verified", "b"), ("histogram", "SM:i"),
                    ("entries", "L:O:DocketEntryView")], False),
    "DocketEntryView": ([("seq", "i"), ("height", "i"), ("kind", "s"), ("leaf", "s"), ("event", "tagged")], False,
                        docket_entry_rule),
    "BenchView": ([("size", "i"), ("chief", "s?"), ("members", "L:O:JusticeView"), ("bench_root", "s")], False),
    "JusticeView": ([("wallet", "s"), ("rank", RANKS), ("may_sit", "b"), ("credentials", "L:s"), ("panels_sat", "i"),
                     ("upheld", "i"), ("reversed", "i"), ("upheld_bps", "i")], False),
    "PrecedentView": ([("ruling", "s"), ("article", ARTICLES), ("holding", "s"), ("set_height", "i"), ("live", "b"),
                       ("overruled_by", "s?")], False),
    "RootsView": ([("node", "s"), ("archive_from", "i?"), ("archive_to", "i?"), ("roots", "L:O:HeightRoot"),
                   ("missing", "L:i"), ("note", "K:roots_note")], False),
    "HeightRoot": ([("height", "i"), ("event_log_root", "s"), ("events", "i")], False),
    "VerifyView": ([("valid", "b"), ("error", "s?"), ("order_id", "s"), ("records", "i"), ("attested_empty", "b"),
                    ("attested_empty_note", "s?"), ("records_proven", "i"), ("fields_recomputed", "i"),
                    ("fields_attested", "i"), ("heights_checked", "i"), ("heights_unknown", "L:i"),
                    ("court_pubkey", "s"), ("constitution_hash", "s"), ("seal", "s"),
                    ("caveat", "K:verify_caveat")], False, empty_note_rule),
    "PacketLink": ([("packet_root", "s"), ("order_id", "s"), ("share_url", "s"), ("csv_url", "s"),
                    ("verify_url", "s"), ("records", "i"), ("attested_empty", "b"), ("redacted_fields", "i"),
                    ("counterparties_in_clear", "b"), ("expires_ts", "i"), ("expires_in_secs", "i"),
                    ("from_height", "i"), ("to_height", "i"), ("purpose", "s"), ("court_pubkey", "s"),
                    ("constitution_hash", "s"), ("warning", "s")], False),
    # the gauge's ready answer (generic value: every object sorted)
    "GaugeReady": ([("actionable", "b"), ("driving_value", "f"), ("k_enhanced", "f"),
                    ("observables", "O:Observables"), ("ok", "b"), ("ready", "b"), ("reject_reasons", "L:P:s,i"),
                    ("report", "O:GaugeReport"), ("ts_ms", "i")], True),
    "GaugeReport": ([("base", "O:BaseMeasurement"), ("observer", "O:ObserverMeasurement"),
                     ("commitment", "O:CommitmentMeasurement"), ("anticone", "O:AnticoneMeasurement"),
                     ("k_enhanced", "f"), ("phase_driver", "E:base|enhanced"), ("phase", PHASE),
                     ("previous_phase", PHASE), ("tuning", "O:Tuning"), ("provenance", PROVENANCE),
                     ("caveats", "L:O:Caveat")], True),
    "BaseMeasurement": ([("k_base", "f?"), ("delta_h", "O:Aggregate"), ("delta_s", "O:Aggregate"), ("tau_secs", "f"),
                         ("confidence", "E:full|partial|no_evidence|none"), ("provenance", PROVENANCE)], True),
    "Aggregate": ([("name", "s"), ("channels", "L:O:Channel")], True),
    "Channel": ([("name", "s"), ("value", "f?"), ("provenance", PROVENANCE), ("note", "s")], True),
    "ObserverMeasurement": ([("omega", "f"), ("n_peers", "i"), ("n_total", "f"), ("correction", "f"),
                             ("provenance", PROVENANCE), ("n_total_is_guess", "b")], True),
    "CommitmentMeasurement": ([("d_commit", "i"), ("basis", "O:CommitmentBasis"), ("lambda", "f"),
                               ("lambda_clamped", "f"), ("commitment_multiplier", "f"), ("lambda_ceiling", "f"),
                               ("f_irrev", "f?"), ("f_irrev_note", "s"), ("reorg_depth_bound", "i"),
                               ("window_blocks", "i"), ("provenance", PROVENANCE)], True),
    "CommitmentBasis": ([("basis", "E:window_base|reference_depth|chain_tip"), ("arg", "i~")], True, basis_rule),
    "AnticoneMeasurement": ([("k_observed_max", "i"), ("k_observed_mean", "f"), ("merge_fraction", "f"),
                             ("kappa", "f"), ("shape", "E:linear_chain|narrow_dag|wide_dag|unknown"),
                             ("distinct_producers", "i"), ("colouring_inconsistencies", "i"), ("blocks", "i"),
                             ("provenance", PROVENANCE)], True),
    "Tuning": ([("max_solutions_per_block", "i"), ("vdf_multiplier", "f"), ("challenge_expiry_secs", "i")], True),
    "Caveat": ([("code", "s"), ("detail", "s")], True),
    "Observables": ([("previous", "O:Counters"), ("current", "O:Counters"), ("window_secs", "f"),
                     ("window", "O:Window"), ("network_size", "O:NetworkSize"), ("kappa", "f")], True),
    "Counters": ([("mining_submitted", "i"), ("mining_accepted", "i"), ("p2p_bytes_in", "i"), ("p2p_bytes_out", "i"),
                  ("peer_count", "i"), ("local_height", "i"), ("network_height", "i")], True),
    "Window": ([("blocks", "L:O:WindowBlock")], True),
    "WindowBlock": ([("height", "i"), ("producer", "h32"), ("merge_parent_count", "i"), ("blue_score", "i?"),
                     ("is_blue", "b?")], True),
    "NetworkSize": ([("kind", "E:known|estimated|placeholder"), ("n", "i")], True),
    # nation, citizen, cover contract
    "NationStatusResponse": ([("active", "b"), ("activation_height", "i"), ("height", "i"), ("treasury_glyphs", "a"),
                              ("treasury_wallet", "s"), ("stipend_glyphs", "a"), ("payout_asset", "K:usds"),
                              ("stipend_usd_e8", "a"), ("oracle_price_usd_e8", "a"), ("oracle_price_height", "i"),
                              ("oracle_price_fresh", "b"), ("oracle_feeder", "s"), ("usds_live_height", "i"),
                              ("claim_interval_blocks", "i"), ("welfare_bps", "i"), ("authority_wallet", "s"),
                              ("financed_by", "K:financed_by")], False),
    "CitizenResponse": ([("wallet", "s"), ("citizen", "b"), ("last_claim_height", "i"), ("next_claim_height", "i"),
                         ("claimable_now", "b")], False),
    "TalusStatusResponse": ([("symbol", "s"), ("name", "s"), ("token", "s"), ("contract", "s"), ("decimals", "i"),
                             ("live", "b"), ("bootstrapped", "b"), ("owner", "s"), ("intended_owner", "s"),
                             ("paused", "b"), ("fee_bps", "i"), ("total_supply", "a"), ("circulating", "a"),
                             ("reflect_pool", "a"), ("pool_balance", "a"), ("pool_shares", "a"),
                             ("nav_per_share_e10", "a"), ("unstake_cooldown_blocks", "i"), ("min_premium_bps", "i"),
                             ("policies", "L:O:TalusPolicyResponse"), ("trigger", "s"), ("calls", "L:s")], False),
    "TalusPolicyResponse": ([("n", "i"), ("holder", "s"), ("cover", "a"), ("from_date", "i"), ("until_date", "i"),
                             ("claimed", "b")], False),
    # stablecoin
    "UsdsStatusResponse": ([("price", "s"), ("price_height", "i"), ("price_fresh", "b"),
                            ("max_price_age_blocks", "i"), ("feeder", "s"), ("vault_ormek", "a"),
                            ("usds_supply", "a"), ("collateral_bps", "i"), ("height", "i"), ("live_height", "i"),
                            ("live", "b"), ("usds_decimals", "i"), ("mint_buffer_bps", "i"), ("fee_bps", "i"),
                            ("vault_wallet", "s"), ("token_id", "s")], False),
    "UsdsBridgeStatusResponse": ([("vault", "s"), ("vault_balance", "a"), ("relayer", "s?"), ("admin", "s?"),
                                  ("paused", "b"), ("lock_count", "i"), ("relayer_source", "s")], False),
    # artifact store
    "RootResponse": ([("manifest_root", "s"), ("entries", "i"), ("node_id", "s"), ("store_bytes", "i"),
                      ("max_store_bytes", "i"), ("max_content_bytes", "i"), ("max_entries", "i"), ("writable", "b"),
                      ("gossip", "s"), ("sig_kind", "s")], False),
    "LsResponse": ([("entries", "L:O:LsEntry"), ("manifest_root", "s"), ("store_bytes", "i"), ("writable", "b")],
                   False),
    "LsEntry": ([("name", "s"), ("version", "s"), ("content_hash", "s"), ("producer", "s"), ("ts", "i")], False),
    "StatResponse": ([("entry", "O:LsEntry"), ("fingerprint", "s"), ("sig", "s"), ("sig_kind", "s"),
                      ("shards_on_disk", "i"), ("blob_present", "b")], False),
    "RecoverOutcome": ([("name", "s"), ("k", "i"), ("n", "i"), ("shards_total", "i"), ("shards_used", "i"),
                        ("withheld_index", "i"), ("bytes_recovered", "i"), ("content_hash", "s"),
                        ("rehash_matches", "b")], False),
    "PutOutcome": ([("name", "s"), ("version", "s"), ("content_hash", "s"), ("shard_merkle_root", "s"),
                    ("shards", "i"), ("bytes", "i"), ("deduplicated", "b"), ("producer", "s"), ("sig", "s"),
                    ("sig_kind", "s"), ("fingerprint", "s"), ("manifest_root", "s"), ("manifest_entries", "i")],
                   False),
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
    if t.startswith("K:"):
        if plain(v) != CONSTS[t[2:]]:
            errs.append(f"{where}: not the fixed value {t[2:]}")
        return
    if t.startswith("E:"):
        if v not in t[2:].split("|"):
            errs.append(f"{where}: {v!r} is none of {t[2:]}")
        return
    if t == "tagged":
        if not (isinstance(v, tuple) and v[0] == "obj" and v[1] and v[1][0][0] == "kind" and isinstance(v[1][0][1], str)):
            errs.append(f"{where}: not an object led by its kind")
        return
    if t.startswith("SM:"):
        if isinstance(v, tuple) and v[0] == "obj" and [k for k, _ in v[1]] != sorted((k for k, _ in v[1]),
                                                                                     key=lambda k: k.encode()):
            errs.append(f"{where}: keys not in ascending order")
        t = t[1:]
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
    members, sorted_keys = SHAPES[name][:2]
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
    if len(SHAPES[name]) > 2:
        errs.extend(f"{where}: {e}" for e in SHAPES[name][2](dict((k, plain(e)) for k, e in pairs)))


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
