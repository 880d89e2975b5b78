// libFuzzer target for the header's deserializers: the first byte picks the reader (v1
// page, legacy page, JSON header, MessagePack header); the rest is the input. Whatever
// decodes is re-encoded and must decode to the same value again, and its texts written
// in one pass must be the codec writer's with the textual cuts.
#include <algorithm>
#include <cstdlib>

#include "ormek_header/header_codec.hpp"
#include "ormek_header/pages.hpp"

using namespace ormek_header;

namespace {

void same_texts(const OrmekBlockHeaderV0& h) {
  Bytes full;
  header_json::write(h, full);
  if (h.json_text() != full) std::abort();
  Bytes canon = canonical_json_for_hashing(full, !h.topology_commitment, !h.shielded_pool_root);
  if (h.canonical_json() != canon) std::abort();
  constexpr std::string_view key = ",\"producer_sig\":[";
  auto at = std::search(canon.begin(), canon.end(), key.begin(), key.end());
  if (at == canon.end()) std::abort();
  at += std::ptrdiff_t(key.size());
  canon.erase(at, std::find(at, canon.end(), uint8_t(']')));
  if (h.signing_bytes() != canon) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const vesk_core::ByteSpan in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      if (auto hs = decode_v1_header_page(in)) {
        auto again = decode_v1_header_page(encode_v1_header_page(*hs));
        if (!again || *again != *hs) std::abort();
        for (const auto& h : *hs) {
          (void)h.precheck();
          same_texts(h);
        }
      }
      break;
    case 1:
      if (auto hs = decode_legacy_header_page(in)) {
        auto again = decode_legacy_header_page(encode_legacy_header_page(*hs));
        if (!again || *again != *hs) std::abort();
      }
      break;
    case 2:
      if (auto h = header_json::read_document(in); h.ok()) {
        auto again = header_json::read_document(h->json_text());
        if (!again.ok() || *again != *h) std::abort();
        (void)h->hash();
        same_texts(*h);
      }
      break;
    default:
      if (auto h = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(in); h.ok()) {
        auto named = vesk_codec::to_msgpack(*h, vesk_codec::Form::Named);
        auto again = vesk_codec::from_msgpack<OrmekBlockHeaderV0>(named);
        if (!again.ok() || *again != *h) std::abort();
        same_texts(*h);
      }
      break;
  }
  return 0;
}
