// The light ledger's readers over any answer: the JSON object of an answer, a header
// record, and a whole refresh where every path answers with a slice of the input (the
// first byte picks the slice length). Never a crash; the cursor only moves forward.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_views/ledger_verify.hpp"

namespace lv = ormek_top::ledger_verify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  (void)lv::json_of_answer(t);
  (void)lv::header_of_answer(t);
  if (size < 2) return 0;
  const size_t cut = 1 + data[0] % (size - 1);
  const std::string supply(t.substr(1, cut));
  const std::string rest(t.substr(1 + cut));
  int calls = 0;
  const lv::Fetch fetch = [&](const std::string& path) -> std::optional<std::string> {
    if (++calls > 400) return std::nullopt;
    if (path == "/v1/supply") return supply;
    return rest;
  };
  std::optional<lv::Cursor> cursor;
  auto a = lv::refresh(cursor, fetch);
  const auto before = cursor;
  auto b = lv::refresh(cursor, fetch);
  if (before && cursor && cursor->walked < before->walked) __builtin_trap();
  if (a && b && a->native_supply != b->native_supply) __builtin_trap();
  return 0;
}
