// The header of a block record without its body: `HeaderOnly` keeps the `header` member
// of a block (`header`, `transition`, `events`) and passes over everything else after
// checking it is well formed, so a block's body is never built.
//
// - `decode_header_only_json_bytes`: one legacy JSON block record (first byte '{'):
//   keyed `{"header": ..., ...}` or the one-element array `[header]`; only whitespace may
//   follow. Unknown members are skipped at any depth, outside the 128 nesting budget.
// - `decode_with`: one chain-log record as it is stored or travels. '{' is the JSON form
//   above; 0xB5 with at least 10 bytes is framed: byte 1 the version, bytes 2..9 the
//   height (u64 LE), the payload from byte 10 on; version 1 inflates it as a zstd frame,
//   version 2 with the built-in dictionary (both through `pure::inflate`), any other
//   version gives none. The inflated body is read as MessagePack with a fresh reader
//   (nesting budget 1024, skipped values counted); bytes after the value are not looked
//   at. Every failure, empty input included, gives none and nothing is logged.
//
// Pure; any number of threads at once.
#pragma once

#include <optional>

#include "ormek_header/header.hpp"
#include "ormek_header/header_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_record {

struct HeaderOnly {
  ormek_header::OrmekBlockHeaderV0 header;
  bool operator==(const HeaderOnly&) const = default;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<HeaderOnly>) {
  using namespace vesk_codec;
  return record<HeaderOnly>("HeaderOnly", field<&HeaderOnly::header, Nested>("header"));
}

vesk_codec::Result<HeaderOnly> decode_header_only_json_bytes(vesk_core::ByteSpan bytes);
// The MessagePack body of one block record (already inflated) as `HeaderOnly`.
vesk_codec::Result<HeaderOnly> decode_header_only_msgpack(vesk_core::ByteSpan body);

std::optional<HeaderOnly> decode_with(vesk_core::ByteSpan record);

}  // namespace ormek_record
