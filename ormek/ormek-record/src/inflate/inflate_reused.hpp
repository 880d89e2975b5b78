// pure::inflate into a buffer the calling thread keeps: once it has grown, a frame costs no
// allocation and no zero-fill of its output. For callers that read the output at once.
#pragma once

#include <optional>

#include "ormek_record/inflate.hpp"

namespace ormek_record::pure::detail {

// What the thread keeps between frames; a larger buffer is given back by trim_reused().
inline constexpr size_t kReusedKeep = size_t{1} << 20;

// Accepts and refuses exactly what inflate() does and decodes the same bytes; the span
// is valid until this thread's next inflate_reused() or trim_reused().
std::optional<vesk_core::ByteSpan> inflate_reused(vesk_core::ByteSpan payload, const Dictionary* dictionary,
                                                  size_t max_output = kMaxOutput);

// Gives the buffer back when a frame made it larger than kReusedKeep.
void trim_reused() noexcept;

}  // namespace ormek_record::pure::detail
