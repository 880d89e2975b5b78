// The shielded pool's read routes: the pool's data (GET /v1/shielded/anchor, nullifiers,
// leaves, tags) and its point lookups (has, has_bucket, door, address). None changes the
// ledger or the bridge's queue. JSON replies are bare objects (no envelope) with keys in
// ascending byte order, status 200 also when they carry "ok":false; the tags route
// answers the packed ORT1 bytes (shielded_ort1.hpp) when the epoch exists.
//
// Each request reads one snapshot of the API's ledger copy (LedgerCopy::load) and holds
// no lock while it builds its reply. What one snapshot always answers the same way is
// computed once and shared by the requests that read it: the live v1 root (memoised in
// the pool by note count), the nullifiers reply, the ORT1 records of each epoch and the
// JSON lists of leaves and ciphertexts of a few epochs (a sealed epoch's outlive the
// snapshot; a live epoch's are extended from the previous snapshot's, since notes are
// only appended).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_http/http.hpp"

#include "ormek_api/app_state.hpp"
#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_http/http.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::shielded {

class ShieldedBridge;

// ---- query records (decode_query, query_record.hpp)
// An epoch is named by its number and, optionally, its generation ("v1" or "v7"): the v1
// epoch still open and the live v7 epoch may carry the same number. Without a generation
// the live v1 epoch is preferred, then the live v7 epoch, then the sealed one.
struct ShieldedLeavesQuery {
  std::optional<uint64_t> from;
  std::optional<uint32_t> epoch;
  std::optional<uint8_t> ciphertexts;  // 0 leaves the ciphertexts out
  std::optional<uint64_t> count;
  std::optional<std::string> generation;
  bool operator==(const ShieldedLeavesQuery&) const = default;
};
struct ShieldedTagsQuery {
  std::optional<uint64_t> from;
  std::optional<uint32_t> epoch;
  std::optional<uint64_t> count;
  std::optional<std::string> generation;
  bool operator==(const ShieldedTagsQuery&) const = default;
};
struct ShieldedHasQuery {
  std::string cm;
};
struct ShieldedBucketQuery {
  std::string p;
};
struct ShieldedAddressQuery {
  std::string wallet;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedLeavesQuery>) {
  using namespace vesk_codec;
  using Q = ShieldedLeavesQuery;
  constexpr auto O = Presence::OptionalNamed;
  return record<Q>("ShieldedLeavesQuery", field<&Q::from, Optional<U64>>("from", O),
                   field<&Q::epoch, Optional<U32>>("epoch", O), field<&Q::ciphertexts, Optional<U8>>("ciphertexts", O),
                   field<&Q::count, Optional<U64>>("count", O),
                   field<&Q::generation, Optional<Text>>("generation", O));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedTagsQuery>) {
  using namespace vesk_codec;
  using Q = ShieldedTagsQuery;
  constexpr auto O = Presence::OptionalNamed;
  return record<Q>("ShieldedTagsQuery", field<&Q::from, Optional<U64>>("from", O),
                   field<&Q::epoch, Optional<U32>>("epoch", O), field<&Q::count, Optional<U64>>("count", O),
                   field<&Q::generation, Optional<Text>>("generation", O));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedHasQuery>) {
  using namespace vesk_codec;
  return record<ShieldedHasQuery>("ShieldedHasQuery", field<&ShieldedHasQuery::cm, Text>("cm"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedBucketQuery>) {
  using namespace vesk_codec;
  return record<ShieldedBucketQuery>("ShieldedBucketQuery", field<&ShieldedBucketQuery::p, Text>("p"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedAddressQuery>) {
  using namespace vesk_codec;
  return record<ShieldedAddressQuery>("ShieldedAddressQuery", field<&ShieldedAddressQuery::wallet, Text>("wallet"));
}

// ---- replies over one snapshot (the handlers' bodies; `ts_ms` the reply time)
using Snapshot = std::shared_ptr<const ormek_state::OrmekState>;

std::string anchor_reply(const ormek_state::OrmekState& ledger, uint64_t ts_ms);
std::string nullifiers_reply(const Snapshot& ledger, uint64_t ts_ms);
std::string leaves_reply(const ormek_state::OrmekState& ledger, const ShieldedLeavesQuery& q, uint64_t ts_ms);
// The same bytes, its epoch's two lists written once per snapshot and sliced per page.
std::string leaves_reply(const Snapshot& ledger, const ShieldedLeavesQuery& q, uint64_t ts_ms);
// The same bytes as pieces in order: the object's own text and the slices of the memo's
// lists, which the pieces keep alive; the server sends them without joining them.
std::vector<vesk_http::SharedBytes> leaves_pieces(const Snapshot& ledger, const ShieldedLeavesQuery& q,
                                                  uint64_t ts_ms);
// The ORT1 bytes, or (binary false) the JSON "no such epoch" object.
struct TagsReply {
  bool binary = true;
  std::string body;
};
TagsReply tags_reply(const Snapshot& ledger, const ShieldedTagsQuery& q);
std::string has_reply(const ormek_state::OrmekState& ledger, const std::string& cm, uint64_t ts_ms);
std::string bucket_reply(const ormek_state::OrmekState& ledger, const std::string& p, uint64_t ts_ms);
// `bridge` may be null (no queued registrations to report).
std::string address_reply(const ormek_state::OrmekState& ledger, const ShieldedBridge* bridge,
                          const std::string& wallet, uint64_t ts_ms);

// ---- the handlers (table names)
vesk_http::Response shielded_anchor_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_nullifiers_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_leaves_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_tags_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_has_commitment_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_has_bucket_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_door_handler(const AppState& state, const vesk_http::Request& req);
vesk_http::Response shielded_address_handler(const AppState& state, const vesk_http::Request& req);

// The handler of a read route's table name. The pool reads need only the ledger copy;
// the door needs the bridge's window (unmounted without a bridge); without a bridge the
// address lookup reports no queued registration.
std::optional<vesk_http::SyncHandler> shielded_read_route(std::string_view name, const AppState& state);

}  // namespace ormek_api::shielded
