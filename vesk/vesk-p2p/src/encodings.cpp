// Unsigned varints, the protobuf wire format, base58 and base32.
#include <algorithm>

#include "vesk_p2p/codec.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ---------------------------------------------------------------- varints

void put_uvarint(Bytes& out, uint64_t v) {
  // Seven bits go out per byte, lowest group first, and the high bit marks that more follow: 300
  // becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Counts the same seven-bit shifts put_uvarint makes, so zero still takes one byte and 128 takes
// two.
size_t uvarint_size(uint64_t v) noexcept {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

VarintRead read_uvarint(ByteSpan in) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintBytes) return {VarintStatus::Invalid, 0, 0};
    uint8_t b = in[i];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // A last byte of zero adds nothing to the value: 0x80 0x00 would be a second spelling of 0.
      // A lone 0x00 stays valid.
      if (b == 0 && i > 0) return {VarintStatus::Invalid, 0, 0};  // not minimal
      return {VarintStatus::Ok, v, i + 1};
    }
  }
  // Each byte so far asked for another. Below the limit, more input may still complete the number,
  // and that includes empty input.
  if (in.size() >= kMaxVarintBytes) return {VarintStatus::Invalid, 0, 0};
  return {VarintStatus::Incomplete, 0, 0};
}

// ---------------------------------------------------------------- protobuf

void ProtoWriter::varint(uint32_t field, uint64_t v) {
  put_uvarint(out_, uint64_t(field) << 3);
  put_uvarint(out_, v);
}

void ProtoWriter::bytes(uint32_t field, ByteSpan b) {
  // The field is widened before the shift so its top bits survive; field 2 with wire type 2 gives
  // the tag 0x12.
  put_uvarint(out_, (uint64_t(field) << 3) | 2);
  put_uvarint(out_, b.size());
  vesk_core::append(out_, b);
}

namespace {
// Protobuf varints may be 10 bytes long (negative int64); the multiformats limit does
// not apply inside messages.
bool proto_varint(ByteSpan in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}
}  // namespace

bool ProtoReader::next() {
  // Both a clean end and an earlier failure return false; ok_ tells them apart and, once false,
  // stops further reads here.
  if (!ok_ || pos_ >= in_.size()) return false;
  uint64_t tag;
  // Field numbers run from 1 to 2^29 - 1, so the narrowing to 32 bits below loses nothing.
  if (!proto_varint(in_, pos_, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
    ok_ = false;
    return false;
  }
  field_ = uint32_t(tag >> 3);
  wire_ = uint32_t(tag & 7);
  switch (wire_) {
    case 0:
      if (!proto_varint(in_, pos_, varint_)) break;
      return true;
    case 1:
      if (in_.size() - pos_ < 8) break;
      bytes_ = in_.subspan(pos_, 8);
      pos_ += 8;
      return true;
    case 2: {
      uint64_t len;
      // Comparing with the bytes left, rather than adding len to pos_, keeps a huge length from
      // wrapping around.
      if (!proto_varint(in_, pos_, len) || len > in_.size() - pos_) break;
      bytes_ = in_.subspan(pos_, size_t(len));
      pos_ += size_t(len);
      return true;
    }
    case 5:
      if (in_.size() - pos_ < 4) break;
      bytes_ = in_.subspan(pos_, 4);
      pos_ += 4;
      return true;
    default:
      break;
  }
  // Truncated values and wire types without a case, whose length is unknown here, end up here.
  ok_ = false;
  return false;
}

// ---------------------------------------------------------------- base58 / base32

namespace {
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

std::string base58_encode(ByteSpan in) {
  // Leading zero bytes add nothing to the number, so they are counted apart and written as one '1'
  // each.
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base58 digits, little-endian
  digits.reserve(in.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < in.size(); ++i) {
    uint32_t carry = in[i];
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the new byte: 0x01 0x00 leaves digits 24, 4,
      // which read backwards give "5R".
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // little-endian
  for (size_t i = zeros; i < text.size(); ++i) {
    const char* p = std::find(kB58, kB58 + 58, text[i]);
    if (p == kB58 + 58 || text[i] == '\0') return std::nullopt;
    uint32_t carry = uint32_t(p - kB58);
    for (auto& b : bytes) {
      // The reverse step, times 58 plus the digit: "5R" gives 4 * 58 + 24 = 256, stored as 0, 1
      // and reversed on output.
      carry += uint32_t(b) * 58;
      b = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32_encode(ByteSpan in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : in) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Leftover bits are filled with zeros on the right and no '=' is added: 0xFF becomes "74".
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buf = (buf << 5) | uint32_t(v);
    bits += 5;
    // At most 7 bits wait before a character adds 5, so one byte at most is ready each time.
    if (bits >= 8) {
      out.push_back(uint8_t(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace vesk_p2p
