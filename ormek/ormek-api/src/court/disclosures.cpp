// Self-disclosure, authority orders, revocation and packet verification; the route table.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "ormek_api/app_state.hpp"
#include "ormek_api/court_acts.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_court/verify.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::court {

namespace {

using vesk_http::Request;
using vesk_http::Response;

// Lifetimes in seconds: 7 days by default and at most 90 days for a self-disclosure.
constexpr uint64_t kSelfTtlDefault = 604800, kSelfTtlMax = 7776000;
// The same for an authority order: 30 days by default, at most 365 days.
constexpr uint64_t kOrderTtlDefault = 2592000, kOrderTtlMax = 31536000;
// Five minutes, the lower bound that clamp_ttl applies to both kinds.
constexpr uint64_t kTtlMin = 300;

// A given value is forced into the range from kTtlMin to max instead of being refused, while the
// fallback is returned untouched. For a self-disclosure a request of 0 gives 300, 10000000 gives
// 7776000, and no value gives 604800. max must not be below kTtlMin, or std::clamp is undefined.
uint64_t clamp_ttl(const std::optional<uint64_t>& given, uint64_t fallback, uint64_t max) {
  return given ? std::clamp(*given, kTtlMin, max) : fallback;
}

// Walks the text one sequence at a time: the lead byte fixes the length, each further byte adds
// six bits, and the finished code point is checked against the range its length allows. Empty text
// is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    // A length of 0 marks a byte that can't start a sequence, such as a stray continuation byte.
    // The test on the next line also stops a sequence cut off by the end of the text, before any
    // byte past it is read.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > n) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // Rejects overlong forms, values above 0x10FFFF and surrogates. The bytes C0 80 decode to 0 in
    // two bytes, which is below 0x80, so they fail; E2 82 AC decodes to 0x20AC, which needs three
    // bytes, and passes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The configured operator token: none when the variable is unset or not UTF-8.
std::optional<std::string> admin_token() {
  // Read from the environment on each call, not cached. A variable set to nothing yields an empty
  // string, not nullopt, so prepare_order passes its "unset" test and the refusal then comes from
  // bearer_matches.
  const char* v = std::getenv("ORMEK_COURT_ADMIN_TOKEN");
  if (!v) return std::nullopt;
  std::string t(v);
  if (!valid_utf8(t)) return std::nullopt;
  return t;
}

// The token the first Authorization header presents: the rest after exactly "Bearer ",
// untrimmed; empty when there is no header, it holds other bytes than visible ASCII and
// tabs, or it names another scheme.
std::string presented_token(const Request& r) {
  auto h = r.header("Authorization");
  if (!h) return {};
  for (char c : *h)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
  constexpr std::string_view scheme = "Bearer ";
  // The scheme has to match exactly, including letter case and the single space. A second space
  // would become part of the token.
  if (!h->starts_with(scheme)) return {};
  return std::string(h->substr(scheme.size()));
}

// Whether the request carries the configured, non-empty token. Both are hashed first
// and the digests compared in constant time, so neither length nor prefix leaks.
bool bearer_matches(const std::optional<std::string>& configured, const Request& r) {
  // Has to come before the comparison: presented_token returns an empty string when there is no
  // usable header, and that would equal an empty configured token.
  if (!configured || configured->empty()) return false;
  const Hash32 a = vesk_blake3::hash(std::string_view(*configured));
  const Hash32 b = vesk_blake3::hash(std::string_view(presented_token(r)));
  uint8_t diff = 0;
  // Differences are gathered over the whole digest with no early exit, so the loop does the same
  // work wherever the first mismatch lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

std::string reason_too_long() { return "reason is too long (max " + std::to_string(kMaxReasonBytes) + " bytes)"; }

std::string docket_full_text() {
  return "the court's docket is full (" + std::to_string(kMaxDocketEntries) + " entries); a restart empties it";
}

// Whether an order would find the docket full (a poisoned lock is left to the export,
// which reports it).
bool docket_full(const CourtBridge& bridge) {
  // The read lock is released again before this returns, so the answer describes the moment of the
  // read and reserves no place in the docket.
  return bridge.court().read([](const SupremeCourt& c) { return c.docket().size() >= kMaxDocketEntries; }).value_or(false);
}

}  // namespace

// ---- self-disclosure

Prepared CourtActs::prepare_self(const Request& r) {
  // The checks run in an order that matters: gate, body, range, signature, docket, and last the
  // seen set. Prepared holds either the refusal to send or the request ready for export.
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<SelfDisclosureReq>(r);
  if (!body.ok()) return body.error().response();
  const SelfDisclosureReq& q = *body;
  auto wallet = hex32(q.wallet);
  if (!wallet) return answer_err("wallet must be 64 hex");
  auto cov = bridge_->coverage();
  if (!cov)
    return answer_err(
        "the court holds no blocks yet: nothing can be disclosed. This node has not archived a block since it started.");
  // Missing heights take the coverage of this moment, which may have moved since the challenge was
  // issued. Clients avoid a mismatch by sending the heights that the challenge answer gave them.
  const uint64_t from = q.from_height.value_or(cov->first), to = q.to_height.value_or(cov->second);
  if (to < from) return answer_err("to_height is below from_height");
  // Both ends have to lie inside the archive, bounds included. With coverage 100..200, a request
  // for 100..200 passes and 99..150 is refused, not cut down to 100..150.
  if (from < cov->first || to > cov->second)
    return answer_err("requested " + std::to_string(from) + "..=" + std::to_string(to) + " but the court's archive covers " +
                      std::to_string(cov->first) + "..=" + std::to_string(cov->second) +
                      ". Narrow the range; a packet outside coverage would be silently empty and is refused instead.");
  const std::string challenge = self_challenge(*wallet, from, to, q.nonce);
  if (!verify_wallet_sig(*wallet, challenge, q.signature))
    return answer_err(
        "signature does not verify for that wallet \xE2\x80\x94 a self-disclosure must be signed by the wallet being "
        "disclosed");
  // Tested before the challenge is entered in the seen set, so a full docket doesn't use up the
  // client's signature.
  if (docket_full(*bridge_)) return answer_err(docket_full_text());
  // One packet per signed challenge: the unsigned members (detail, jurisdiction,
  // authority, ttl_secs) could otherwise be varied to mint more.
  if (auto used = seen_.accept(vesk_blake3::hash(std::string_view(challenge)), from, cov->first))
    return answer_err(*used);
  // An exact match on "full" alone widens the export: the purpose becomes Aml and counterparties
  // appear in clear. Any other value, "Full" included, is treated like a missing one and gives the
  // Tax purpose.
  const bool full = q.detail && *q.detail == "full";
  PreparedExport out;
  DisclosureRequest& d = out.request;
  d.jurisdiction.country = q.jurisdiction.value_or("SELF");
  d.jurisdiction.authority = q.authority.value_or("citizen");
  d.scope = ormek_court::disclosure::tax_scope(*wallet, from, to);
  d.reason = "self-disclosure requested and signed by the subject (nonce " + std::to_string(q.nonce) + ")";
  d.requested_ts = bridge_->now();
  d.ttl_secs = clamp_ttl(q.ttl_secs, kSelfTtlDefault, kSelfTtlMax);
  d.purpose = full ? ormek_court::Purpose::Aml : ormek_court::Purpose::Tax;
  out.counterparties_in_clear = full;
  return out;
}

// The request is taken by value because a coroutine can outlive its caller's reference. Members
// are reached through this, so the CourtActs has to stay alive until the coroutine ends.
boost::asio::awaitable<Response> CourtActs::self_disclosure(Request r) {
  // The place first: a busy court spends neither the signed challenge nor a gate count.
  auto ticket = ExportTicket::take();
  if (!ticket) co_return answer_err(export_busy_text());
  Prepared p = prepare_self(r);
  if (auto* refused = std::get_if<Response>(&p)) co_return std::move(*refused);
  auto& ready = std::get<PreparedExport>(p);
  // The ticket is moved along with the request, so the place taken above passes to the export and
  // isn't given up when the preparation ends.
  co_return co_await export_through_court(bridge_, std::move(ready.request), std::nullopt,
                                          ready.counterparties_in_clear, std::move(*ticket));
}

// ---- authority orders

Prepared CourtActs::prepare_order(const Request& r) {
  // The gate runs before the bearer check, so requests with a wrong token pass through it as well.
  // Nothing about the archive or the purpose is reported until the token has matched.
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<OrderReq>(r);
  if (!body.ok()) return body.error().response();
  const OrderReq& q = *body;
  const auto token = admin_token();
  // Tells a node with no usable token apart from a caller with a wrong one: the first refuses
  // whatever header is sent, the second asks for the bearer token.
  if (!token)
    return answer_err(
        "third-party disclosure is disabled on this node: ORMEK_COURT_ADMIN_TOKEN is unset, so the route refuses "
        "everything. A self-disclosure signed by the subject is always available at /v1/court/disclosure/self.");
  if (!bearer_matches(token, r)) return answer_err("bearer token required");
  auto cov = bridge_->coverage();
  if (!cov) return answer_err("the court holds no blocks yet");
  // Unlike in a self-disclosure, both heights must be given. A reversed range gets the same
  // refusal as one outside the coverage.
  if (q.from_height < cov->first || q.to_height > cov->second || q.to_height < q.from_height)
    return answer_err("requested " + std::to_string(q.from_height) + "..=" + std::to_string(q.to_height) +
                      " but the archive covers " + std::to_string(cov->first) + "..=" + std::to_string(cov->second));
  std::string purpose = q.purpose;
  for (char& c : purpose)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  PreparedExport out;
  DisclosureRequest& d = out.request;
  // A bank order is scoped by heights alone and is recorded under the Audit purpose. A subject
  // sent with it is ignored, even a malformed one.
  if (purpose == "bank") {
    d.scope = ormek_court::disclosure::bank_scope(q.from_height, q.to_height);
    d.purpose = ormek_court::Purpose::Audit;
  } else {
    // Holds the opening words of the refusal for a missing subject, article included: purpose
    // "AML" without a subject gives "an aml order needs a 64-hex subject".
    std::string_view article;
    if (purpose == "tax") {
      d.purpose = ormek_court::Purpose::Tax, article = "a tax";
    } else if (purpose == "aml") {
      d.purpose = ormek_court::Purpose::Aml, article = "an aml";
      out.counterparties_in_clear = true;
    } else if (purpose == "audit") {
      d.purpose = ormek_court::Purpose::Audit, article = "an audit";
    } else {
      return answer_err("unknown purpose " + quote_text(purpose) + ": use tax | aml | audit | bank");
    }
    // A missing subject and one that isn't 64 hex both end as nullopt and so share one refusal.
    std::optional<Hash32> subject = q.subject ? hex32(*q.subject) : std::nullopt;
    if (!subject) return answer_err(std::string(article) + " order needs a 64-hex subject");
    d.scope = ormek_court::disclosure::tax_scope(*subject, q.from_height, q.to_height);
  }
  if (q.reason.size() > kMaxReasonBytes) return answer_err(reason_too_long());
  if (docket_full(*bridge_)) return answer_err(docket_full_text());
  d.jurisdiction.country = q.country;
  d.jurisdiction.authority = q.authority;
  d.reason = q.reason;
  d.requested_ts = bridge_->now();
  d.ttl_secs = clamp_ttl(q.ttl_secs, kOrderTtlDefault, kOrderTtlMax);
  return out;
}

// Same flow as self_disclosure: the place is taken before the request is checked, then handed on
// to the export. A refused order gives its place back when the ticket goes out of scope.
boost::asio::awaitable<Response> CourtActs::order(Request r) {
  auto ticket = ExportTicket::take();
  if (!ticket) co_return answer_err(export_busy_text());
  Prepared p = prepare_order(r);
  if (auto* refused = std::get_if<Response>(&p)) co_return std::move(*refused);
  auto& ready = std::get<PreparedExport>(p);
  co_return co_await export_through_court(bridge_, std::move(ready.request), std::nullopt,
                                          ready.counterparties_in_clear, std::move(*ticket));
}

// ---- revocation

Response CourtActs::revoke(const Request& r) {
  if (auto g = gate(r)) return std::move(*g);
  auto body = vesk_http::decode_json_body<RevokeReq>(r);
  if (!body.ok()) return body.error().response();
  const RevokeReq& q = *body;
  auto root = hex32(q.packet_root);
  if (!root) return answer_err("packet root must be 64 hex");
  if (q.reason.size() > kMaxReasonBytes) return answer_err(reason_too_long());
  const auto listed = bridge_->orders_by_root(*root);
  if (listed.empty()) return answer_err("no such packet");
  const bool operator_call = bearer_matches(admin_token(), r);
  bool subject_call = false;
  std::optional<Hash32> wallet;
  // The wallet and signature matter for callers without the token alone; the operator may send any
  // text there. The signature is checked after the wallet is found among the subjects, and each
  // way of failing gives the same refusal.
  if (!operator_call) {
    wallet = hex32(q.wallet);
    const bool discloses = wallet && std::any_of(listed.begin(), listed.end(), [&](const auto& o) {
                             return o.second && *o.second == *wallet;
                           });
    subject_call = discloses && verify_wallet_sig(*wallet, revoke_challenge(q.packet_root, q.nonce), q.signature);
    if (!subject_call)
      return answer_err("revocation requires the admin token, or a signature from the wallet the packet discloses");
  }
  std::vector<Hash32> targets;
  // With three orders under the root, two of them about wallet W, a call signed by W targets two
  // and the operator's targets three. Reading *wallet is sound because a call that isn't the
  // operator's gets here with the wallet parsed.
  for (const auto& [order, subject] : listed)
    if (operator_call || (subject && *subject == *wallet)) targets.push_back(order);
  const uint64_t ts = bridge_->court_time();
  std::vector<Hash32> revoked;
  std::optional<std::string> stopped;
  // All targets are handled under one write lock. The loop ends at the first failure, and revoked
  // then holds the orders finished before it.
  const bool ran = bridge_->court().write([&](SupremeCourt& court) {
    if (court.docket().size() >= kMaxDocketEntries) {
      stopped = docket_full_text();
      return;
    }
    for (const Hash32& id : targets) {
      if (!court.orders().contains(id)) {
        stopped = "no such order";
        return;
      }
      auto done = court.revoke_disclosure(id, q.reason, ts);
      if (!done.ok()) {
        stopped = done.error().text();
        return;
      }
      revoked.push_back(id);
    }
  });
  if (!ran) return answer_err("court lock poisoned");
  // Comes before the error is answered on purpose of order: if the second of three orders fails,
  // the first is already revoked, so its packet has to go even though the client gets the failure
  // text.
  if (!revoked.empty()) bridge_->remove_packets(revoked);
  if (stopped) return answer_err(*stopped);
  std::string json = "{\"by\":";
  json += operator_call ? "\"operator\"" : "\"subject\"";
  json += ",\"order\":";
  // front() needs at least one entry. That holds here: listed wasn't empty, a subject call matched
  // at least one order, and a run that stopped early has already been answered.
  append_json_string(json, hex_lower(revoked.front()));
  json += ",\"orders\":[";
  for (size_t i = 0; i < revoked.size(); ++i) {
    if (i) json += ',';
    append_json_string(json, hex_lower(revoked[i]));
  }
  json += "],\"revoked\":";
  append_json_string(json, q.packet_root);
  json += '}';
  return answer_ok(json);
}

// ---- verification

Response CourtActs::packet_verify(const Request& r) const {
  auto packet = fetch_live(*bridge_, r.param("root"));
  if (!packet.ok()) return answer_err(packet.error());
  // A set, so that many records at one height cost a single archive lookup and count once in
  // heights_checked. It also puts heights_unknown in ascending order.
  std::set<uint64_t> heights;
  for (const auto& rec : packet->records) heights.insert(rec.height);
  ormek_court::EventRoots roots;
  shapes::VerifyView view;
  const bool read = bridge_->archive().read([&](const Archive& a) {
    for (uint64_t h : heights) {
      auto it = a.blocks.find(h);
      if (it == a.blocks.end()) {
        // An unarchived height is listed for the client and gets no entry in roots, so
        // verify_packet is handed no root for it.
        view.heights_unknown.push_back(h);
      } else {
        roots.emplace(h, ormek_court::KnownBlock(it->second->root, it->second->events.size()));
        ++view.heights_checked;
      }
    }
  });
  if (!read) return answer_err("archive lock poisoned");
  // The archive read has ended before the court is read, so the two locks aren't held together.
  // The verification itself runs after both.
  auto key = bridge_->court().read([](const SupremeCourt& c) { return c.public_key(); });
  if (!key) return answer_err("court lock poisoned");
  const uint64_t now = bridge_->now();
  auto checked = ormek_court::verify_packet(*packet, roots, *key, now);
  // A packet that fails verification is still answered with answer_ok: valid is false and error
  // holds the reason. answer_err is kept for cases where the check couldn't be made, such as a
  // packet that can't be fetched or a poisoned lock.
  view.valid = checked.ok();
  if (checked.ok()) {
    view.records_proven = checked->records_proven;
    view.fields_recomputed = checked->fields_recomputed;
    view.fields_attested = checked->fields_attested;
  } else {
    view.error = checked.error().text();
  }
  view.order_id = hex_lower(packet->order.id);
  view.records = uint32_t(packet->records.size());
  view.attest_empty(packet->records.empty());
  view.court_pubkey = vesk_core::hex_encode(*key);
  view.constitution_hash = hex_lower(ormek_court::constitution_hash());
  view.seal = CourtBridge::derived_seal() ? "derived" : "operator";
  return answer_ok(shapes::to_json_text(view));
}

// ---- the route table

namespace {

// One CourtActs per bridge, so every route of a bridge shares its gate and seen set.
std::shared_ptr<CourtActs> acts_for(const std::shared_ptr<CourtBridge>& bridge) {
  // Guards the function's static map, which different threads may reach at once.
  static std::mutex mu;
  static std::map<const CourtBridge*, std::pair<std::weak_ptr<CourtBridge>, std::shared_ptr<CourtActs>>> by_bridge;
  std::lock_guard lock(mu);
  std::erase_if(by_bridge, [](const auto& kv) { return kv.second.first.expired(); });
  auto& slot = by_bridge[bridge.get()];
  // The lookup above inserts an empty slot for a new bridge, so a null second marks one that needs
  // its CourtActs. Separate objects per route would each count requests and remember used
  // challenges on their own.
  if (!slot.second) slot = {bridge, std::make_shared<CourtActs>(bridge)};
  return slot.second;
}

}  // namespace

// Maps a route name to its handler, or gives nullopt when the node has no court or the name isn't
// served here.
std::optional<std::variant<vesk_http::Handler, vesk_http::SyncHandler>> court_act_route(std::string_view name,
                                                                                        const AppState& state) {
  if (!state.court) return std::nullopt;
  using Out = std::variant<vesk_http::Handler, vesk_http::SyncHandler>;
  using R = const Request&;
  // Answered before acts_for, since this act is static and needs no shared state.
  if (name == "court_act_challenge") return Out(vesk_http::SyncHandler([](R r) { return CourtActs::act_challenge_route(r); }));
  // Names checked before a CourtActs is looked up or made. A new route needs an entry here and a
  // line of its own below.
  static constexpr std::string_view kNames[] = {"court_challenge",  "court_file_case",       "court_hear",
                                                "court_rule",       "court_appeal",          "court_decide_appeal",
                                                "court_revoke",     "court_packet_verify",   "court_self_disclosure",
                                                "court_order"};
  if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) return std::nullopt;
  std::shared_ptr<CourtActs> a = acts_for(state.court);
  auto sync = [](auto fn) { return Out(vesk_http::SyncHandler(std::move(fn))); };
  // Each handler captures the shared pointer by value, which keeps the CourtActs alive as long as
  // the handler is.
  if (name == "court_challenge") return sync([a](R r) { return a->challenge(r); });
  if (name == "court_file_case") return sync([a](R r) { return a->file_case(r); });
  if (name == "court_hear") return sync([a](R r) { return a->hear(r); });
  if (name == "court_rule") return sync([a](R r) { return a->rule(r); });
  if (name == "court_appeal") return sync([a](R r) { return a->appeal(r); });
  if (name == "court_decide_appeal") return sync([a](R r) { return a->decide_appeal(r); });
  if (name == "court_revoke") return sync([a](R r) { return a->revoke(r); });
  if (name == "court_packet_verify") return sync([a](R r) { return a->packet_verify(r); });
  // The two exports are coroutines and so go out as Handler; the rest answer directly as
  // SyncHandler.
  if (name == "court_self_disclosure") return Out(vesk_http::Handler([a](R r) { return a->self_disclosure(r); }));
  // Reached by elimination: court_order is the one name left. A name added to kNames without its
  // own branch above would end up here and be served as an order.
  return Out(vesk_http::Handler([a](R r) { return a->order(r); }));
}

}  // namespace ormek_api::court
