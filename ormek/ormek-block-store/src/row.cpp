/*
 * Converts a block header, its hash text and stored_at to one flat row of bytes and back. Encoding
 * computes the exact length first, fills a buffer of that size through Writer and checks where it
 * ended; decoding runs Reader over the row and gives up at the first field that does not fit.
 * Fields carry no names or numbers, so write_shared, read_shared and shared_size must agree on
 * order and width. New rows get the current format byte, while two older layouts can still be
 * read.
 */
#include "ormek_block_store/row.hpp"

#include <cstring>

#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"

namespace ormek_block_store {

using ormek_header::OrmekBlockHeaderV0;
using vesk_core::Hash32;

namespace {

// Bounds what a count read from a row may reserve up front. A count of 2^60 hashes reserves 32768
// entries, 1 MiB, and then fails at the first missing one; longer genuine lists simply grow.
constexpr size_t kMaxReserve = 32768;

// Appends little-endian fields at a moving pointer without knowing where the buffer ends. The
// caller must have sized the buffer for everything it is going to write.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  void u8(uint8_t v) { *p_++ = v; }
  void u16(uint16_t v) { vesk_core::store_le16(p_, v); p_ += 2; }
  void u32(uint32_t v) { vesk_core::store_le32(p_, v); p_ += 4; }
  void u64(uint64_t v) { vesk_core::store_le64(p_, v); p_ += 8; }
  void raw(const void* d, size_t n) {
    // An empty vector may hand over a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(p_, d, n);
    p_ += n;
  }
  template <size_t N>
  void arr(const std::array<uint8_t, N>& a) { raw(a.data(), N); }
  void bytes(const Bytes& b) { u64(b.size()); raw(b.data(), b.size()); }
  void opt32(const std::optional<Hash32>& v) {
    u8(v ? 1 : 0);
    if (v) arr(*v);
  }
  uint8_t* pos() const { return p_; }

 private:
  uint8_t* p_;
};

// Bounded cursor over a row. Each read checks the remaining length before touching the bytes and
// returns false when they run short, so calls can be chained with &&. It does not own the input,
// which must outlive it.
class Reader {
 public:
  explicit Reader(ByteSpan in) : p_(in.data()), end_(in.data() + in.size()) {}
  size_t left() const { return size_t(end_ - p_); }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = uint16_t(p_[0] | (p_[1] << 8));
    p_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    if (left() < 8) return false;
    v = vesk_core::load_le64(p_);
    p_ += 8;
    return true;
  }
  template <size_t N>
  bool arr(std::array<uint8_t, N>& a) {
    if (left() < N) return false;
    std::memcpy(a.data(), p_, N);
    p_ += N;
    return true;
  }
  bool span(ByteSpan& out) {
    uint64_t n;
    // The length is compared as 64 bits before it is narrowed or added to the pointer, so a huge
    // value fails here. The resulting span points into the row itself; bytes and text copy out of
    // it.
    if (!u64(n) || n > left()) return false;
    out = ByteSpan(p_, size_t(n));
    p_ += n;
    return true;
  }
  bool bytes(Bytes& b) {
    ByteSpan s;
    if (!span(s)) return false;
    b.assign(s.begin(), s.end());
    return true;
  }
  bool text(std::string& t) {
    ByteSpan s;
    if (!span(s)) return false;
    std::string_view v(reinterpret_cast<const char*>(s.data()), s.size());
    if (!vesk_core::is_valid_utf8(v)) return false;
    t.assign(v);
    return true;
  }
  bool opt32(std::optional<Hash32>& v) {
    uint8_t tag;
    if (!u8(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    // Only 0 and 1 are presence tags; another value means the bytes are not at a field of this
    // kind, and the row is refused.
    if (tag != 1) return false;
    v.emplace();
    return arr(*v);
  }
  bool list32(std::vector<Hash32>& out) {
    uint64_t n;
    if (!u64(n)) return false;
    out.clear();
    out.reserve(size_t(std::min<uint64_t>(n, kMaxReserve)));
    for (uint64_t i = 0; i < n; ++i) {
      if (left() < 32) return false;
      out.emplace_back();
      arr(out.back());
    }
    return true;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Fields 1 to 28: the 22 fields every layout shares.
size_t shared_size(const OrmekBlockHeaderV0& h) {
  // The terms follow write_shared field by field: 8 for each length or count, 1 for each presence
  // tag. With empty lists and byte strings and no optionals they add up to 436 bytes. A field
  // added to the writer needs its term here, or the buffer is too small for it.
  return 2 + 8 + 8 + 32 + 8 + 32 * h.merge_parents.size() + 8 + 8 + h.nonce_sqisign.bytes.size() + 32 + 8 +
         h.vdf_proof.y.size() + 8 + h.vdf_proof.pi.size() + 8 + 8 + 4 * 32 + 8 + h.state_transition_proof.bytes.size() +
         32 + 32 + 4 + 32 + 8 + h.veskc_artifact_proof.sqisign_sig.size() + 8 +
         h.veskc_artifact_proof.sqisign_pubkey.size() + 1 + (h.veskc_artifact_proof.settle_tx ? 32 : 0) + 4 + 32 + 8 +
         h.producer_sig.bytes.size() + 1 + (h.topology_commitment ? 32 : 0);
}

// The order of these calls is the stored format. Moving one makes rows already on disk decode into
// the wrong fields, so new fields belong after the shared part under a format byte of their own.
void write_shared(Writer& w, const OrmekBlockHeaderV0& h) {
  w.u16(h.version);
  w.arr(h.network_id);
  w.u64(h.height);
  w.arr(h.parent_hash);
  w.u64(h.merge_parents.size());
  for (const auto& p : h.merge_parents) w.arr(p);
  w.u64(h.timestamp_ms);
  w.bytes(h.nonce_sqisign.bytes);
  w.arr(h.vdf_input);
  w.bytes(h.vdf_proof.y);
  w.bytes(h.vdf_proof.pi);
  w.u64(h.vdf_proof.t);
  w.u64(h.difficulty);
  w.arr(h.wallet_state_root);
  w.arr(h.dex_state_root);
  w.arr(h.event_log_root);
  w.arr(h.contract_state_root);
  w.bytes(h.state_transition_proof.bytes);
  w.arr(h.state_transition_proof.public_inputs_hash);
  w.arr(h.txs_merkle_root);
  w.u32(h.tx_count);
  w.arr(h.veskc_artifact_proof.artifact_blake3);
  w.bytes(h.veskc_artifact_proof.sqisign_sig);
  w.bytes(h.veskc_artifact_proof.sqisign_pubkey);
  w.opt32(h.veskc_artifact_proof.settle_tx);
  w.u32(uint32_t(h.sig_scheme));
  w.arr(h.producer);
  w.bytes(h.producer_sig.bytes);
  w.opt32(h.topology_commitment);
}

bool read_shared(Reader& r, OrmekBlockHeaderV0& h) {
  uint32_t scheme = 0;
  // The && chain reads strictly left to right and stops at the first short field, leaving h partly
  // filled.
  bool ok = r.u16(h.version) && r.arr(h.network_id) && r.u64(h.height) && r.arr(h.parent_hash) &&
            r.list32(h.merge_parents) && r.u64(h.timestamp_ms) && r.bytes(h.nonce_sqisign.bytes) &&
            r.arr(h.vdf_input) && r.bytes(h.vdf_proof.y) && r.bytes(h.vdf_proof.pi) && r.u64(h.vdf_proof.t) &&
            r.u64(h.difficulty) && r.arr(h.wallet_state_root) && r.arr(h.dex_state_root) &&
            r.arr(h.event_log_root) && r.arr(h.contract_state_root) && r.bytes(h.state_transition_proof.bytes) &&
            r.arr(h.state_transition_proof.public_inputs_hash) && r.arr(h.txs_merkle_root) && r.u32(h.tx_count) &&
            r.arr(h.veskc_artifact_proof.artifact_blake3) && r.bytes(h.veskc_artifact_proof.sqisign_sig) &&
            r.bytes(h.veskc_artifact_proof.sqisign_pubkey) && r.opt32(h.veskc_artifact_proof.settle_tx) &&
            r.u32(scheme);
  // Checked before the cast, so sig_scheme takes only the values 0 to 3 from a row.
  if (!ok || scheme > 3) return false;
  h.sig_scheme = ormek_header::SigScheme(scheme);
  return r.arr(h.producer) && r.bytes(h.producer_sig.bytes) && r.opt32(h.topology_commitment);
}

bool read_extensions(Reader& r, std::vector<ormek_header::HeaderExtension>& out) {
  uint64_t n;
  if (!r.u64(n)) return false;
  out.clear();
  out.reserve(size_t(std::min<uint64_t>(n, kMaxReserve)));
  for (uint64_t i = 0; i < n; ++i) {
    out.emplace_back();
    if (!r.u16(out.back().kind) || !r.bytes(out.back().data)) return false;
  }
  return true;
}

}  // namespace

namespace {

size_t row_size(const OrmekBlockHeaderV0& h, size_t hash_len) noexcept {
  // Format byte, shared fields, tag and optional root, extension count; then 10 bytes per
  // extension (2 for kind, 8 for length) besides its data. The smallest row with a 64-character
  // hash is 1 + 436 + 1 + 8 + 8 + 64 + 8 = 526 bytes.
  size_t n = 1 + shared_size(h) + 1 + (h.shielded_pool_root ? 32 : 0) + 8;
  for (const auto& e : h.extensions) n += 10 + e.data.size();
  return n + 8 + hash_len + 8;
}

}  // namespace

size_t stored_block_size(const StoredBlock& b) noexcept { return row_size(b.header, b.hash_hex.size()); }

vesk_core::Result<Bytes, std::string> encode_stored_block(const StoredBlock& b) {
  return encode_stored_block(b.header, b.hash_hex, b.stored_at);
}

vesk_core::Result<Bytes, std::string> encode_stored_block(const OrmekBlockHeaderV0& header, std::string_view hash_hex,
                                                          uint64_t stored_at) {
  const size_t n = row_size(header, hash_hex.size());
  Bytes out(n);
  Writer w(out.data());
  w.u8(kRowFormatCurrent);
  write_shared(w, header);
  w.opt32(header.shielded_pool_root);
  w.u64(header.extensions.size());
  for (const auto& e : header.extensions) {
    w.u16(e.kind);
    w.bytes(e.data);
  }
  w.u64(hash_hex.size());
  w.raw(hash_hex.data(), hash_hex.size());
  w.u64(stored_at);
  // Catches a size formula and a writer that have drifted apart, so a row with leftover zero bytes
  // is not handed out as good.
  if (w.pos() != out.data() + n) return vesk_core::Err(std::string("row length mismatch"));
  return out;
}

std::optional<StoredBlock> decode_stored_block(ByteSpan row) {
  StoredBlock b;
  if (!decode_stored_row(row, b.header, b.hash_hex, b.stored_at)) return std::nullopt;
  return b;
}

// On false the outputs may already hold part of the row, so callers must not use them;
// decode_stored_block drops its whole block in that case.
bool decode_stored_row(ByteSpan row, OrmekBlockHeaderV0& header, std::string& hash_hex, uint64_t& stored_at) {
  if (row.empty()) return false;
  const uint8_t format = row[0];
  // The oldest layout has no format byte and begins with the header version, whose low byte comes
  // first. Such a row is read from byte 0, the other two from byte 1. This works as long as no
  // untagged row has a version whose low byte equals one of the two format values.
  Reader r(format == kRowFormatCurrent || format == kRowFormatFifthRoot ? row.subspan(1) : row);
  if (!read_shared(r, header)) return false;
  // The older layouts lack the last fields: they read as in a fresh header.
  if (format == kRowFormatCurrent || format == kRowFormatFifthRoot) {
    if (!r.opt32(header.shielded_pool_root)) return false;
  } else {
    // The caller may pass a header used for an earlier row; without the reset that row's root
    // would show up in this one. The same goes for the extensions below.
    header.shielded_pool_root.reset();
  }
  if (format == kRowFormatCurrent) {
    if (!read_extensions(r, header.extensions)) return false;
  } else {
    header.extensions.clear();
  }
  return r.text(hash_hex) && r.u64(stored_at);
}

std::string hash_text_of(const Hash32& h) { return vesk_core::hex_encode(ByteSpan(h.data(), h.size())); }

// Gives the text form that block_row_from_value compares with the stored hash: 64 hex digits for
// 32 bytes.
std::string block_hash_text(const OrmekBlockHeaderV0& header) { return hash_text_of(header.hash()); }

}  // namespace ormek_block_store
