// Ruling outcomes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ormek_court {

enum class Verdict : uint8_t { Upheld, Reversed, Remanded, Dismissed };
// The variant name: the JSON and text form.
std::string_view verdict_name(Verdict v) noexcept;

}  // namespace ormek_court
