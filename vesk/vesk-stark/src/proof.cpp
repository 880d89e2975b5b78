/*
 * Converts a proof to and from its byte format. Writer appends little-endian integers and
 * length-prefixed blocks, while Reader takes them back with a bounds check before each read.
 * serialize_proof and parse_proof list the fields in the same order, so a change to one must be
 * made in the other. parse_proof checks ranges as it goes, because earlier fields decide how later
 * ones are read, and stops at the first failure with a reason.
 */
#include "vesk_stark/proof.hpp"

#include <cstring>

namespace vesk_stark {

using vesk_core::Err;

// Little-endian bytes of 2^64 - 2^32 + 1.
Bytes goldilocks_modulus_bytes() { return {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}; }

namespace {

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); }
  void u32(uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i))); }
  void u64(uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i))); }
  void raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  // The prefix has two bytes, so the block must not exceed 65535 bytes.
  void s16(const Bytes& b) { u16(static_cast<uint16_t>(b.size())); raw(b); }
  void s32(const Bytes& b) { u32(static_cast<uint32_t>(b.size())); raw(b); }
  Bytes out;
};

class Reader {
 public:
  explicit Reader(vesk_core::ByteSpan b) : b_(b) {}
  bool u8(uint8_t& v) { if (left() < 1) return false; v = b_[pos_++]; return true; }
  bool u16(uint16_t& v) { if (left() < 2) return false; v = vesk_core::load_le16(&b_[pos_]); pos_ += 2; return true; }
  bool u32(uint32_t& v) { if (left() < 4) return false; v = vesk_core::load_le32(&b_[pos_]); pos_ += 4; return true; }
  bool u64(uint64_t& v) { if (left() < 8) return false; v = vesk_core::load_le64(&b_[pos_]); pos_ += 8; return true; }
  bool raw(size_t n, Bytes& out) {
    // Comparing with the bytes left, rather than adding n to pos_, cannot overflow for a huge n.
    if (left() < n) return false;
    out.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  // On failure the position may already be past the prefix, so a reader is not reusable after a
  // false result.
  bool s16(Bytes& out) { uint16_t n; return u16(n) && raw(n, out); }
  bool s32(Bytes& out) { uint32_t n; return u32(n) && raw(n, out); }
  // Unsigned LEB128 in its shortest form, at most 10 bytes (one value, one encoding).
  bool varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t b;
      if (!u8(b)) return false;
      // Nine bytes carry 63 bits, so the tenth may add only bit 63.
      if (i == 9 && b > 1) return false;
      v |= uint64_t(b & 0x7F) << (7 * i);
      // A last byte of 0 after the first adds nothing, so 0x80 0x00 is refused as a long form of 0
      // while a lone 0x00 passes. 300 arrives as 0xAC 0x02: 44 + (2 << 7).
      if ((b & 0x80) == 0) return i == 0 || b != 0;
    }
    return false;
  }
  // Cannot wrap below zero, because pos_ advances only after a check against this value.
  size_t left() const { return b_.size() - pos_; }

 private:
  vesk_core::ByteSpan b_;
  size_t pos_ = 0;
};

Err<ProofParseError> fail(const char* why) { return Err(ProofParseError{why}); }

}  // namespace

Bytes serialize_proof(const Proof& p) {
  Writer w;
  w.u8(p.main_width);
  w.u8(p.aux_width);
  w.u8(p.aux_rands);
  w.u8(p.log_trace_length);
  w.s16(p.metadata);
  w.u8(static_cast<uint8_t>(p.modulus.size()));
  w.raw(p.modulus);
  w.u8(p.options.num_queries);
  w.u8(p.options.blowup);
  w.u8(p.options.grinding_bits);
  w.u8(static_cast<uint8_t>(p.options.extension));
  w.u8(p.options.folding);
  w.u8(p.options.remainder_max_degree);
  w.u8(p.num_unique_queries);
  w.s16(p.commitments);
  // No count is written. The parser expects one set when aux_width is 0 and two otherwise, so the
  // vector must match.
  for (const auto& q : p.trace_queries) {
    w.s32(q.values);
    w.s32(q.paths);
  }
  w.s32(p.constraint_queries.values);
  w.s32(p.constraint_queries.paths);
  w.s16(p.ood_trace);
  w.s16(p.ood_aux_trace);
  w.s16(p.ood_constraints);
  w.u8(static_cast<uint8_t>(p.fri_layers.size()));
  for (const auto& l : p.fri_layers) {
    w.s32(l.values);
    w.s32(l.paths);
  }
  w.s16(p.fri_remainder);
  w.u8(p.fri_partitions);
  w.u64(p.pow_nonce);
  w.u8(p.trailing_flag);
  if (p.trailing_flag == 1) {
    uint64_t n = p.trailing.size();
    // The body runs at least once, so an empty trailing section still writes its length byte 0.
    do {
      uint8_t b = n & 0x7F;
      n >>= 7;
      if (n) b |= 0x80;
      w.u8(b);
    } while (n);
    w.raw(p.trailing);
  }
  return std::move(w.out);
}

vesk_core::Result<Proof, ProofParseError> parse_proof(vesk_core::ByteSpan bytes) {
  Reader r(bytes);
  Proof p;
  if (!r.u8(p.main_width) || !r.u8(p.aux_width) || !r.u8(p.aux_rands) || !r.u8(p.log_trace_length))
    return fail("truncated trace info");
  if (p.main_width == 0) return fail("main trace width is 0");
  if (unsigned(p.main_width) + p.aux_width > 254) return fail("trace too wide");
  // Auxiliary width and random element count must be both zero or both nonzero.
  if ((p.aux_width != 0) != (p.aux_rands != 0)) return fail("auxiliary segment inconsistent");
  if (p.log_trace_length < 3) return fail("trace shorter than 8 rows");
  if (!r.s16(p.metadata)) return fail("truncated trace metadata");
  uint8_t mod_len;
  if (!r.u8(mod_len) || !r.raw(mod_len, p.modulus)) return fail("truncated field modulus");
  if (mod_len == 0) return fail("empty field modulus");
  uint8_t ext;
  if (!r.u8(p.options.num_queries) || !r.u8(p.options.blowup) || !r.u8(p.options.grinding_bits) || !r.u8(ext) ||
      !r.u8(p.options.folding) || !r.u8(p.options.remainder_max_degree))
    return fail("truncated proof options");
  // Checked before the cast, so the enum only receives 1, 2 or 3.
  if (ext < 1 || ext > 3) return fail("bad field extension");
  p.options.extension = static_cast<FieldExtension>(ext);
  if (!options_valid(p.options)) return fail("invalid proof options");
  if (!r.u8(p.num_unique_queries)) return fail("truncated query count");
  if (!r.s16(p.commitments)) return fail("truncated commitments");
  p.trace_queries.resize(p.aux_width == 0 ? 1 : 2);
  for (auto& q : p.trace_queries)
    if (!r.s32(q.values) || !r.s32(q.paths)) return fail("truncated trace queries");
  if (!r.s32(p.constraint_queries.values) || !r.s32(p.constraint_queries.paths))
    return fail("truncated constraint queries");
  if (!r.s16(p.ood_trace) || !r.s16(p.ood_aux_trace) || !r.s16(p.ood_constraints))
    return fail("truncated out-of-domain frame");
  uint8_t layers;
  if (!r.u8(layers)) return fail("truncated FRI layer count");
  p.fri_layers.resize(layers);
  for (auto& l : p.fri_layers)
    if (!r.s32(l.values) || !r.s32(l.paths)) return fail("truncated FRI layer");
  if (!r.s16(p.fri_remainder)) return fail("truncated FRI remainder");
  if (!r.u8(p.fri_partitions) || !r.u64(p.pow_nonce) || !r.u8(p.trailing_flag)) return fail("truncated proof tail");
  if (p.trailing_flag > 1) return fail("bad trailing section flag");
  if (p.trailing_flag == 1) {
    uint64_t n;
    if (!r.varint(n)) return fail("bad trailing section length");
    // n is compared as 64 bits before it is narrowed to size_t, so the cast cannot drop bits.
    if (n > r.left() || !r.raw(static_cast<size_t>(n), p.trailing)) return fail("truncated trailing section");
  }
  return p;
}

}  // namespace vesk_stark
