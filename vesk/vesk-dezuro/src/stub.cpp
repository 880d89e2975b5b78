// Placeholder bodies; replaced by the coding and manifest sources.
#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"

namespace vesk_dezuro::dezuro {
// The functions here have the same signatures as those in dezuro.cpp, json.cpp and sov.cpp, so
// linking both sets of objects into one program gives duplicate definitions.
std::string_view error_text(DezuroError e) noexcept {
  return e == DezuroError::InsufficientShards ? "InsufficientShards" : "ContentMismatch";
}
// Returns a default block (k and n are 0) and no shards, whatever the input.
ShardSet shard_file(ByteSpan, uint32_t, ByteSpan, const Hash32&) { return {}; }
// Reports a shortage even for a complete set; neither the block nor the shards are read.
vesk_core::Result<Bytes, DezuroError> reassemble(const FileBlock&, std::span<const Shard>, ByteSpan) {
  return vesk_core::Err(DezuroError::InsufficientShards);
}
// Leaves `data` as it was.
void keystream_xor(const Hash32&, const Hash32&, uint32_t, MutByteSpan) noexcept {}
Hash32 shard_merkle_root(std::span<const Hash32>) noexcept { return {}; }
Bytes file_block_to_json(const FileBlock& b) { return vesk_codec::to_json(b); }
// The span is copied into a vector, the container handed to the list codec.
Bytes shards_to_json(std::span<const Shard> s) {
  return vesk_codec::to_json<ShardList>(std::vector<Shard>(s.begin(), s.end()));
}
// Both readers fail with the same text without looking at their input.
vesk_core::Result<FileBlock, std::string> file_block_from_json(ByteSpan) { return vesk_core::Err(std::string("todo")); }
vesk_core::Result<std::vector<Shard>, std::string> shards_from_json(ByteSpan) { return vesk_core::Err(std::string("todo")); }
}  // namespace vesk_dezuro::dezuro

namespace vesk_dezuro::sov {
std::string Ver::display() const { return "v" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch); }
// Gives 32 zero bytes for every entry.
Hash32 VersionEntry::fingerprint() const noexcept { return {}; }
NodeIdentity NodeIdentity::from_seed(ByteSpan) noexcept { return {}; }
VersionEntry NodeIdentity::author(std::string_view, Ver, const Hash32&, uint64_t) const { return {}; }
// False for every entry, including one returned by `author` above.
bool NodeIdentity::verifies(const VersionEntry&) const noexcept { return false; }
// Drops the entry, so `entries` holds only what a caller stores in it directly; `manifest_to_json`
// still writes that.
void Manifest::put(VersionEntry) {}
std::vector<VersionEntry> Manifest::entries_for(std::span<const std::string>) const { return {}; }
Hash32 Manifest::root() const noexcept { return {}; }
std::map<std::string, Hash32> Manifest::digest() const { return {}; }
Bytes manifest_to_json(const Manifest& m) { return vesk_codec::to_json(m); }
vesk_core::Result<Manifest, std::string> manifest_from_json(ByteSpan) { return vesk_core::Err(std::string("todo")); }
}  // namespace vesk_dezuro::sov
