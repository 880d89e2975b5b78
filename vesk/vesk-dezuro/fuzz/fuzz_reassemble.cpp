// reassemble on hostile shard sets. Two shapes, chosen by the first byte:
//  - a real set of an artifact taken from the input, then damaged by the input's edits
//    (drop, repeat, flip a byte, truncate, re-index, set the flag, change block numbers);
//    while no edit touches more than one data shard and the block, the artifact must come
//    back whole;
//  - a block and shards made of raw input bytes.
// Always: success means the bytes hash to content_root, and the result is never longer than
// the shard bytes given (nothing is reserved by the block's numbers).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_dezuro/dezuro.hpp"

namespace {

using namespace vesk_dezuro::dezuro;

[[noreturn]] void fail(const char* what) {
  std::printf("fuzz invariant broken: %s\n", what);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { return n ? (--n, *p++) : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }
  vesk_core::Bytes take(size_t want) {
    const size_t k = want < n ? want : n;
    vesk_core::Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

const char kKey[] = "fuzz shard key";
const vesk_core::ByteSpan key(reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1);

void check(const FileBlock& b, const std::vector<Shard>& shards, bool must_succeed, const vesk_core::Bytes* want) {
  size_t given = 0;
  for (const auto& s : shards) given += s.bytes.size();
  auto r = reassemble(b, shards, key);
  if (r.ok()) {
    if (vesk_blake3::hash(*r) != b.content_root) fail("a result that does not hash to content_root");
    if (r->size() > given) fail("a result longer than the shards given");
    if (want && *r != *want) fail("wrong bytes");
  } else if (must_succeed) {
    fail("an intact set with at most one shard lost did not reassemble");
  }
}

void damaged_real_set(Input& in) {
  const uint32_t shard_size = 1 + in.u8() % 64;
  const vesk_core::Bytes artifact = in.take(in.u8() * 4u);
  ShardSet set = shard_file(artifact, shard_size, key, {});
  std::vector<Shard> shards = set.shards;
  FileBlock b = set.block;
  // Which data shards no longer count (lost or damaged), and whether the parity does.
  const uint32_t k = b.k;
  std::vector<bool> hurt(k, false);
  bool parity_hurt = false, block_hurt = false;
  auto mark = [&](uint32_t index) {
    if (index < k) hurt[index] = true;
    else parity_hurt = true;
  };
  for (int edits = in.u8() % 8; edits > 0 && !shards.empty(); --edits) {
    const size_t at = in.u8() % shards.size();
    switch (in.u8() % 8) {
      case 0:  // lose it
        mark(shards[at].index);
        shards.erase(shards.begin() + long(at));
        break;
      case 1:  // repeat it somewhere
        shards.insert(shards.begin() + long(in.u8() % (shards.size() + 1)), shards[at]);
        break;
      case 2:  // flip a byte (the cid check leaves it out)
        if (!shards[at].bytes.empty()) {
          shards[at].bytes[in.u8() % shards[at].bytes.size()] ^= uint8_t(1 | in.u8());
          mark(shards[at].index);
        }
        break;
      case 3:  // truncate
        if (!shards[at].bytes.empty()) {
          shards[at].bytes.resize(in.u8() % shards[at].bytes.size());
          mark(shards[at].index);
        }
        break;
      case 4:  // the flag is not consulted
        shards[at].is_parity = !shards[at].is_parity;
        break;
      case 5:  // re-indexed
        mark(shards[at].index);
        shards[at].index = in.u32();
        mark(shards[at].index);
        break;
      case 6:  // a hostile k or len
        if (in.u8() & 1) b.k = in.u32();
        else b.len = in.u64();
        block_hurt = true;
        break;
      default: {  // swap two
        const size_t other = in.u8() % shards.size();
        std::swap(shards[at], shards[other]);
        break;
      }
    }
  }
  // Re-indexing can leave the damaged shard's index with a good copy elsewhere; only the
  // clean cases are asserted.
  size_t lost = 0;
  for (bool h : hurt) lost += h;
  const bool must = !block_hurt && (lost == 0 || (lost == 1 && !parity_hurt));
  check(b, shards, must, block_hurt ? nullptr : &artifact);
}

void raw_set(Input& in) {
  FileBlock b;
  b.k = in.u32();
  b.len = in.u64();
  const vesk_core::Bytes root = in.take(32), nonce = in.take(32);
  // An input that runs out leaves them short or empty (no memcpy from a null pointer).
  std::copy(root.begin(), root.end(), b.content_root.begin());
  std::copy(nonce.begin(), nonce.end(), b.nonce.begin());
  std::vector<Shard> shards;
  for (int count = in.u8() % 20; count > 0 && in.n; --count) {
    Shard s;
    s.index = in.u8() & 0x80 ? in.u32() : in.u8() % 8;
    s.bytes = in.take(in.u8());
    s.cid = in.u8() & 1 ? vesk_blake3::hash(s.bytes) : vesk_core::Hash32{};
    shards.push_back(std::move(s));
  }
  check(b, shards, false, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  if (in.u8() & 1)
    raw_set(in);
  else
    damaged_real_set(in);
  return 0;
}
