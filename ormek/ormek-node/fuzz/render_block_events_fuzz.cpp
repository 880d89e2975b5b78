// A block's events text from arbitrary events: the input read as a JSON list of events
// (anything the event reader takes), then rendered. The text is "null" or compact JSON
// that reads back; the camel-case split and the word count take any bytes. The input's
// bytes also go through the split, the word count and hexify_byte32_arrays directly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ormek_events/event_codec.hpp"
#include "ormek_node/search_index/search_index_text.hpp"
#include "vesk_codec/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace si = ormek_node::search_index;
  const std::span<const uint8_t> bytes(data, size);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  (void)si::split_camel_case(raw);
  (void)si::count_words(raw);
  auto value = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(bytes);
  if (value.ok()) si::hexify_byte32_arrays(*value);
  auto events = vesk_codec::from_json<std::vector<ormek_events::OrmekEvent>, vesk_codec::List<vesk_codec::Nested>>(bytes);
  if (!events.ok()) return 0;
  const std::string text = si::render_block_events(*events);
  if (text != "null") {
    auto back = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!back.ok() || back->kind != vesk_codec::JsonValue::Kind::Array) std::abort();
    if (back->items.size() != events->size()) std::abort();
  }
  const std::string split = si::split_camel_case(text);
  if (split.size() < text.size()) std::abort();
  (void)si::count_words(split);
  return 0;
}
