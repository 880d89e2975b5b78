// Whole-document header decoding from JSON text, and the JSON backfill answer.
//
// - `decode_header_json_text` / `decode_header_json_bytes`: exactly one header (keyed
//   object or positional array), whitespace around it, "trailing characters" for anything
//   else. The text form takes a string its caller already holds as UTF-8; the bytes form
//   takes raw bytes (stored rows, peers). Both check every key and name they read for
//   UTF-8 ("invalid unicode code point"), so on valid text they are the same decoder.
//   Nesting budget 128 for what the header's readers open; the value of an unknown key is
//   checked for syntax and passed over iteratively, at any depth, outside that budget.
// - `BackfillResp`: a peer's JSON backfill answer, its `blocks` entries kept as generic
//   values (numbers keep their exact text) for the caller to pick each entry's `header`
//   from; other keys are skipped as above. Positional form: a one-element array holding
//   the `blocks` array.
//
// A failure is one error whose message ends " at line L column C"; there is no partial
// result. Pure; any number of threads at once.
#pragma once

#include <string_view>
#include <vector>

#include "ormek_header/header.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_header {

vesk_codec::Result<OrmekBlockHeaderV0> decode_header_json_text(std::string_view text);
vesk_codec::Result<OrmekBlockHeaderV0> decode_header_json_bytes(ByteSpan bytes);

struct BackfillResp {
  std::vector<vesk_codec::JsonValue> blocks;
  bool operator==(const BackfillResp&) const = default;
};

vesk_codec::Result<BackfillResp> decode_backfill_resp_json_bytes(ByteSpan bytes);

// Reads one whole JSON document of a described type T the way the header entries do:
// unknown keys skipped without a nesting limit, only whitespace after the value.
template <class T, class C = vesk_codec::Nested>
vesk_codec::Result<T> decode_json_document(ByteSpan input) {
  vesk_codec::JsonReader r(input);
  r.set_body_mode(true);
  vesk_codec::Buffered arena(input);
  r.arena = &arena;
  T v{};
  if (!C::json_read(r, v)) return vesk_core::Err(r.take_error());
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return vesk_core::Err(r.take_error());
  }
  return v;
}

}  // namespace ormek_header
