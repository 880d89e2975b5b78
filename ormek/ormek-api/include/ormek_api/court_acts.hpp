// The court's signed acts: the request records of the case, disclosure and revocation
// routes, the challenge texts wallets sign, the Ed25519 check, and the handlers that
// turn a checked request into one court act through the `CourtBridge`.
//
// A court request acts in a wallet's name by signing a challenge text the handler
// rebuilds from the request's own fields; nonces only make texts distinct and are never
// remembered, except that an accepted self-disclosure's challenge is kept while its range
// lies in the archive (a replayed body would otherwise mint a second packet).
//
// Every POST passes one gate before any check (60 a minute per peer address, 600
// node-wide). Handlers answer 200 envelopes; body decoding refusals are plain text
// (415/413/400/422). The court's write lock is taken only after every check that needs
// no court state; the archive lock is read (coverage) before it, never together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ormek_api/court.hpp"
#include "ormek_api/dezuro_rate.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_court/constitution.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api::court {

// ---- request records (JSON objects, or arrays of the values in declared order)

struct FileCaseReq {
  std::string wallet;
  std::optional<std::string> defendant;  // absent and null: no defendant
  std::string article, claim;
  uint64_t nonce = 0;
  std::string signature;
};
struct HearReq {
  std::string wallet, case_id;  // case_id travels as "case"
  uint64_t nonce = 0;
  std::string signature;
};
using VoteText = std::pair<std::string, bool>;  // [wallet hex, yes]
struct RuleReq {
  std::string wallet, case_id, verdict, holding;
  std::vector<VoteText> votes;
  uint64_t nonce = 0;
  std::string signature;
};
struct AppealReq {
  std::string wallet, case_id;
  uint64_t nonce = 0;
  std::string signature;
};
struct DecideReq {
  std::string wallet, case_id, holding;
  std::vector<VoteText> votes;  // yes = reverse
  uint64_t nonce = 0;
  std::string signature;
};
struct SelfDisclosureReq {
  std::string wallet;
  std::optional<uint64_t> from_height, to_height;
  uint64_t nonce = 0;
  std::string signature;
  std::optional<std::string> detail, jurisdiction, authority;
  std::optional<uint64_t> ttl_secs;
};
struct OrderReq {
  std::optional<std::string> subject;
  uint64_t from_height = 0, to_height = 0;
  std::string purpose, country, authority, reason;
  std::optional<uint64_t> ttl_secs;
};
struct RevokeReq {
  std::string packet_root, reason, wallet;
  uint64_t nonce = 0;
  std::string signature;
};
// Query records of the two challenge routes.
struct ChallengeQuery {
  std::string wallet;
  std::optional<uint64_t> from_height, to_height, nonce;
};
struct ActChallengeQuery {
  std::string kind, wallet, subject;
  std::optional<uint64_t> nonce;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<FileCaseReq>) {
  using T = FileCaseReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("FileCaseReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               ORMEK_SHAPE_FIELD(T, defendant, Optional<Text>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, article, Text), ORMEK_SHAPE_FIELD(T, claim, Text),
                               ORMEK_SHAPE_FIELD(T, nonce, U64), ORMEK_SHAPE_FIELD(T, signature, Text));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<HearReq>) {
  using T = HearReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("HearReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               vesk_codec::field<&T::case_id, Text>("case"), ORMEK_SHAPE_FIELD(T, nonce, U64),
                               ORMEK_SHAPE_FIELD(T, signature, Text));
}
using VotesCodec = vesk_codec::List<vesk_codec::Pair<vesk_codec::Text, vesk_codec::Bool>>;
constexpr auto vesk_codec_describe(vesk_codec::Tag<RuleReq>) {
  using T = RuleReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("RuleReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               vesk_codec::field<&T::case_id, Text>("case"), ORMEK_SHAPE_FIELD(T, verdict, Text),
                               ORMEK_SHAPE_FIELD(T, holding, Text), ORMEK_SHAPE_FIELD(T, votes, VotesCodec),
                               ORMEK_SHAPE_FIELD(T, nonce, U64), ORMEK_SHAPE_FIELD(T, signature, Text));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<AppealReq>) {
  using T = AppealReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("AppealReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               vesk_codec::field<&T::case_id, Text>("case"), ORMEK_SHAPE_FIELD(T, nonce, U64),
                               ORMEK_SHAPE_FIELD(T, signature, Text));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<DecideReq>) {
  using T = DecideReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("DecideReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               vesk_codec::field<&T::case_id, Text>("case"), ORMEK_SHAPE_FIELD(T, holding, Text),
                               ORMEK_SHAPE_FIELD(T, votes, VotesCodec), ORMEK_SHAPE_FIELD(T, nonce, U64),
                               ORMEK_SHAPE_FIELD(T, signature, Text));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<SelfDisclosureReq>) {
  using T = SelfDisclosureReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>(
      "SelfDisclosureReq", ORMEK_SHAPE_FIELD(T, wallet, Text),
      ORMEK_SHAPE_FIELD(T, from_height, Optional<U64>, kMayLack), ORMEK_SHAPE_FIELD(T, to_height, Optional<U64>, kMayLack),
      ORMEK_SHAPE_FIELD(T, nonce, U64), ORMEK_SHAPE_FIELD(T, signature, Text),
      ORMEK_SHAPE_FIELD(T, detail, Optional<Text>, kMayLack), ORMEK_SHAPE_FIELD(T, jurisdiction, Optional<Text>, kMayLack),
      ORMEK_SHAPE_FIELD(T, authority, Optional<Text>, kMayLack), ORMEK_SHAPE_FIELD(T, ttl_secs, Optional<U64>, kMayLack));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrderReq>) {
  using T = OrderReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>(
      "OrderReq", ORMEK_SHAPE_FIELD(T, subject, Optional<Text>, kMayLack), ORMEK_SHAPE_FIELD(T, from_height, U64),
      ORMEK_SHAPE_FIELD(T, to_height, U64), ORMEK_SHAPE_FIELD(T, purpose, Text), ORMEK_SHAPE_FIELD(T, country, Text),
      ORMEK_SHAPE_FIELD(T, authority, Text), ORMEK_SHAPE_FIELD(T, reason, Text),
      ORMEK_SHAPE_FIELD(T, ttl_secs, Optional<U64>, kMayLack));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<RevokeReq>) {
  using T = RevokeReq;
  using namespace shapes::codec;
  return vesk_codec::record<T>("RevokeReq", ORMEK_SHAPE_FIELD(T, packet_root, Text), ORMEK_SHAPE_FIELD(T, reason, Text),
                               ORMEK_SHAPE_FIELD(T, wallet, Text), ORMEK_SHAPE_FIELD(T, nonce, U64),
                               ORMEK_SHAPE_FIELD(T, signature, Text));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ChallengeQuery>) {
  using T = ChallengeQuery;
  using namespace shapes::codec;
  return vesk_codec::record<T>("ChallengeQuery", ORMEK_SHAPE_FIELD(T, wallet, Text),
                               ORMEK_SHAPE_FIELD(T, from_height, Optional<U64>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, to_height, Optional<U64>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, nonce, Optional<U64>, kMayLack));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<ActChallengeQuery>) {
  using T = ActChallengeQuery;
  using namespace shapes::codec;
  return vesk_codec::record<T>("ActChallengeQuery", ORMEK_SHAPE_FIELD(T, kind, Text), ORMEK_SHAPE_FIELD(T, wallet, Text),
                               ORMEK_SHAPE_FIELD(T, subject, Text),
                               ORMEK_SHAPE_FIELD(T, nonce, Optional<U64>, kMayLack));
}

// ---- challenge texts and the signature rule

// "ormek-court/{kind}/v1\nwallet:{hex}\nsubject:{subject}\nnonce:{n}" (no trailing LF).
std::string act_challenge(std::string_view kind, const Hash32& wallet, std::string_view subject, uint64_t nonce);
// "ormek-court/self-disclosure/v1\nwallet:{hex}\nfrom:{a}\nto:{b}\nnonce:{n}".
std::string self_challenge(const Hash32& wallet, uint64_t from_height, uint64_t to_height, uint64_t nonce);
// "ormek-court/revoke/v1\npacket:{root as sent}\nnonce:{n}".
std::string revoke_challenge(std::string_view packet_root_text, uint64_t nonce);
// Ed25519 (cofactorless, canonical S) of `message` under the wallet's key; the signature
// as 128 hex digits after an optional "0x". Every problem answers false.
bool verify_wallet_sig(const Hash32& wallet, std::string_view message, std::string_view signature) noexcept;
// The Article named by its numeral or name (blanks trimmed, ASCII case ignored).
std::optional<ormek_court::Article> article_by_name(std::string_view name);
// The text in double quotes with backslash escapes (quotes, backslashes, controls).
std::string quote_text(std::string_view text);

inline constexpr size_t kMaxClaimBytes = 4096;
inline constexpr size_t kMaxHoldingBytes = 4096;
inline constexpr size_t kMaxReasonBytes = 4096;
inline constexpr size_t kMaxDocketEntries = 100000;
inline constexpr size_t kMaxSeenChallenges = 100000;
inline constexpr uint64_t kPeerRequestsPerMinute = 60;
inline constexpr uint64_t kNodeRequestsPerMinute = 600;

// ---- the gate every court POST passes first
class CourtGate {
 public:
  CourtGate(uint64_t per_peer = kPeerRequestsPerMinute, uint64_t node_wide = kNodeRequestsPerMinute);
  // None when admitted (and counted), else the refusal text naming the limit hit.
  std::optional<std::string> admit(std::string_view peer, uint64_t now_secs);

 private:
  uint64_t per_peer_max_, node_max_;
  dezuro::RateLimiter per_peer_, node_;
};

// The digests of accepted self-disclosure challenges whose range starts inside the
// archive; older ones fail the coverage check anyway and are forgotten.
class SeenChallenges {
 public:
  explicit SeenChallenges(size_t cap = kMaxSeenChallenges) : cap_(cap) {}
  // None when the digest is new (then kept), else the refusal text.
  std::optional<std::string> accept(const Hash32& digest, uint64_t from_height, uint64_t archive_from);
  size_t size() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::vector<Hash32>> by_from_;
  std::unordered_set<Hash32, HashOf32> seen_;
};

// A checked disclosure request ready for the export, or the answer that refused it.
struct PreparedExport {
  DisclosureRequest request;
  bool counterparties_in_clear = false;
};
using Prepared = std::variant<vesk_http::Response, PreparedExport>;

// The court's act routes over one bridge. Thread-safe; one per bridge.
class CourtActs {
 public:
  explicit CourtActs(std::shared_ptr<CourtBridge> bridge, uint64_t per_peer = kPeerRequestsPerMinute,
                     uint64_t node_wide = kNodeRequestsPerMinute);

  // GET routes (no gate).
  vesk_http::Response challenge(const vesk_http::Request& r) const;
  static vesk_http::Response act_challenge_route(const vesk_http::Request& r);
  vesk_http::Response packet_verify(const vesk_http::Request& r) const;

  // POST routes: the gate, the body, then each route's checks in order.
  vesk_http::Response file_case(const vesk_http::Request& r);
  vesk_http::Response hear(const vesk_http::Request& r);
  vesk_http::Response rule(const vesk_http::Request& r);
  vesk_http::Response appeal(const vesk_http::Request& r);
  vesk_http::Response decide_appeal(const vesk_http::Request& r);
  boost::asio::awaitable<vesk_http::Response> self_disclosure(vesk_http::Request r);  // owns its request
  boost::asio::awaitable<vesk_http::Response> order(vesk_http::Request r);
  vesk_http::Response revoke(const vesk_http::Request& r);

  // The disclosure routes' checks up to the export (gate included); tests and benches.
  Prepared prepare_self(const vesk_http::Request& r);
  Prepared prepare_order(const vesk_http::Request& r);

  const std::shared_ptr<CourtBridge>& bridge() const noexcept { return bridge_; }
  const SeenChallenges& seen() const noexcept { return seen_; }

 private:
  std::optional<vesk_http::Response> gate(const vesk_http::Request& r);

  std::shared_ptr<CourtBridge> bridge_;
  CourtGate gate_;
  SeenChallenges seen_;
};

// The act routes' handlers by table name (one CourtActs per bridge), when the state holds
// a court; none otherwise.
std::optional<std::variant<vesk_http::Handler, vesk_http::SyncHandler>> court_act_route(std::string_view name,
                                                                                        const AppState& state);

}  // namespace ormek_api::court
