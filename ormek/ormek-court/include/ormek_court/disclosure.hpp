// Disclosure requests and orders: who asks for which chain records and why, the order the
// court grants, its id and digest, and the one error type of the disclosure machinery.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <vesk_core/bytes.hpp>

#include "ormek_court/constitution.hpp"

namespace ormek_court {

using vesk_core::Hash32;

class CourtJson;

enum class Purpose : uint8_t { Tax, Aml, CourtOrder, Audit };
// The variant name: the JSON and text form.
std::string_view purpose_name(Purpose p) noexcept;

enum class KeyKind : uint8_t { Viewing, Spend };
std::string_view key_kind_name(KeyKind k) noexcept;

struct Jurisdiction {
  std::string country;
  std::string authority;
  friend bool operator==(const Jurisdiction&, const Jurisdiction&) = default;
};

// Which records: subjects and tokens ascend byte-wise, kinds are event-kind codes.
// No subjects means every wallet; no kinds every kind; absent tokens no token filter
// (a present but empty token set lets nothing through).
struct Scope {
  std::set<Hash32> subjects;
  std::set<uint8_t> kinds;
  uint64_t from_height = 0;
  uint64_t to_height = 0;
  std::optional<std::set<Hash32>> tokens;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct DisclosureRequest {
  Jurisdiction jurisdiction;
  Purpose purpose = Purpose::Tax;
  Scope scope;
  std::optional<KeyKind> key_kind;
  std::string reason;
  uint64_t requested_ts = 0;
  uint64_t ttl_secs = 0;
  friend bool operator==(const DisclosureRequest&, const DisclosureRequest&) = default;
};

// What an export may reveal; fixed by the purpose (disclosure::minimization_for).
struct Minimization {
  bool reveal_counterparties = false;
  bool reveal_amounts = false;
  bool carry_full_event = false;
  friend bool operator==(const Minimization&, const Minimization&) = default;
};

struct DisclosureOrder {
  Hash32 id{};
  DisclosureRequest request;
  std::optional<Hash32> case_id;  // "case" in JSON
  uint64_t issued_height = 0;
  uint64_t issued_ts = 0;
  uint64_t expires_ts = 0;
  std::vector<Hash32> panel;
  uint32_t votes_for = 0;
  Minimization minimization;
  friend bool operator==(const DisclosureOrder&, const DisclosureOrder&) = default;
};

// {"jurisdiction":{..},"purpose":..,"scope":{..},"key_kind":..,"reason":..,
//  "requested_ts":..,"ttl_secs":..}
void write_json(CourtJson& w, const DisclosureRequest& request);
// {"id":..,"request":{..},"case":..,"issued_height":..,"issued_ts":..,"expires_ts":..,
//  "panel":[..],"votes_for":..,"minimization":{..}}
void write_json(CourtJson& w, const DisclosureOrder& order);
std::string request_json(const DisclosureRequest& request);
std::string order_json(const DisclosureOrder& order);

namespace disclosure {

// {subject}, kinds {0, 1, 2, 7, 13, 14, 19, 21}, no token filter.
Scope tax_scope(const Hash32& subject, uint64_t from_height, uint64_t to_height);
// No subjects, kinds {7, 15, 16, 17, 18, 19, 21}, no token filter.
Scope bank_scope(uint64_t from_height, uint64_t to_height);

Minimization minimization_for(Purpose p) noexcept;
// How far the time a requester states may stand from the court's clock, and the longest
// lifetime an order gets (a longer ttl_secs is cut to it).
inline constexpr uint64_t kRequestClockSkewSecs = 300;
inline constexpr uint64_t kMaxOrderTtlSecs = 31'536'000;
// The expiry of an order issued at `issued_ts` (the court's clock, never the requester's):
// issued_ts + min(ttl_secs, kMaxOrderTtlSecs), saturating at 2^64 - 1.
uint64_t expiry_of(const DisclosureRequest& request, uint64_t issued_ts) noexcept;

// BLAKE3("ormek-court/order" || request JSON || issued_height LE || issued_ts LE).
Hash32 order_id(const DisclosureRequest& request, uint64_t issued_height, uint64_t issued_ts);
// BLAKE3("ormek-court/order-digest/v3" || len(order JSON) u64 LE || order JSON).
Hash32 order_digest(const DisclosureOrder& order);

}  // namespace disclosure

// The error of disclosure orders, exports and packet checks; text() is its display.
struct DisclosureError {
  enum class Kind : uint8_t {
    Unconstitutional,    // article, reason
    Expired,             // expires_ts, now
    Revoked,
    EventRootMismatch,   // height
    UnknownEventRoot,    // height
    SealInvalid,         // reason
    TermsAltered,
    WrongSchema,
    PacketRootMismatch,
    NotProven,           // height, index
    LeafMismatch,        // height, index
    SummaryMismatch,
    EmptyScope,
    NotASubject,         // reason = the subject's hex
    RecordInconsistent,  // height, index, reason
    ArchiveGap,          // height
  };

  Kind kind = Kind::Revoked;
  Article article = Article::PrivacyByDefault;
  std::string reason;
  uint64_t height = 0;  // also expires_ts for Expired
  uint64_t now = 0;
  uint32_t index = 0;

  static DisclosureError unconstitutional(Article a, std::string reason);
  static DisclosureError expired(uint64_t expires_ts, uint64_t now);
  static DisclosureError revoked();
  static DisclosureError event_root_mismatch(uint64_t height);
  static DisclosureError unknown_event_root(uint64_t height);
  static DisclosureError seal_invalid(std::string reason);
  static DisclosureError terms_altered();
  static DisclosureError wrong_schema();
  static DisclosureError packet_root_mismatch();
  static DisclosureError not_proven(uint64_t height, uint32_t index);
  static DisclosureError leaf_mismatch(uint64_t height, uint32_t index);
  static DisclosureError summary_mismatch();
  static DisclosureError empty_scope();
  static DisclosureError not_a_subject(std::string subject_hex);
  static DisclosureError record_inconsistent(uint64_t height, uint32_t index, std::string reason);
  static DisclosureError archive_gap(uint64_t height);

  std::string text() const;
  friend bool operator==(const DisclosureError&, const DisclosureError&) = default;
};

// The schema of packets and seal bodies.
inline constexpr std::string_view kDisclosureSchema = "ormek-court/disclosure/v3";

}  // namespace ormek_court
