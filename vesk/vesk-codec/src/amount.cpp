#include "vesk_codec/amount.hpp"

#include <cstring>
#include <strings.h>

namespace vesk_codec {

namespace {

constexpr char kDigits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

size_t format_u64(uint64_t v, char* out) noexcept {
  char buf[20];
  char* e = buf + 20;
  char* p = e;
  while (v >= 100) {
    unsigned r = unsigned(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, kDigits2 + 2 * r, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, kDigits2 + 2 * v, 2);
  } else {
    *--p = char('0' + v);
  }
  size_t n = size_t(e - p);
  std::memcpy(out, p, n);
  return n;
}

size_t format_u128(u128 v, char* out) noexcept {
  if (v <= UINT64_MAX) return format_u64(uint64_t(v), out);
  // Split into 19-digit chunks so each division is a 64-bit one after the first.
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  char buf[40];
  char* e = buf + 40;
  char* p = e;
  int chunks = 0;
  while (v > UINT64_MAX) {
    uint64_t low = uint64_t(v % kTen19);
    v /= kTen19;
    for (int k = 0; k < 19; ++k) {
      *--p = char('0' + low % 10);
      low /= 10;
    }
    ++chunks;
  }
  char head[20];
  size_t hn = format_u64(uint64_t(v), head);
  std::memcpy(out, head, hn);
  size_t tn = size_t(e - p);
  std::memcpy(out + hn, p, tn);
  wipe(buf, sizeof buf);
  wipe(head, sizeof head);
  (void)chunks;
  return hn + tn;
}

size_t format_i128(i128 v, char* out) noexcept {
  if (v < 0) {
    out[0] = '-';
    return 1 + format_u128(u128(0) - u128(v), out + 1);
  }
  return format_u128(u128(v), out);
}

std::string_view amount_error_text(AmountError e) noexcept {
  switch (e) {
    case AmountError::Empty: return "cannot parse integer from empty string";
    case AmountError::InvalidDigit: return "invalid digit found in string";
    case AmountError::TooLarge: return "number too large to fit in target type";
    case AmountError::TooSmall: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

namespace {

enum class Digits { Ok, Invalid, Over };

// The decimal digits of t from i on into v, which may not pass bound = 10 top + last.
// Characters are judged in order: the first that is no digit, or that would pass the
// bound, decides. Nineteen digits cannot pass 64 bits; past them the bound is checked
// without dividing (10 v + d > bound exactly when v > top, or v == top and d > last).
inline Digits read_digits(std::string_view t, size_t i, u128 top, unsigned last, u128& v) noexcept {
  uint64_t small = 0;
  const size_t fast_end = t.size() - i > 19 ? i + 19 : t.size();
  for (; i < fast_end; ++i) {
    const unsigned d = unsigned(uint8_t(t[i])) - '0';
    if (d > 9) return Digits::Invalid;
    small = small * 10 + d;
  }
  v = small;
  for (; i < t.size(); ++i) {
    const unsigned d = unsigned(uint8_t(t[i])) - '0';
    if (d > 9) return Digits::Invalid;
    if (v > top || (v == top && d > last)) return Digits::Over;
    v = v * 10 + d;
  }
  return Digits::Ok;
}

}  // namespace

bool parse_u128(std::string_view t, u128& out, AmountError& err) noexcept {
  if (t.empty()) { err = AmountError::Empty; return false; }
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    if (t.size() == 1) { err = AmountError::InvalidDigit; return false; }
    if (t[0] == '+') i = 1;
  }
  constexpr u128 kMax = ~u128(0);
  u128 v = 0;
  switch (read_digits(t, i, kMax / 10, unsigned(kMax % 10), v)) {
    case Digits::Invalid: err = AmountError::InvalidDigit; return false;
    case Digits::Over: err = AmountError::TooLarge; return false;
    case Digits::Ok: break;
  }
  out = v;
  return true;
}

bool parse_i128(std::string_view t, i128& out, AmountError& err) noexcept {
  if (t.empty()) { err = AmountError::Empty; return false; }
  size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    if (t.size() == 1) { err = AmountError::InvalidDigit; return false; }
    neg = t[0] == '-';
    i = 1;
  }
  // Accumulate the magnitude against the bound of the sign: 2^127 - 1 or 2^127.
  constexpr u128 kNegBound = u128(1) << 127, kPosBound = kNegBound - 1;
  u128 v = 0;
  const Digits got = neg ? read_digits(t, i, kNegBound / 10, unsigned(kNegBound % 10), v)
                         : read_digits(t, i, kPosBound / 10, unsigned(kPosBound % 10), v);
  switch (got) {
    case Digits::Invalid: err = AmountError::InvalidDigit; return false;
    case Digits::Over: err = neg ? AmountError::TooSmall : AmountError::TooLarge; return false;
    case Digits::Ok: break;
  }
  out = neg ? i128(u128(0) - v) : i128(v);
  return true;
}

void wipe(void* p, size_t n) noexcept { explicit_bzero(p, n); }

}  // namespace vesk_codec
