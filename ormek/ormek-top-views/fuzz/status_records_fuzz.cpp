// The status records' strict decoder over any text: every record type, and a status found
// inside a whole HTTP response; a decode is a pure function of its input.
#include <cstdint>
#include <string_view>

#include "ormek_top_views/http_client.hpp"
#include "ormek_top_views/status_records.hpp"

namespace sr = ormek_top::status_records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto a = sr::decode_node_status(t);
  const auto b = sr::decode_node_status(t);
  if (a.ok() != b.ok()) __builtin_trap();
  if (a.ok() && a.value().height != b.value().height) __builtin_trap();
  (void)sr::decode_feed(t);
  (void)sr::decode_feed_status(t);
  (void)sr::decode_feed_block(t);
  (void)sr::decode_tip(t);
  (void)sr::decode_tip_roots(t);
  const auto s = ormek_top::http_client::status_from_response(t);
  if (a.ok() && t.size() > 0 && t.front() == '{' && t.back() == '}' && !s) __builtin_trap();
  return 0;
}
