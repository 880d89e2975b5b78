// The in-place reading of a streamed text delta against the whole parse of the same
// payload. The first byte picks what the input follows: the start of a delta (so it fills in
// the index, the rest and the text) or the start up to the text (so it fills in the text and
// the tail). Invariant: whenever the delta is read in place, the payload parses whole as a
// text delta with that index and that text, and both give the block the same text.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/detail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = ormek_top::claude_ai::detail;
  namespace json = boost::json;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string payload = R"({"type":"content_block_delta","index":)";
  if (data[0] & 1) payload += R"(0,"delta":{"type":"text_delta","text":")";
  payload += in;
  std::string scratch;
  const auto fast = d::compact_text_delta(payload, scratch);
  if (!fast) return 0;
  boost::system::error_code ec;
  const json::value event = json::parse(payload, ec);
  if (ec || d::event_index(event) != fast->index) __builtin_trap();
  const auto* delta = event.as_object().if_contains("delta");
  const auto* text = delta != nullptr && delta->is_object() ? delta->get_object().if_contains("text") : nullptr;
  if (text == nullptr || !text->is_string() || std::string_view(text->get_string()) != fast->text) __builtin_trap();
  if (event.as_object().size() != 3 || delta->get_object().size() != 2) __builtin_trap();

  // Both ways into a block at that index.
  const std::string start = R"({"type":"content_block_start","index":)" + std::to_string(fast->index) +
                            R"(,"content_block":{"type":"text","text":"x"}})";
  d::Turn whole, in_place;
  (void)whole.feed(json::parse(start));
  (void)in_place.feed(json::parse(start));
  (void)whole.feed(event);
  (void)in_place.text_delta(fast->index, fast->text);
  if (json::serialize(*whole.blocks[fast->index]) != json::serialize(*in_place.blocks[fast->index])) __builtin_trap();
  return 0;
}
