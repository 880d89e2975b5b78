// Wire vocabulary of the libp2p stack: unsigned varints (multiformats form), a minimal
// protobuf reader and writer, base58btc. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_p2p {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

// Longest unsigned varint accepted (multiformats caps it at 9 bytes, 63 bits).
inline constexpr size_t kMaxVarintBytes = 9;

void put_uvarint(Bytes& out, uint64_t v);
size_t uvarint_size(uint64_t v) noexcept;

// Decodes one unsigned varint at the start of `in`.
enum class VarintStatus { Ok, Incomplete, Invalid };
struct VarintRead {
  VarintStatus status = VarintStatus::Incomplete;
  uint64_t value = 0;
  size_t length = 0;  // bytes consumed when Ok
};
// Invalid: longer than 9 bytes, or not minimally encoded (a trailing zero byte).
VarintRead read_uvarint(ByteSpan in) noexcept;

// Writes protobuf fields in the order called.
class ProtoWriter {
 public:
  void varint(uint32_t field, uint64_t v);
  void boolean(uint32_t field, bool v) { varint(field, v ? 1 : 0); }
  void bytes(uint32_t field, ByteSpan b);
  void string(uint32_t field, std::string_view s) { bytes(field, vesk_core::as_bytes(s)); }
  Bytes& out() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Iterates protobuf fields. Unknown fields are the caller's to skip (just ignore them);
// malformed input (bad tag, truncated field, group wire types) stops with ok() false.
class ProtoReader {
 public:
  explicit ProtoReader(ByteSpan in) : in_(in) {}
  // Advances to the next field; false at the end or on malformed input.
  bool next();
  bool ok() const { return ok_; }
  uint32_t field() const { return field_; }
  uint32_t wire_type() const { return wire_; }
  uint64_t as_varint() const { return varint_; }
  ByteSpan as_bytes() const { return bytes_; }
  std::string as_string() const { return std::string(vesk_core::as_chars(bytes_)); }
  bool is_bytes() const { return wire_ == 2; }
  bool is_varint() const { return wire_ == 0; }

 private:
  ByteSpan in_;
  size_t pos_ = 0;
  bool ok_ = true;
  uint32_t field_ = 0, wire_ = 0;
  uint64_t varint_ = 0;
  ByteSpan bytes_;
};

std::string base58_encode(ByteSpan in);
std::optional<Bytes> base58_decode(std::string_view text);

// Lower-case RFC 4648 base32 without padding (the multibase "b" form).
std::string base32_encode(ByteSpan in);
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace vesk_p2p
