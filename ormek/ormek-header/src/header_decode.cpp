// JSON text entries of the header decoder and the JSON backfill answer.
#include "ormek_header/header_decode.hpp"

#include "ormek_header/header_codec.hpp"

namespace ormek_header {

using vesk_codec::JsonReader;
using vesk_codec::JsonValue;

vesk_codec::Result<OrmekBlockHeaderV0> decode_header_json_bytes(ByteSpan bytes) {
  return decode_json_document<OrmekBlockHeaderV0>(bytes);
}

vesk_codec::Result<OrmekBlockHeaderV0> decode_header_json_text(std::string_view text) {
  return decode_json_document<OrmekBlockHeaderV0>(vesk_codec::as_span(text));
}

namespace {

constexpr std::string_view kDesc = "struct BackfillResp";

// Appends each array element to `out` as a generic JSON tree, without checking that it is a
// header. An element is added empty and then filled, so a failed parse leaves a partial last
// entry; the caller drops the whole record in that case.
bool read_blocks(JsonReader& r, std::vector<JsonValue>& out) {
  int c = r.peek();
  if (c != '[') {
    // A negative peek means the input has ended, which is reported as a syntax error rather than a
    // type mismatch.
    if (c < 0) return r.fail_syntax("EOF while parsing a value");
    vesk_codec::Unexpected u;
    if (!r.peek_unexpected(u)) return false;
    return r.fail_here(vesk_codec::invalid_type(u, "a sequence", vesk_codec::Source::Json));
  }
  if (!r.enter()) return false;
  bool first = true, more = false;
  for (;;) {
    if (!r.seq_next(first, more)) return false;
    if (!more) break;
    out.emplace_back();
    if (!vesk_codec::GenericJson::json_read(r, out.back())) return false;
  }
  r.bump();
  r.leave();
  return true;
}

bool read_backfill(JsonReader& r, BackfillResp& out) {
  int c = r.peek();
  if (c < 0) return r.fail_syntax("EOF while parsing a value");
  if (c == '{') {
    if (!r.enter()) return false;
    bool first = true, more = false, seen = false;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      std::string_view k;
      if (!r.key(k)) return false;
      bool known = k == "blocks";
      // Tested before the colon and value are read, so a second "blocks" fails without being
      // parsed. Unknown keys may repeat, since their values are just skipped.
      if (known && seen) return r.fail_here(vesk_codec::duplicate_field("blocks"));
      if (!r.colon()) return false;
      if (known) {
        if (!read_blocks(r, out.blocks)) return false;
        seen = true;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    r.bump();
    r.leave();
    // Absent and empty differ: `{}` fails here, while `{"blocks":[]}` passes with no blocks.
    if (!seen) return r.fail_here(vesk_codec::missing_field("blocks"));
    return true;
  }
  // Positional form: the record is an array whose single element is the block list, so `[[]]` is
  // an empty answer and `[]` is an invalid length of 0.
  if (c == '[') {
    if (!r.enter()) return false;
    bool first = true, more = false;
    if (!r.seq_next(first, more)) return false;
    if (!more) {
      r.bump();
      r.leave();
      return r.fail_here(vesk_codec::invalid_length(0, "struct BackfillResp with 1 element"));
    }
    if (!read_blocks(r, out.blocks)) return false;
    if (!r.seq_end()) return false;
    r.leave();
    return true;
  }
  vesk_codec::Unexpected u;
  if (!r.peek_unexpected(u)) return false;
  return r.fail_here(vesk_codec::invalid_type(u, kDesc, vesk_codec::Source::Json));
}

}  // namespace

vesk_codec::Result<BackfillResp> decode_backfill_resp_json_bytes(ByteSpan bytes) {
  JsonReader r(bytes);
  r.set_body_mode(true);
  BackfillResp out;
  if (!read_backfill(r, out)) return vesk_core::Err(r.take_error());
  // Only the end of input may follow the record, so `{"blocks":[]} 1` is an error even though the
  // record itself was read.
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return vesk_core::Err(r.take_error());
  }
  return out;
}

}  // namespace ormek_header
