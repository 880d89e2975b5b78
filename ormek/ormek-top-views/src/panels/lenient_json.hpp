// The node answers' reading rule, shared by the three network panels: the object is the
// top-level "data" member when there is one, else the whole answer; a number counts as
// an unsigned integer only when written with digits alone and within 64 bits; any other
// form of a wanted member counts as missing. The HTTP status is never looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/json_value.hpp"

namespace ormek_top::lenient {

using Json = vesk_codec::JsonValue;

// The parsed document, or none for anything that is not one JSON value.
std::optional<Json> parse(std::string_view body);

// `v`'s member `key` when `v` is an object that has it.
const Json* member(const Json* v, std::string_view key);
// The "data" member when `v` is an object with one, else `v`.
const Json* data_of(const Json* v);

std::optional<uint64_t> u64(const Json* v);
std::optional<bool> boolean(const Json* v);
const std::string* text(const Json* v);
const std::vector<Json>* array(const Json* v);
bool is_object(const Json* v);

// The value written back as compact JSON (a string keeps its quotation marks).
std::string json_text(const Json& v);

}  // namespace ormek_top::lenient
