#include "ormek_node/block.hpp"

#include "vesk_codec/compact.hpp"

namespace ormek_node::block {

Bytes to_msgpack_named(const Block& b) { return vesk_codec::to_msgpack(b, vesk_codec::Form::Named); }
Bytes to_msgpack_positional(const Block& b) { return vesk_codec::to_msgpack(b, vesk_codec::Form::Positional); }
Bytes to_json(const Block& b) {
  Bytes out;
  out.reserve(128);
  vesk_codec::write_json(out, b);
  return out;
}

vesk_core::Result<Block, CodecError> from_msgpack(ByteSpan bytes) { return vesk_codec::from_msgpack<Block>(bytes); }
vesk_core::Result<Block, CodecError> from_json(ByteSpan bytes) { return vesk_codec::from_json<Block>(bytes); }

vesk_core::Result<std::vector<Block>, CodecError> decode_compact_block_list(ByteSpan bytes) {
  vesk_codec::CompactReader r(bytes);
  uint64_t count = 0;
  if (!r.u64(count)) return vesk_core::Err(r.take_error());
  std::vector<Block> out;
  // Never trust the count for memory: a block takes far more than 400 bytes in this form.
  out.reserve(size_t(std::min<uint64_t>(count, std::min<uint64_t>(1394, bytes.size() / 400 + 1))));
  for (uint64_t i = 0; i < count; ++i) {
    Block b;
    if (!vesk_codec::Nested::compact_read(r, b.header)) return vesk_core::Err(r.take_error());
    if (!vesk_codec::Nested::compact_read(r, b.transition)) return vesk_core::Err(r.take_error());
    uint64_t events = 0;
    if (!r.u64(events)) return vesk_core::Err(r.take_error());
    if (events != 0) {
      r.fail(vesk_codec::Error{"legacy block lists cannot carry events (" + std::to_string(events) + " announced)"});
      return vesk_core::Err(r.take_error());
    }
    out.push_back(std::move(b));
  }
  return out;
}

Bytes encode_compact_block_list(const std::vector<Block>& blocks) {
  Bytes out;
  vesk_core::Bytes count(8);
  uint64_t n = blocks.size();
  for (int i = 0; i < 8; ++i) count[size_t(i)] = uint8_t(n >> (8 * i));
  out.insert(out.end(), count.begin(), count.end());
  for (const Block& b : blocks) {
    vesk_codec::write_compact(out, b.header);
    vesk_codec::write_compact(out, b.transition);
    for (int i = 0; i < 8; ++i) out.push_back(0);  // event count: events have no compact form
  }
  return out;
}

}  // namespace ormek_node::block
