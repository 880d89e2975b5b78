// The chain indexer's small readers on arbitrary bytes: the checkpoint text, a setting's
// value and /proc/self/statm. A height read back from its own digits is the same height.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ormek_node/search_index/search_index_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace si = ormek_node::search_index;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto h = si::parse_checkpoint(text)) {
    if (si::parse_checkpoint(std::to_string(*h)) != h) std::abort();
  }
  const uint64_t v = si::parse_setting(text, 25000);
  if (v == 0) std::abort();
  (void)si::resident_mib(text);
  return 0;
}
