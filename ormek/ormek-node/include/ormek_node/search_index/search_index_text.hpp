// The texts of a block's search document: the events as compact JSON (32-byte values as
// hex), its camel-case split copy and the word count, plus the small readers the chain
// indexer shares with its tests (the checkpoint file, its settings, resident memory).
// Pure functions of their input, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_events/event.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_node::search_index {

// The events of a block as one compact JSON array, keys sorted, every array of 32 byte
// values written as 64 lower-case hex digits. "null" when an event does not convert.
std::string render_block_events(const std::vector<ormek_events::OrmekEvent>& events);
// The same text made the long way, through a generic value tree of each event (what
// render_block_events falls back to for texts outside its plain subset): for tests.
std::string render_block_events_through_tree(const std::vector<ormek_events::OrmekEvent>& events);

// Rewrites every array of exactly 32 unsigned integers 0..255 into a hex string, at any
// depth; other values stay.
void hexify_byte32_arrays(vesk_codec::JsonValue& value);

// One space before an upper-case letter that follows a lower-case letter or a digit:
// "HonorConferred" -> "Honor Conferred"; runs of capitals and hex stay whole. Bytes that
// are not UTF-8 pass through unchanged.
std::string split_camel_case(std::string_view text);
// The same, appended to `out` (which must not hold `text`).
void append_split_camel_case(std::string& out, std::string_view text);

// Maximal runs of characters that are not Unicode White_Space.
uint64_t count_words(std::string_view text);

// The checkpoint text: optional surrounding white space, an optional "+", decimal digits
// that fit in 64 bits; anything else is none.
std::optional<uint64_t> parse_checkpoint(std::string_view text);

// An indexer setting: decimal digits with an optional leading "+" and nothing else; an
// unset, unparsable or zero value gives `fallback`.
uint64_t parse_setting(const std::optional<std::string>& value, uint64_t fallback);

// Resident memory in MiB from the text of /proc/self/statm (pages of 4096 bytes), none
// when the second field is missing or does not parse.
std::optional<uint64_t> resident_mib(std::string_view statm);

}  // namespace ormek_node::search_index
