// Bloom sizing and probes, LZ4 size-prefixed blocks, the entry encoding.
#include <lz4.h>

#include <cmath>
#include <limits>

#include "parse.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_db/sst.hpp"

namespace vesk_db {

namespace {
uint64_t sat_u64(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(x);
}
}  // namespace

BloomShape bloom_shape(uint64_t expected_keys) {
  double n = double(expected_keys < 16 ? 16 : expected_keys);
  // -ln(0.01) / (ln 2)^2 bits per key for a 1 % false-positive target.
  uint64_t m = sat_u64(std::ceil(4.605170185988091 * n / 0.4804530139182014));
  uint64_t words = m / 64 + (m % 64 != 0);
  if (words == 0) words = 1;
  uint64_t k = sat_u64(std::ceil(double(m) / n * 0.6931471805599453));
  if (k == 0) k = 1;
  return {words, k};
}

BloomProbe BloomProbe::of(ByteSpan key) {
  auto h = vesk_blake3::hash(key);
  return {vesk_core::load_le64(h.data()), vesk_core::load_le64(h.data() + 8)};
}

void bloom_add(std::vector<uint64_t>& words, uint64_t k, const BloomProbe& p) {
  if (words.empty()) return;
  const uint64_t m = 64 * uint64_t(words.size());
  uint64_t h1 = p.h1;
  for (uint64_t i = 0; i < k; ++i) {
    uint64_t bit = h1 % m;
    words[bit / 64] |= uint64_t(1) << (bit % 64);
    h1 += p.h2;
  }
}

bool bloom_may_contain(const std::vector<uint64_t>& words, uint64_t k, const BloomProbe& p) {
  if (words.empty()) return true;
  const uint64_t m = 64 * uint64_t(words.size());
  uint64_t h1 = p.h1;
  for (uint64_t i = 0; i < k; ++i) {
    uint64_t bit = h1 % m;
    if (!(words[bit / 64] >> (bit % 64) & 1)) return false;
    h1 += p.h2;
  }
  return true;
}

DbResult<Bytes> lz4_compress_prepended(ByteSpan raw) {
  if (raw.size() > size_t(LZ4_MAX_INPUT_SIZE)) {
    return Err(std::string("input of ") + std::to_string(raw.size()) + " bytes exceeds the LZ4 input limit");
  }
  int bound = LZ4_compressBound(int(raw.size()));
  Bytes out(4 + size_t(bound));
  vesk_core::store_le32(out.data(), uint32_t(raw.size()));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data() + 4),
                               int(raw.size()), bound);
  if (n <= 0 && !raw.empty()) return Err(std::string("LZ4 compression failed"));
  out.resize(4 + size_t(n < 0 ? 0 : n));
  return out;
}

namespace {
template <class Buf>
DbResult<void> lz4_decode_into(ByteSpan stored, Buf& out) {
  if (stored.size() < 4) return Err(std::string("expected at least 4 bytes for the size prefix"));
  int32_t size = int32_t(vesk_core::load_le32(stored.data()));
  if (size < 0) return Err(std::string("negative decoded size"));
  const size_t src_len = stored.size() - 4;
  // LZ4 cannot expand by more than 255x; a larger prefix is damage, not a big block.
  if (uint64_t(size) > uint64_t(src_len) * 255 + 16) return Err(std::string("decoded size prefix too large"));
  out.resize(static_cast<size_t>(size));
  if (size == 0) {
    if (src_len == 1 && stored[4] == 0) return {};  // an empty block: one zero token
    if (src_len == 0) return {};
    return Err(std::string("corrupt LZ4 data"));
  }
  int n = LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data() + 4), reinterpret_cast<char*>(out.data()),
                              int(src_len), size);
  if (n < 0) return Err(std::string("corrupt LZ4 data"));
  out.resize(size_t(n));
  return {};
}

template <class Buf>
DbResult<Buf> lz4_decode(ByteSpan stored) {
  Buf out;
  VESK_TRY_VOID(lz4_decode_into(stored, out));
  return out;
}
}  // namespace

DbResult<Bytes> lz4_decompress_prepended(ByteSpan stored) { return lz4_decode<Bytes>(stored); }
DbResult<cache::BlockBytes> lz4_decompress_block(ByteSpan stored) { return lz4_decode<cache::BlockBytes>(stored); }
DbResult<void> lz4_decompress_block_into(ByteSpan stored, cache::BlockBytes& out) {
  return lz4_decode_into(stored, out);
}

Bytes decompress(ByteSpan bytes) {
  auto r = lz4_decompress_prepended(bytes);
  if (r.ok()) return std::move(r).value();
  return Bytes(bytes.begin(), bytes.end());
}

void append_entry(Bytes& out, ByteSpan key, ByteSpan value) {
  size_t at = out.size();
  out.resize(at + 8 + key.size() + value.size());
  uint8_t* p = out.data() + at;
  vesk_core::store_le32(p, uint32_t(key.size()));
  vesk_core::store_le32(p + 4, uint32_t(value.size()));
  if (!key.empty()) std::memcpy(p + 8, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + 8 + key.size(), value.data(), value.size());
}

std::filesystem::path sst_tmp_path(const std::filesystem::path& final_path) {
  auto p = final_path;
  p.replace_extension("sst.tmp");
  return p;
}

}  // namespace vesk_db
