#include "vesk_dezuro/dezuro.hpp"

#include <algorithm>
#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "xor.hpp"

namespace vesk_dezuro::dezuro {
namespace {

// Wipes a secret held on the stack when it goes out of scope.
struct WipeOnExit {
  void* p;
  size_t n;
  ~WipeOnExit() { vesk_core::secure_wipe(p, n); }
};

// nonce = hash(content_root || len as u64 LE).
Hash32 nonce_of(const Hash32& content_root, uint64_t len) noexcept {
  uint8_t in[40];
  std::memcpy(in, content_root.data(), 32);
  vesk_core::store_le64(in + 32, len);
  return vesk_blake3::hash(ByteSpan(in, sizeof in));
}

}  // namespace

std::string_view error_text(DezuroError e) noexcept {
  switch (e) {
    case DezuroError::InsufficientShards:
      return "InsufficientShards";
    case DezuroError::ContentMismatch:
      return "ContentMismatch";
  }
  return "ContentMismatch";
}

void keystream_xor(const Hash32& key, const Hash32& nonce, uint32_t index, MutByteSpan data) noexcept {
  if (data.empty()) return;
  uint8_t input[36];
  std::memcpy(input, nonce.data(), 32);
  vesk_core::store_le32(input + 32, index);
  vesk_blake3::OutputReader stream = vesk_blake3::Hasher::keyed(key).update(ByteSpan(input, sizeof input)).finalize_xof_reader();
  // The stream is drawn a piece at a time into a small buffer, wiped on the way out.
  uint8_t buf[1024];
  WipeOnExit wipe{buf, sizeof buf};
  for (size_t done = 0; done < data.size();) {
    const size_t take = std::min(sizeof buf, data.size() - done);
    stream.fill(MutByteSpan(buf, take));
    detail::xor_into(data.data() + done, buf, take);
    done += take;
  }
  vesk_core::secure_wipe(&stream, sizeof stream);
}

Hash32 shard_merkle_root(std::span<const Hash32> cids) noexcept {
  if (cids.empty()) return Hash32{};
  if (cids.size() == 1) return cids[0];
  std::vector<Hash32> level(cids.begin(), cids.end());
  uint8_t pair[64];
  while (level.size() > 1) {
    const size_t parents = (level.size() + 1) / 2;
    for (size_t i = 0; i < parents; ++i) {
      const Hash32& left = level[2 * i];
      const Hash32& right = 2 * i + 1 < level.size() ? level[2 * i + 1] : left;
      std::memcpy(pair, left.data(), 32);
      std::memcpy(pair + 32, right.data(), 32);
      level[i] = vesk_blake3::hash(ByteSpan(pair, sizeof pair));
    }
    level.resize(parents);
  }
  return level[0];
}

ShardSet shard_file(ByteSpan artifact, uint32_t shard_size, ByteSpan key_material, const Hash32& producer) {
  const size_t size = shard_size == 0 ? 1 : shard_size;
  const uint64_t len = artifact.size();
  const uint64_t k = std::max<uint64_t>(1, (len + size - 1) / size);

  ShardSet out;
  FileBlock& b = out.block;
  b.version = kLayoutVersion;
  b.content_root = vesk_blake3::hash(artifact);
  b.k = uint32_t(k);
  b.n = uint32_t(k + 1);
  b.len = len;
  b.shard_size = uint32_t(size);
  b.nonce = nonce_of(b.content_root, len);
  b.producer = producer;

  // Data shards are the zero-padded artifact cut in order; the parity their XOR.
  out.shards.resize(k + 1);
  std::vector<const uint8_t*> data(k);
  for (uint64_t i = 0; i < k; ++i) {
    Shard& s = out.shards[i];
    s.bytes.assign(size, 0);
    const uint64_t from = i * size;
    if (from < len) std::memcpy(s.bytes.data(), artifact.data() + from, std::min<uint64_t>(size, len - from));
    data[i] = s.bytes.data();
  }
  Shard& parity = out.shards[k];
  parity.bytes.resize(size);
  detail::xor_parity(data, parity.bytes.data(), size);

  Hash32 key = vesk_blake3::hash(key_material);
  WipeOnExit wipe{key.data(), key.size()};
  std::vector<Hash32> cids(k + 1);
  for (uint64_t j = 0; j <= k; ++j) {
    Shard& s = out.shards[j];
    keystream_xor(key, b.nonce, uint32_t(j), s.bytes);
    s.cid = vesk_blake3::hash(s.bytes);
    s.index = uint32_t(j);
    s.is_parity = j == k;
    cids[j] = s.cid;
  }
  b.shard_merkle_root = shard_merkle_root(cids);
  return out;
}

vesk_core::Result<Bytes, DezuroError> reassemble(const FileBlock& block, std::span<const Shard> shards,
                                                 ByteSpan key_material) {
  const uint64_t k = block.k;
  // Nothing is reserved by the block's numbers: with more slots than shards given plus one,
  // two or more stay empty.
  if (k > uint64_t(shards.size()) + 1) return vesk_core::Err(DezuroError::InsufficientShards);

  // The shard that counts for a slot is the last one given for it whose bytes hash to its
  // cid; the slot k stands for the parity (every index >= k). Walking from the end, a slot
  // already taken needs no hash.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> winner(k + 1, kNone);
  for (size_t i = shards.size(); i-- > 0;) {
    const Shard& s = shards[i];
    const uint64_t slot = s.index < k ? s.index : k;
    if (winner[slot] != kNone) continue;
    if (vesk_blake3::hash(s.bytes) != s.cid) continue;
    winner[slot] = i;
  }
  size_t empty = 0, missing = kNone;
  for (uint64_t slot = 0; slot < k; ++slot)
    if (winner[slot] == kNone) {
      ++empty;
      missing = slot;
    }
  const bool have_parity = winner[k] != kNone;
  if (empty > 1 || (empty == 1 && !have_parity)) return vesk_core::Err(DezuroError::InsufficientShards);

  Hash32 key = vesk_blake3::hash(key_material);
  WipeOnExit wipe{key.data(), key.size()};

  // Slots are deciphered straight into their place in the result; a missing slot takes the
  // parity's length.
  const Shard* parity = have_parity ? &shards[winner[k]] : nullptr;
  std::vector<size_t> offset(k + 1, 0);
  for (uint64_t slot = 0; slot < k; ++slot) {
    const size_t n = slot == missing ? parity->bytes.size() : shards[winner[slot]].bytes.size();
    offset[slot + 1] = offset[slot] + n;
  }
  Bytes out(offset[k]);
  for (uint64_t slot = 0; slot < k; ++slot) {
    if (slot == missing) continue;
    const Shard& s = shards[winner[slot]];
    MutByteSpan dst(out.data() + offset[slot], s.bytes.size());
    if (!dst.empty()) std::memcpy(dst.data(), s.bytes.data(), dst.size());
    keystream_xor(key, block.nonce, s.index, dst);
  }
  if (missing != kNone) {
    const size_t plen = parity->bytes.size();
    uint8_t* rebuilt = out.data() + offset[missing];
    if (plen) std::memcpy(rebuilt, parity->bytes.data(), plen);
    keystream_xor(key, block.nonce, parity->index, MutByteSpan(rebuilt, plen));
    for (uint64_t slot = 0; slot < k; ++slot) {
      if (slot == missing) continue;
      const size_t n = std::min(offset[slot + 1] - offset[slot], plen);
      detail::xor_into(rebuilt, out.data() + offset[slot], n);
    }
  }
  if (out.size() > block.len) {
    vesk_core::secure_wipe(out.data() + block.len, out.size() - size_t(block.len));
    out.resize(size_t(block.len));
  }
  if (vesk_blake3::hash(out) != block.content_root) {
    vesk_core::secure_wipe(out);
    return vesk_core::Err(DezuroError::ContentMismatch);
  }
  return out;
}

}  // namespace vesk_dezuro::dezuro
