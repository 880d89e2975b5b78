// The dashboard's JSON header decoders on any bytes: whole documents (text and bytes
// entries) with the backfill answer, and headers from parsed trees. Besides crashes, hangs and
// unbounded memory it checks that the decoders agree: the text and bytes entries give the
// same result; a header the text decoder accepts decodes to the same header from its
// parsed tree (when the tree parses: it has the nesting budget the skip has not); and a
// decoded header written back decodes to itself.
#include <cstdint>
#include <cstdlib>

#include "ormek_header/header_codec.hpp"
#include "ormek_header/header_decode.hpp"
#include "ormek_header/header_value.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const ormek_header::OrmekBlockHeaderV0& h) {
  auto text = vesk_codec::to_json(h);
  auto back = ormek_header::decode_header_json_bytes(text);
  check(back.ok() && *back == h);
  auto tree = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(std::span<const uint8_t>(text));
  check(tree.ok());
  auto from_tree = ormek_header::header_value::deserialize_header(*tree);
  check(from_tree.ok() && *from_tree == h);
}

}  // namespace

// Built twice: ORMEK_FUZZ_JSON_TREE selects the parsed-tree decoder on every input; else
// the first byte picks the text decoders (even) or the backfill answer (odd).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
#ifdef ORMEK_FUZZ_JSON_TREE
  const uint8_t sel = 1;
#else
  const uint8_t sel = data[0] % 2 == 0 ? 0 : 2;
#endif
  vesk_core::ByteSpan in(data + 1, size - 1);
  switch (sel) {
    case 0: {
      auto b = ormek_header::decode_header_json_bytes(in);
      if (vesk_codec::valid_utf8(in.data(), in.size())) {
        auto t = ormek_header::decode_header_json_text(
            std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
        check(t.ok() == b.ok());
        if (t.ok()) check(*t == *b);
        else check(t.error().message == b.error().message);
      }
      auto tree = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(in);
      if (b.ok()) {
        round_trip(*b);
        if (tree.ok()) {
          auto v = ormek_header::header_value::deserialize_header(*tree);
          check(v.ok() && *v == *b);
        }
      }
      break;
    }
    case 1: {
      auto tree = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(in);
      if (!tree.ok()) break;
      auto h = ormek_header::header_value::deserialize_header(*tree);
      if (h.ok()) round_trip(*h);
      (void)ormek_header::header_value::ledger_answer_header(*tree);
      break;
    }
    default: {
      auto r = ormek_header::decode_backfill_resp_json_bytes(in);
      if (!r.ok()) break;
      for (const auto& entry : r->blocks) {
        if (entry.kind != vesk_codec::JsonValue::Kind::Object) continue;
        auto it = entry.members.find("header");
        if (it == entry.members.end()) continue;
        auto h = ormek_header::header_value::deserialize_header(it->second);
        if (h.ok()) round_trip(*h);
      }
      break;
    }
  }
  return 0;
}
