// Header-only decoding of block records (JSON form and framed MessagePack bodies).
#include "ormek_record/header_only.hpp"

#include "ormek_header/header_decode.hpp"
#include "inflate/inflate_reused.hpp"
#include "ormek_record/inflate.hpp"

namespace ormek_record {

vesk_codec::Result<HeaderOnly> decode_header_only_json_bytes(vesk_core::ByteSpan bytes) {
  return ormek_header::decode_json_document<HeaderOnly>(bytes);
}

vesk_codec::Result<HeaderOnly> decode_header_only_msgpack(vesk_core::ByteSpan body) {
  // A fresh reader per body: nothing read ahead, the full nesting budget.
  return vesk_codec::from_msgpack<HeaderOnly>(body);
}

std::optional<HeaderOnly> decode_with(vesk_core::ByteSpan record) {
  if (record.empty()) return std::nullopt;
  if (record[0] == '{') {
    auto r = decode_header_only_json_bytes(record);
    if (!r.ok()) return std::nullopt;
    return std::move(*r);
  }
  if (record[0] != 0xB5 || record.size() < 10) return std::nullopt;
  const uint8_t version = record[1];
  if (version != 1 && version != 2) return std::nullopt;
  const auto payload = record.subspan(10);
  // The body is read at once and only the header kept: no buffer of its own.
  auto body = pure::detail::inflate_reused(payload, version == 2 ? &pure::builtin_dictionary() : nullptr);
  if (!body) {
    pure::detail::trim_reused();
    return std::nullopt;
  }
  auto r = decode_header_only_msgpack(*body);
  pure::detail::trim_reused();
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace ormek_record
