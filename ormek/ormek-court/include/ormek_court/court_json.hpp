// The one writer of court JSON (everything the court hashes, signs or serves): compact,
// members in the order they are written, 32-byte values as arrays of 32 numbers, u128 as
// decimal strings, absent values as null, strings with minimal escaping (quote,
// backslash, \b \t \n \f \r, other bytes below 0x20 as \u00xx, all else raw).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vesk_core/bytes.hpp>

namespace ormek_court {

using vesk_core::Hash32;
using u128 = unsigned __int128;

// Not thread-safe; one writer per document. Misuse (a value where a key is due) is a
// programming error the writer does not check.
class CourtJson {
 public:
  CourtJson& begin_object();
  CourtJson& end_object();
  CourtJson& begin_array();
  CourtJson& end_array();
  // The member name; the next call writes its value.
  CourtJson& key(std::string_view k);

  CourtJson& str(std::string_view s);
  CourtJson& num(uint64_t v);
  CourtJson& amount(u128 v);
  CourtJson& boolean(bool v);
  CourtJson& null();
  CourtJson& bytes32(const Hash32& h);
  CourtJson& opt_bytes32(const std::optional<Hash32>& h);
  CourtJson& bytes32_list(std::span<const Hash32> list);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // Per open container: whether a value has been written in it yet.
  std::vector<bool> has_item_;
  bool after_key_ = false;
};

}  // namespace ormek_court
