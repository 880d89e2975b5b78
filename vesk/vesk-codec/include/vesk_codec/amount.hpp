// Amount strings: 128-bit integers as decimal text, and the plain decimal formatting of
// the writers. Formatting writes into caller-provided (stack) buffers so no heap copy of an
// amount is left behind; callers wipe those buffers with wipe() when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk_codec {

using u128 = unsigned __int128;
using i128 = __int128;

// Decimal digits of v into out (no terminator); returns the length. Room: 20 / 39 / 40.
size_t format_u64(uint64_t v, char* out) noexcept;
size_t format_u128(u128 v, char* out) noexcept;
size_t format_i128(i128 v, char* out) noexcept;

// Why an amount text did not parse; text() gives the system's wording.
enum class AmountError : uint8_t { Empty, InvalidDigit, TooLarge, TooSmall };
std::string_view amount_error_text(AmountError e) noexcept;

// Unsigned: one optional leading '+', then ASCII digits only (leading zeros allowed); the
// first offending byte from the left decides the error. A '-' is an invalid digit.
bool parse_u128(std::string_view text, u128& out, AmountError& err) noexcept;
// Signed: one optional leading '+' or '-'; range -2^127 .. 2^127-1.
bool parse_i128(std::string_view text, i128& out, AmountError& err) noexcept;

// Overwrites a temporary buffer in a way the compiler may not remove.
void wipe(void* p, size_t n) noexcept;

}  // namespace vesk_codec
