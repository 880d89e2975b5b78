// The summary a disclosure packet carries over its records: counts, the order's height
// range, the first and last record heights, per-token totals and per-kind counts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ormek_court/disclosure.hpp"
#include "ormek_court/records.hpp"

namespace ormek_court {

using u128 = unsigned __int128;

// Every addition saturates at 2^128 - 1.
struct TokenTotals {
  u128 received = 0;
  u128 sent = 0;
  u128 fees = 0;
  u128 mined = 0;
  u128 welfare = 0;
  u128 bank_in = 0;
  u128 bank_out = 0;
  friend bool operator==(const TokenTotals&, const TokenTotals&) = default;
};

struct Summary {
  uint32_t records = 0;
  uint32_t redacted_fields = 0;
  uint32_t subjects = 0;
  uint64_t from_height = 0;
  uint64_t to_height = 0;
  std::optional<uint64_t> first_height;
  std::optional<uint64_t> last_height;
  std::map<std::string, TokenTotals, std::less<>> per_token;
  std::map<std::string, uint32_t, std::less<>> per_kind;
  bool attested_empty = true;
  friend bool operator==(const Summary&, const Summary&) = default;
};

// One pass over the records, in the order given (first/last are list positions).
Summary summarize(const DisclosureOrder& order, std::span<const DisclosedRecord> records);

// An amount as a record holds it: decimal digits after at most one leading "+", at most
// 2^128 - 1; anything else reads as 0.
u128 read_amount(std::string_view text) noexcept;

// {"records":..,"redacted_fields":..,"subjects":..,"from_height":..,"to_height":..,
//  "first_height":..,"last_height":..,"per_token":{..},"per_kind":{..},"attested_empty":..}
void write_json(CourtJson& w, const Summary& s);

}  // namespace ormek_court
