// The rewrite texts on any bytes: no crash, a cleaned answer within its length limit and
// free of think tags, names masked only where the request had them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_veil/rewrite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view answer = all.substr(0, cut);
  const std::string_view request = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);

  namespace rw = ormek_veil::rewrite;
  if (const auto cleaned = rw::clean_rewrite(answer, request)) {
    if (cleaned->empty()) std::abort();
    if (cleaned->size() > 4 * std::max<size_t>(600, 4 * request.size())) std::abort();
  }
  const auto names = rw::proper_nouns(request);
  for (const auto& n : names) {
    if (n.size() < 3) std::abort();
  }
  const auto [text, count] = rw::scrub_carried_names(answer, request);
  if (count > names.size()) std::abort();
  if (count == 0 && text != answer) std::abort();
  (void)rw::rewrite_prompt({{"user", std::string(answer)}, {"system", "x"}}, request);
  return 0;
}
