// vesk_dezuro::dezuro: the shard coding of one small artifact.
//
// An artifact becomes k data shards of one shard size (zero-padded) plus one parity shard
// (the byte-wise XOR of the data shards), each enciphered with a keystream of its own and
// named by the plain BLAKE3 hash of its enciphered bytes (`cid`). A `FileBlock` describes
// the set. Any one shard may be lost; `reassemble` rebuilds it from the others and proves
// the result against the block's `content_root`.
//
// Stateless and pure: every function here may be called from any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_dezuro::dezuro {

using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Hash32;
using vesk_core::MutByteSpan;

// The layout version every `FileBlock` written here carries.
inline constexpr uint8_t kLayoutVersion = 1;

// One shard of a set. JSON: {"index":..,"is_parity":..,"cid":[32 numbers],"bytes":[numbers]}.
struct Shard {
  uint32_t index = 0;     // 0..k-1 data shards, k the parity shard
  bool is_parity = false; // true for the parity shard only
  Hash32 cid{};           // plain hash of `bytes`
  Bytes bytes;            // the enciphered shard (shard_size bytes when written by shard_file)
  bool operator==(const Shard&) const = default;
};

// The description of one shard set, members in their written order.
struct FileBlock {
  uint8_t version = kLayoutVersion;
  Hash32 content_root{};      // plain hash of the artifact (unpadded, not enciphered)
  Hash32 shard_merkle_root{}; // Merkle root over the cids in index order
  uint32_t k = 0;             // data shards, at least 1
  uint32_t n = 0;             // k + 1
  uint64_t len = 0;           // artifact length in bytes
  uint32_t shard_size = 0;    // length of every shard
  Hash32 nonce{};             // plain hash of content_root || len (u64 LE)
  Hash32 producer{};          // id of the node that produced the set
  bool operator==(const FileBlock&) const = default;
};

// Why `reassemble` failed; `error_text` gives "InsufficientShards" / "ContentMismatch".
enum class DezuroError : uint8_t { InsufficientShards, ContentMismatch };
std::string_view error_text(DezuroError e) noexcept;

// What `shard_file` returns: the block and its n shards in index order.
struct ShardSet {
  FileBlock block;
  std::vector<Shard> shards;
};

// Cuts `artifact` into a shard set. A requested shard size of 0 is taken as 1; an empty
// artifact still gets one (all-zero) data shard. `key_material` is reduced to the keystream
// key by a plain hash; `reassemble` must be given the same. Cannot fail; the size limit of an
// artifact is the caller's.
ShardSet shard_file(ByteSpan artifact, uint32_t shard_size, ByteSpan key_material, const Hash32& producer);

// Rebuilds the artifact from any subset of its shards, in any order, repeats allowed (a later
// shard of an index replaces an earlier one; an index >= k is the parity whatever its flag
// says). A shard whose bytes do not hash to its `cid` counts as missing. At most one data shard
// may be missing, and then only with a parity present (else InsufficientShards, decided before
// any rebuild); the result must hash to `content_root` (else ContentMismatch). Memory is bounded
// by the bytes of the shards given, never by the block's numbers.
vesk_core::Result<Bytes, DezuroError> reassemble(const FileBlock& block, std::span<const Shard> shards,
                                                 ByteSpan key_material);

// XORs `data` in place with the keystream of shard `index`: the keyed BLAKE3 extendable
// output (key `key`) over nonce || index (u32 LE), from output position 0. Its own inverse.
void keystream_xor(const Hash32& key, const Hash32& nonce, uint32_t index, MutByteSpan data) noexcept;

// Merkle root over cids: none gives 32 zero bytes, one is its own root; otherwise pairs are
// hashed (plain hash of left || right) level by level, an odd last node paired with itself.
Hash32 shard_merkle_root(std::span<const Hash32> cids) noexcept;

// ----------------------------------------------------------------------- JSON forms
// Byte values are arrays of decimal numbers; readers take members in any order, skip unknown
// ones, refuse missing or repeated members and wrong lengths, and take the positional form.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Shard>) {
  using namespace vesk_codec;
  return record<Shard>("Shard",
      field<&Shard::index, U32>("index"),
      field<&Shard::is_parity, Bool>("is_parity"),
      field<&Shard::cid, vesk_codec::Bytes<32>>("cid"),
      field<&Shard::bytes, ByteVec>("bytes"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<FileBlock>) {
  using namespace vesk_codec;
  return record<FileBlock>("FileBlock",
      field<&FileBlock::version, U8>("version"),
      field<&FileBlock::content_root, vesk_codec::Bytes<32>>("content_root"),
      field<&FileBlock::shard_merkle_root, vesk_codec::Bytes<32>>("shard_merkle_root"),
      field<&FileBlock::k, U32>("k"),
      field<&FileBlock::n, U32>("n"),
      field<&FileBlock::len, U64>("len"),
      field<&FileBlock::shard_size, U32>("shard_size"),
      field<&FileBlock::nonce, vesk_codec::Bytes<32>>("nonce"),
      field<&FileBlock::producer, vesk_codec::Bytes<32>>("producer"));
}

// A stored shard set: a JSON array of shards in index order.
using ShardList = vesk_codec::List<vesk_codec::Nested>;

// Compact JSON texts of a block and of a shard list, and their readers (the reader's
// message on failure, e.g. "missing field `cid` at line 1 column 40").
Bytes file_block_to_json(const FileBlock& block);
Bytes shards_to_json(std::span<const Shard> shards);
vesk_core::Result<FileBlock, std::string> file_block_from_json(ByteSpan text);
vesk_core::Result<std::vector<Shard>, std::string> shards_from_json(ByteSpan text);

}  // namespace vesk_dezuro::dezuro
