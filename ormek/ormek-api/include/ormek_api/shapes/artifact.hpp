// Artifact-store answers (root, list, stat, read, recover, put). The store's own files
// and their writers belong to the store.
#pragma once

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

struct RootResponse {
  std::string manifest_root;
  uint64_t entries = 0;
  std::string node_id;
  uint64_t store_bytes = 0, max_store_bytes = 0, max_content_bytes = 0, max_entries = 0;
  bool writable = false;
  std::string gossip, sig_kind;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<RootResponse>) {
  using T = RootResponse;
  using namespace codec;
  return vesk_codec::record<T>(
      "RootResponse", ORMEK_SHAPE_FIELD(T, manifest_root, Text), ORMEK_SHAPE_FIELD(T, entries, U64),
      ORMEK_SHAPE_FIELD(T, node_id, Text), ORMEK_SHAPE_FIELD(T, store_bytes, U64),
      ORMEK_SHAPE_FIELD(T, max_store_bytes, U64), ORMEK_SHAPE_FIELD(T, max_content_bytes, U64),
      ORMEK_SHAPE_FIELD(T, max_entries, U64), ORMEK_SHAPE_FIELD(T, writable, Bool), ORMEK_SHAPE_FIELD(T, gossip, Text),
      ORMEK_SHAPE_FIELD(T, sig_kind, Text));
}

struct LsEntry {
  std::string name, version, content_hash, producer;
  uint64_t ts = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<LsEntry>) {
  using T = LsEntry;
  using namespace codec;
  return vesk_codec::record<T>("LsEntry", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, version, Text),
                               ORMEK_SHAPE_FIELD(T, content_hash, Text), ORMEK_SHAPE_FIELD(T, producer, Text),
                               ORMEK_SHAPE_FIELD(T, ts, U64));
}
struct LsResponse {
  std::vector<LsEntry> entries;
  std::string manifest_root;
  uint64_t store_bytes = 0;
  bool writable = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<LsResponse>) {
  using T = LsResponse;
  using namespace codec;
  return vesk_codec::record<T>("LsResponse", ORMEK_SHAPE_FIELD(T, entries, List<Nested>),
                               ORMEK_SHAPE_FIELD(T, manifest_root, Text), ORMEK_SHAPE_FIELD(T, store_bytes, U64),
                               ORMEK_SHAPE_FIELD(T, writable, Bool));
}
struct StatResponse {
  LsEntry entry;
  std::string fingerprint, sig, sig_kind;
  uint64_t shards_on_disk = 0;
  bool blob_present = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<StatResponse>) {
  using T = StatResponse;
  using namespace codec;
  return vesk_codec::record<T>("StatResponse", ORMEK_SHAPE_FIELD(T, entry, Nested),
                               ORMEK_SHAPE_FIELD(T, fingerprint, Text), ORMEK_SHAPE_FIELD(T, sig, Text),
                               ORMEK_SHAPE_FIELD(T, sig_kind, Text), ORMEK_SHAPE_FIELD(T, shards_on_disk, U64),
                               ORMEK_SHAPE_FIELD(T, blob_present, Bool));
}
// text and base64 are left out, key included, when absent (never null).
struct CatResponse {
  std::string name, version, content_hash;
  std::optional<std::string> text, base64;
  uint64_t bytes = 0;
  std::string read_via;
  bool verified = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<CatResponse>) {
  using T = CatResponse;
  using namespace codec;
  return vesk_codec::record<T>("CatResponse", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, version, Text),
                               ORMEK_SHAPE_FIELD(T, content_hash, Text), ORMEK_SHAPE_OMITTED(T, text, Text),
                               ORMEK_SHAPE_OMITTED(T, base64, Text), ORMEK_SHAPE_FIELD(T, bytes, U64),
                               ORMEK_SHAPE_FIELD(T, read_via, Text), ORMEK_SHAPE_FIELD(T, verified, Bool));
}
struct RecoverOutcome {
  std::string name;
  uint32_t k = 0, n = 0;
  uint64_t shards_total = 0, shards_used = 0;
  uint32_t withheld_index = 0;
  uint64_t bytes_recovered = 0;
  std::string content_hash;
  bool rehash_matches = false;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<RecoverOutcome>) {
  using T = RecoverOutcome;
  using namespace codec;
  return vesk_codec::record<T>(
      "RecoverOutcome", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, k, U32), ORMEK_SHAPE_FIELD(T, n, U32),
      ORMEK_SHAPE_FIELD(T, shards_total, U64), ORMEK_SHAPE_FIELD(T, shards_used, U64),
      ORMEK_SHAPE_FIELD(T, withheld_index, U32), ORMEK_SHAPE_FIELD(T, bytes_recovered, U64),
      ORMEK_SHAPE_FIELD(T, content_hash, Text), ORMEK_SHAPE_FIELD(T, rehash_matches, Bool));
}
struct PutOutcome {
  std::string name, version, content_hash, shard_merkle_root;
  uint64_t shards = 0, bytes = 0;
  bool deduplicated = false;
  std::string producer, sig, sig_kind, fingerprint, manifest_root;
  uint64_t manifest_entries = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PutOutcome>) {
  using T = PutOutcome;
  using namespace codec;
  return vesk_codec::record<T>(
      "PutOutcome", ORMEK_SHAPE_FIELD(T, name, Text), ORMEK_SHAPE_FIELD(T, version, Text),
      ORMEK_SHAPE_FIELD(T, content_hash, Text), ORMEK_SHAPE_FIELD(T, shard_merkle_root, Text),
      ORMEK_SHAPE_FIELD(T, shards, U64), ORMEK_SHAPE_FIELD(T, bytes, U64), ORMEK_SHAPE_FIELD(T, deduplicated, Bool),
      ORMEK_SHAPE_FIELD(T, producer, Text), ORMEK_SHAPE_FIELD(T, sig, Text), ORMEK_SHAPE_FIELD(T, sig_kind, Text),
      ORMEK_SHAPE_FIELD(T, fingerprint, Text), ORMEK_SHAPE_FIELD(T, manifest_root, Text),
      ORMEK_SHAPE_FIELD(T, manifest_entries, U64));
}

}  // namespace ormek_api::shapes
