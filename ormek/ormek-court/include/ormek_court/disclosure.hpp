// Disclosure purposes.
#pragma once

#include <cstdint>
#include <string_view>

namespace ormek_court {

enum class Purpose : uint8_t { Tax, Aml, CourtOrder, Audit };
// The variant name: the JSON and text form.
std::string_view purpose_name(Purpose p) noexcept;

}  // namespace ormek_court
