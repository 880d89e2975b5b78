// For texts without "[": rehydrate(pseudonymize(x)) == x, whole and through a stream of
// pushes split where the input's first bytes say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_veil/veil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const size_t cuts = data[0] % 16;
  if (size < 1 + cuts) return 0;
  const uint8_t* splits = data + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + cuts), size - 1 - cuts);
  if (text.find('[') != std::string_view::npos) return 0;
  ormek_veil::VeilMap map;
  const auto masked = ormek_veil::pseudonymize(text, map);
  if (ormek_veil::rehydrate(masked.text, map) != text) std::abort();
  // A second message of the turn reuses the placeholders.
  if (ormek_veil::pseudonymize(text, map).text != masked.text) std::abort();

  ormek_veil::StreamRehydrator stream;
  std::string out;
  std::string_view rest = masked.text;
  for (size_t i = 0; i < cuts && !rest.empty(); ++i) {
    const size_t n = splits[i] % (rest.size() + 1);
    out += stream.push(rest.substr(0, n), map);
    if (stream.pending().size() > 24) std::abort();
    rest.remove_prefix(n);
  }
  out += stream.push(rest, map);
  out += stream.finish(map);
  if (out != text) std::abort();
  return 0;
}
