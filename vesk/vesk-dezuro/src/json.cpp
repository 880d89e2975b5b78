// The JSON texts of the coding's and the manifest's records, through their descriptors.
#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"

namespace vesk_dezuro {
namespace {

// Shared body of the readers below: `C` names the codec that parses a `T`. The default suits a
// type with its own record descriptor; a plain vector has none, so the shard list passes
// `ShardList`. Of a parse error just the message text is kept.
template <class T, class C = vesk_codec::Nested>
vesk_core::Result<T, std::string> read(vesk_core::ByteSpan text) {
  auto r = vesk_codec::from_json<T, C>(text);
  if (!r) return vesk_core::Err(std::move(r).error().message);
  return std::move(r).value();
}

}  // namespace

namespace dezuro {
Bytes file_block_to_json(const FileBlock& block) { return vesk_codec::to_json(block); }
// Writes element by element straight from the span, so the shards are not first copied into a
// vector. `out` is filled through the sink.
Bytes shards_to_json(std::span<const Shard> shards) {
  Bytes out;
  vesk_codec::Sink sink(out);
  vesk_codec::JsonWriter w(sink, false);
  w.begin_array();
  for (size_t i = 0; i < shards.size(); ++i) {
    // The flag marks the first element, so that commas fall between shards only.
    w.element(i == 0);
    vesk_codec::Nested::json_write(w, shards[i]);
  }
  // With no shards the loop writes nothing and the text is "[]".
  w.end_array(shards.empty());
  return out;
}
vesk_core::Result<FileBlock, std::string> file_block_from_json(ByteSpan text) { return read<FileBlock>(text); }
vesk_core::Result<std::vector<Shard>, std::string> shards_from_json(ByteSpan text) {
  return read<std::vector<Shard>, ShardList>(text);
}
}  // namespace dezuro

namespace sov {
Bytes manifest_to_json(const Manifest& m) { return vesk_codec::to_json(m); }
vesk_core::Result<Manifest, std::string> manifest_from_json(ByteSpan text) { return read<Manifest>(text); }
}  // namespace sov

}  // namespace vesk_dezuro
