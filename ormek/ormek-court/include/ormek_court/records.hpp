// Chain events as disclosed records: archived blocks with their event-log root, the
// event-kind codes, the named text fields of an event and which of them name parties or
// carry amounts, the role a wallet plays, keyed pseudonyms, and the record a packet
// carries with its leaf. All pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ormek_events/event.hpp>
#include <vesk_core/bytes.hpp>

#include "ormek_court/merkle.hpp"

namespace ormek_court {

using ormek_events::EventKind;
using ormek_events::OrmekEvent;
using vesk_core::Hash32;

class CourtJson;

// One archived block: its events in block order and the court Merkle root of their leaves
// (the block's event-log root when the events are genuine).
struct BlockEvents {
  std::vector<OrmekEvent> events;
  uint64_t height = 0;
  Hash32 root{};

  static BlockEvents seal(uint64_t height, std::vector<OrmekEvent> events);
};

// The one-byte code a scope and a record name a kind by (not the variant's position).
uint8_t event_kind_code(EventKind k) noexcept;
// The kind with this code; none for codes above 22.
std::optional<EventKind> event_kind_from_code(uint8_t code) noexcept;
// The variant name ("Send", ...); the record's `kind`.
std::string_view event_kind_text(EventKind k) noexcept;
// The kind of a variant name; none for any other text.
std::optional<EventKind> event_kind_from_text(std::string_view name) noexcept;

// Field map ordered byte-wise by key.
using FieldMap = std::map<std::string, std::string, std::less<>>;

struct EventFields {
  std::vector<std::string_view> counterparty_keys;  // in the variant's order
  FieldMap fields;
  std::vector<std::string_view> amount_keys;  // in the variant's order
};

EventFields fields_of(const OrmekEvent& e);

// The role of the first of the variant's wallet fields equal to `wallet`, or none.
std::optional<std::string_view> involvement(const OrmekEvent& e, const Hash32& wallet) noexcept;

// The token an event moves, for a scope's token filter; none for kinds that move none.
std::optional<Hash32> event_token(const OrmekEvent& e) noexcept;

// The court's pseudonym key: derive-key "ormek-court/pseudonym-key" of the court seed.
Hash32 pseudonym_key_from_seed(const Hash32& court_seed) noexcept;
// "pseud:" and the first 12 bytes, as hex, of the keyed BLAKE3 (key `key`) of
// "ormek-court/pseudonym" || order_id || value. Without the key nobody can test a
// wallet against a pseudonym.
std::string pseudonym(const Hash32& key, const Hash32& order_id, std::string_view value);
// Whether `text` has the pseudonym form: "pseud:" and 24 lower-case hex digits.
bool is_pseudonym(std::string_view text) noexcept;

struct DisclosedRecord {
  uint64_t height = 0;
  uint32_t index = 0;
  std::string kind;
  uint8_t tag = 0;
  std::string role;
  FieldMap fields;
  std::vector<std::string> redacted;
  Hash32 leaf{};
  MerkleProof proof;
  std::optional<OrmekEvent> full_event;

  // BLAKE3("ormek-court/record" || the record's JSON): the record's leaf in the packet tree.
  static Hash32 record_leaf(const DisclosedRecord& r);
  friend bool operator==(const DisclosedRecord&, const DisclosedRecord&) = default;
};

// {"height":..,"index":..,"kind":..,"tag":..,"role":..,"fields":{..},"redacted":[..],
//  "leaf":[..],"proof":{..},"full_event":<the event's own encoding> or null}
std::string record_json(const DisclosedRecord& r);
// Appends record_json(r) to `out`.
void append_record_json(std::string& out, const DisclosedRecord& r);

// Decimal text of an unsigned 128-bit value.
std::string u128_text(unsigned __int128 v);

}  // namespace ormek_court
