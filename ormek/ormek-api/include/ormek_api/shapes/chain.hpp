// Answers of the chain, network, event-bookkeeping, webhook and search queries.
// `SyncQueueSnapshot` is sent bare (no envelope); the others travel as envelope data.
#pragma once

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

// GET /v1/supply. minted_pct = native_supply * 100 / 2.1e17 in floating point.
struct SupplyResponse {
  u128 native_supply = 0;
  // C++ has no 128-bit integer literal, but this value is below the 64-bit limit of about 1.8e19,
  // so the ULL constant widens to u128 without loss. It equals the divisor in the minted_pct
  // formula above, so changing one without the other would make the two fields disagree.
  u128 max_supply = 210'000'000'000'000'000ULL;
  // Stored, not worked out when the answer is written: a native_supply set by hand leaves this at
  // 0. For a native_supply of 21'000'000'000'000'000 the formula gives 2.1e18 / 2.1e17 = 10,
  // written as 10.0.
  double minted_pct = 0;
  static SupplyResponse of(u128 native_supply);
};
// The unnamed tag carries no data and only selects the overload by type. Because SupplyResponse is
// Tag's template argument, argument-dependent lookup reaches this namespace, so each description
// has to stay in the namespace of its type.
constexpr auto vesk_codec_describe(vesk_codec::Tag<SupplyResponse>) {
  using T = SupplyResponse;
  using namespace codec;
  // The order of this list is the order of the JSON members, and the macro turns the member's own
  // name into the key. Renaming a C++ member therefore changes the answer, and a member missing
  // from the list is not written. Amount writes the two u128 values as decimal strings, while
  // minted_pct stays a number.
  return vesk_codec::record<T>("SupplyResponse", ORMEK_SHAPE_FIELD(T, native_supply, Amount),
                               ORMEK_SHAPE_FIELD(T, max_supply, Amount), ORMEK_SHAPE_FIELD(T, minted_pct, F64));
}

// GET /v1/events/status.
struct EventsStatusResponse {
  uint64_t subscribers = 0, published = 0, webhooks = 0;
  // Unlike the counters, these two have non-zero defaults, so an answer whose filler leaves them
  // alone reports 4096 and 25000. Nothing here ties them to the settings in force, so a change
  // there has to be carried over by hand.
  uint64_t bus_capacity = 4096, wait_max_ms = 25000;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<EventsStatusResponse>) {
  using T = EventsStatusResponse;
  using namespace codec;
  return vesk_codec::record<T>("EventsStatusResponse", ORMEK_SHAPE_FIELD(T, subscribers, U64),
                               ORMEK_SHAPE_FIELD(T, published, U64), ORMEK_SHAPE_FIELD(T, webhooks, U64),
                               ORMEK_SHAPE_FIELD(T, bus_capacity, U64), ORMEK_SHAPE_FIELD(T, wait_max_ms, U64));
}

// One block of GET /v1/deruvarav/recent.
struct DagBlockView {
  // The empty braces zero all 32 bytes; without them a default std::array of bytes would hold
  // indeterminate values.
  Hash32 hash{}, parent{};
  // Kept apart from `parent`, so a block with no merge parents writes an empty array here and
  // still shows its one parent.
  std::vector<Hash32> merge_parents;
  uint64_t height = 0;
  Hash32 producer{};
  uint64_t blue_score = 0;
  bool is_blue = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DagBlockView>) {
  using T = DagBlockView;
  using namespace codec;
  // The hashes stay raw bytes until B32 writes them, whereas PeerChainView below takes its hashes
  // as ready-made text. Moving a value between the two shapes needs a conversion.
  return vesk_codec::record<T>("DagBlockView", ORMEK_SHAPE_FIELD(T, hash, B32), ORMEK_SHAPE_FIELD(T, parent, B32),
                               ORMEK_SHAPE_FIELD(T, merge_parents, B32List), ORMEK_SHAPE_FIELD(T, height, U64),
                               ORMEK_SHAPE_FIELD(T, producer, B32), ORMEK_SHAPE_FIELD(T, blue_score, U64),
                               ORMEK_SHAPE_FIELD(T, is_blue, Bool));
}

// GET /v1/deruvarav/recent: `k` is null when absent.
struct DagSnapshot {
  std::vector<DagBlockView> blocks;
  // Optional so that an unknown k cannot be mistaken for a real value of 0.
  std::optional<uint32_t> k;
  uint64_t updated_at_ms = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DagSnapshot>) {
  using T = DagSnapshot;
  using namespace codec;
  // List<Nested> writes each block through DagBlockView's own description. Optional without the
  // omit policy keeps the key, so a default snapshot is {"blocks":[],"k":null,"updated_at_ms":0}.
  return vesk_codec::record<T>("DagSnapshot", ORMEK_SHAPE_FIELD(T, blocks, List<Nested>),
                               ORMEK_SHAPE_FIELD(T, k, Optional<U32>), ORMEK_SHAPE_FIELD(T, updated_at_ms, U64));
}

// No member is optional, so a value the filler does not know shows up as an empty string, an empty
// array or 0, never as null.
struct PeerInfo {
  std::string peer_id, multiaddr;
  uint64_t connected_since_ms = 0, last_seen_ms = 0;
  std::vector<std::string> protocols;
  std::string agent_version;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PeerInfo>) {
  using T = PeerInfo;
  using namespace codec;
  return vesk_codec::record<T>("PeerInfo", ORMEK_SHAPE_FIELD(T, peer_id, Text), ORMEK_SHAPE_FIELD(T, multiaddr, Text),
                               ORMEK_SHAPE_FIELD(T, connected_since_ms, U64), ORMEK_SHAPE_FIELD(T, last_seen_ms, U64),
                               ORMEK_SHAPE_FIELD(T, protocols, Texts), ORMEK_SHAPE_FIELD(T, agent_version, Text));
}

// One shape serves both a remote peer (peer_views) and this node itself (local_view) in the
// topology answer.
struct PeerChainView {
  std::string node;
  uint64_t height = 0;
  // Absent and empty are different here: nullopt is written as null, an empty string as "".
  std::optional<std::string> tip_hash, state_root;
  std::optional<uint64_t> finalized;
  uint64_t ts_ms = 0, seen_ms = 0;
  // Three states each: true, false, or null when there is no result. A reader that treats null as
  // false would report a mismatch that was never established.
  std::optional<bool> tip_matches_local, state_root_matches_local;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PeerChainView>) {
  using T = PeerChainView;
  using namespace codec;
  return vesk_codec::record<T>(
      "PeerChainView", ORMEK_SHAPE_FIELD(T, node, Text), ORMEK_SHAPE_FIELD(T, height, U64),
      ORMEK_SHAPE_FIELD(T, tip_hash, Optional<Text>), ORMEK_SHAPE_FIELD(T, state_root, Optional<Text>),
      ORMEK_SHAPE_FIELD(T, finalized, Optional<U64>), ORMEK_SHAPE_FIELD(T, ts_ms, U64), ORMEK_SHAPE_FIELD(T, seen_ms, U64),
      ORMEK_SHAPE_FIELD(T, tip_matches_local, Optional<Bool>),
      ORMEK_SHAPE_FIELD(T, state_root_matches_local, Optional<Bool>));
}

// GET /v1/network/topology. The two peer maps are written in the order of the map
// (ordered by peer id here; the answer leaves their order open).
struct NetworkTopologyResponse {
  std::string self_node_id, listen_addr;
  bool started = false;
  // Independent of `peers`: nothing here computes it from the vector's size, so the filler has to
  // keep the two consistent.
  uint32_t peer_count = 0;
  uint64_t deruvarav_round = 0;
  std::string mesh_quality;
  // Only finite values come out as numbers. An average that divides by zero gives NaN or infinity
  // and is written as null, while a plain zero is written as 0.0.
  double estimated_drop_rate = 0, avg_block_latency_ms = 0;
  uint64_t blocks_received = 0, messages_processed = 0;
  uint32_t fan_out = 0;
  std::vector<std::string> topics, bootstrap_peers;
  std::vector<PeerInfo> peers;
  // Both maps are keyed by text and filled separately, so a peer may be present in one and lacking
  // in the other; look each one up on its own.
  std::map<std::string, uint64_t> peer_heights;
  std::map<std::string, PeerChainView> peer_views;
  std::optional<PeerChainView> local_view;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<NetworkTopologyResponse>) {
  using T = NetworkTopologyResponse;
  using namespace codec;
  // TextMap makes each map a JSON object with the peer id as key. Its argument is the codec of the
  // values: a bare number for heights, a whole PeerChainView object for views.
  return vesk_codec::record<T>(
      "NetworkTopologyResponse", ORMEK_SHAPE_FIELD(T, self_node_id, Text), ORMEK_SHAPE_FIELD(T, listen_addr, Text),
      ORMEK_SHAPE_FIELD(T, started, Bool), ORMEK_SHAPE_FIELD(T, peer_count, U32),
      ORMEK_SHAPE_FIELD(T, deruvarav_round, U64), ORMEK_SHAPE_FIELD(T, mesh_quality, Text),
      ORMEK_SHAPE_FIELD(T, estimated_drop_rate, F64), ORMEK_SHAPE_FIELD(T, avg_block_latency_ms, F64),
      ORMEK_SHAPE_FIELD(T, blocks_received, U64), ORMEK_SHAPE_FIELD(T, messages_processed, U64),
      ORMEK_SHAPE_FIELD(T, fan_out, U32), ORMEK_SHAPE_FIELD(T, topics, Texts), ORMEK_SHAPE_FIELD(T, bootstrap_peers, Texts),
      ORMEK_SHAPE_FIELD(T, peers, List<Nested>),
      ORMEK_SHAPE_FIELD(T, peer_heights, TextMap<U64>),
      ORMEK_SHAPE_FIELD(T, peer_views, TextMap<Nested>),
      ORMEK_SHAPE_FIELD(T, local_view, Optional<Nested>));
}

// GET /v1/sync/queue, sent bare.
struct InFlightRange {
  uint64_t from = 0, to = 0;
  std::string peer;
  uint64_t since_ms = 0;
  // A number and not a flag, written through U32; replacing it with a bool would change the JSON
  // type.
  uint32_t busy = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<InFlightRange>) {
  using T = InFlightRange;
  using namespace codec;
  return vesk_codec::record<T>("InFlightRange", ORMEK_SHAPE_FIELD(T, from, U64), ORMEK_SHAPE_FIELD(T, to, U64),
                               ORMEK_SHAPE_FIELD(T, peer, Text), ORMEK_SHAPE_FIELD(T, since_ms, U64),
                               ORMEK_SHAPE_FIELD(T, busy, U32));
}
// A finished range is a separate shape from InFlightRange: it has no since_ms or busy, and adds
// the outcome fields.
struct DoneRange {
  uint64_t from = 0, to = 0;
  std::string peer;
  uint64_t ms = 0, blocks = 0;
  // Starts false, so a range counts as failed until the filler marks it successful.
  bool ok = false;
  uint64_t at_ms = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DoneRange>) {
  using T = DoneRange;
  using namespace codec;
  // The record is named "Done" here, not after the C++ type; renaming the struct does not change
  // this string.
  return vesk_codec::record<T>("Done", ORMEK_SHAPE_FIELD(T, from, U64), ORMEK_SHAPE_FIELD(T, to, U64),
                               ORMEK_SHAPE_FIELD(T, peer, Text), ORMEK_SHAPE_FIELD(T, ms, U64),
                               ORMEK_SHAPE_FIELD(T, blocks, U64), ORMEK_SHAPE_FIELD(T, ok, Bool),
                               ORMEK_SHAPE_FIELD(T, at_ms, U64));
}
struct SyncQueueSnapshot {
  std::vector<InFlightRange> in_flight;
  // The vector enforces neither the order nor the limit. Whoever fills it must put the newest
  // entry in front and drop the oldest beyond 256, since the list is written as it stands.
  std::vector<DoneRange> done;  // newest first, at most 256
  // The counters cannot be rebuilt from `done`, which forgets older ranges. now_ms gives a reader
  // the reference for since_ms: with since_ms 1000 and now_ms 4500 a range has been in flight for
  // 3500 ms, whatever the reader's own clock says.
  uint64_t chunk = 0, received_blocks = 0, failed_ranges = 0, now_ms = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<SyncQueueSnapshot>) {
  using T = SyncQueueSnapshot;
  using namespace codec;
  return vesk_codec::record<T>("Snapshot", ORMEK_SHAPE_FIELD(T, in_flight, List<Nested>),
                               ORMEK_SHAPE_FIELD(T, done, List<Nested>), ORMEK_SHAPE_FIELD(T, chunk, U64),
                               ORMEK_SHAPE_FIELD(T, received_blocks, U64), ORMEK_SHAPE_FIELD(T, failed_ranges, U64),
                               ORMEK_SHAPE_FIELD(T, now_ms, U64));
}

// GET /v1/webhooks/:id: tx_hash null when absent; last_status and last_error left out.
struct WebhookRecord {
  std::string id, url;
  std::optional<std::string> tx_hash;
  std::vector<std::string> kinds;
  bool once = false;
  uint64_t created_ms = 0, expires_ms = 0, delivered = 0, failed = 0;
  // Absent is distinct from any status number, so a reader tests for the key instead of comparing
  // with 0.
  std::optional<uint16_t> last_status;
  std::optional<std::string> last_error;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<WebhookRecord>) {
  using T = WebhookRecord;
  using namespace codec;
  // Two kinds of optional meet here. tx_hash keeps its key and shows null, whereas the OMITTED
  // members vanish, so with both empty the object ends at `failed`. That macro names
  // codec::kMayLack and codec::kOmit relative to this namespace and will not resolve outside it.
  return vesk_codec::record<T>(
      "WebhookRecord", ORMEK_SHAPE_FIELD(T, id, Text), ORMEK_SHAPE_FIELD(T, url, Text),
      ORMEK_SHAPE_FIELD(T, tx_hash, Optional<Text>), ORMEK_SHAPE_FIELD(T, kinds, Texts), ORMEK_SHAPE_FIELD(T, once, Bool),
      ORMEK_SHAPE_FIELD(T, created_ms, U64), ORMEK_SHAPE_FIELD(T, expires_ms, U64), ORMEK_SHAPE_FIELD(T, delivered, U64),
      ORMEK_SHAPE_FIELD(T, failed, U64), ORMEK_SHAPE_OMITTED(T, last_status, U16),
      ORMEK_SHAPE_OMITTED(T, last_error, Text));
}

// GET /v1/search.
struct RankingFactors {
  // The scores are independent inputs as far as this shape goes; final_score is not summed or
  // checked here. A non-finite score is written as null, even though none of these members is
  // optional.
  double tf_idf_score = 0, page_rank_score = 0, freshness_score = 0, quality_score = 0, sap_boost = 0,
         final_score = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<RankingFactors>) {
  using T = RankingFactors;
  using namespace codec;
  return vesk_codec::record<T>("RankingFactors", ORMEK_SHAPE_FIELD(T, tf_idf_score, F64),
                               ORMEK_SHAPE_FIELD(T, page_rank_score, F64), ORMEK_SHAPE_FIELD(T, freshness_score, F64),
                               ORMEK_SHAPE_FIELD(T, quality_score, F64), ORMEK_SHAPE_FIELD(T, sap_boost, F64),
                               ORMEK_SHAPE_FIELD(T, final_score, F64));
}
struct SearchHit {
  std::string doc_id, url, title, snippet;
  double score = 0;
  std::optional<RankingFactors> ranking_factors;  // null when the engine gave none
  std::optional<std::string> meta_description;
  // A line of 0 or a crawl time of 0 stays distinct from having none, which is written as null.
  std::optional<uint64_t> last_crawled, line;
  std::optional<std::string> line_text;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<SearchHit>) {
  using T = SearchHit;
  using namespace codec;
  // The record name "SearchResult" differs from the C++ name SearchHit. Every optional here keeps
  // its key, so each hit has the same set of members.
  return vesk_codec::record<T>(
      "SearchResult", ORMEK_SHAPE_FIELD(T, doc_id, Text), ORMEK_SHAPE_FIELD(T, url, Text), ORMEK_SHAPE_FIELD(T, title, Text),
      ORMEK_SHAPE_FIELD(T, snippet, Text), ORMEK_SHAPE_FIELD(T, score, F64),
      ORMEK_SHAPE_FIELD(T, ranking_factors, Optional<Nested>), ORMEK_SHAPE_FIELD(T, meta_description, Optional<Text>),
      ORMEK_SHAPE_FIELD(T, last_crawled, Optional<U64>), ORMEK_SHAPE_FIELD(T, line, Optional<U64>),
      ORMEK_SHAPE_FIELD(T, line_text, Optional<Text>));
}
struct SearchResponse {
  std::vector<SearchHit> results;
  // total_results is held apart from results.size(), because the vector may carry just one page.
  // Nothing here derives total_pages or checks `page` against it.
  uint64_t total_results = 0, page = 0, total_pages = 0, query_time_ms = 0;
  std::optional<std::string> corrected_query;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<SearchResponse>) {
  using T = SearchResponse;
  using namespace codec;
  return vesk_codec::record<T>("SearchResponse", ORMEK_SHAPE_FIELD(T, results, List<Nested>),
                               ORMEK_SHAPE_FIELD(T, total_results, U64), ORMEK_SHAPE_FIELD(T, page, U64),
                               ORMEK_SHAPE_FIELD(T, total_pages, U64), ORMEK_SHAPE_FIELD(T, query_time_ms, U64),
                               ORMEK_SHAPE_FIELD(T, corrected_query, Optional<Text>));
}

}  // namespace ormek_api::shapes
