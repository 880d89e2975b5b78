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

#include <vesk_core/bytes.hpp>

namespace ormek_court {

using vesk_core::Hash32;
using u128 = unsigned __int128;

// Not thread-safe; one writer per document. Misuse (a value where a key is due) is a
// programming error the writer does not check.
class CourtJson {
 public:
  CourtJson() { out_.reserve(256); }
  // Continues after what `prefix` already holds (e.g. a hash input's fixed head).
  explicit CourtJson(std::string prefix) : out_(std::move(prefix)) { out_.reserve(out_.size() + 256); }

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
  void open_container();
  void close_container();

  std::string out_;
  // One bit per open container (innermost lowest): a value has been written in it.
  // Court documents nest a few levels; depth beyond 64 is not written by the court.
  uint64_t has_item_ = 0;
  uint32_t depth_ = 0;
  bool after_key_ = false;
};

}  // namespace ormek_court
