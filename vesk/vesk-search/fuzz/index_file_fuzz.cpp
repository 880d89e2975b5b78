// libFuzzer target for the index-file reader and the checkpoint: any bytes are either
// refused with a message or read into a snapshot whose text reads back to the same
// snapshot (when every number is finite) and which builds an engine.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_search/engine.hpp"
#include "vesk_search/index_file.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool finite(const vesk_search::SearchSnapshot& s) {
  for (const auto& d : s.documents) {
    if (!std::isfinite(d.page_rank) || !std::isfinite(d.readability_score)) return false;
  }
  for (const auto& l : s.links) {
    if (!std::isfinite(l.weight)) return false;
  }
  for (const auto& [k, v] : s.sap_domain_scores) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vesk_search;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto h = decode_checkpoint(text)) check(decode_checkpoint(encode_checkpoint(*h)) == h);

  auto snap = decode_index_file(text);
  if (!snap) {
    check(!snap.error().empty());
    return 0;
  }
  if (finite(*snap)) {
    auto back = decode_index_file(encode_index_file(*snap));
    check(back.ok());
    check(back->documents == snap->documents && back->links == snap->links &&
          back->sap_domain_scores == snap->sap_domain_scores);
  }
  SearchEngine engine = SearchEngine::from_snapshot(*std::move(snap));
  check(engine.indexed_docs() == engine.document_count());
  return 0;
}
