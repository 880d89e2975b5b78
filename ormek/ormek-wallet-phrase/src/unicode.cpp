#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_wallet_phrase::detail {
namespace {

// A UTF-16 working buffer that is wiped when released: it holds words and passwords.
struct U16 {
  std::vector<UChar> v;
  ~U16() { vesk_core::secure_wipe(v); }
};

void from_utf8(std::string_view s, U16& out) {
  out.v.assign(s.size() + 1, 0);  // UTF-16 never needs more units than UTF-8 bytes
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.v.data(), int32_t(out.v.size()), &len, s.data(), int32_t(s.size()), 0xFFFD,
                       nullptr, &err);
  if (U_FAILURE(err)) len = 0;
  out.v.resize(size_t(len));
}

std::string to_utf8(const U16& s) {
  std::string out(s.v.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), int32_t(out.size()), &len, s.v.data(), int32_t(s.v.size()), 0xFFFD, nullptr,
                     &err);
  if (U_FAILURE(err)) len = 0;
  std::string result(out.data(), size_t(len));
  vesk_core::secure_wipe(out);
  return result;
}

// Runs an ICU transformation that reports the needed capacity on overflow.
template <class F>
void transform(const U16& in, U16& out, F&& f) {
  out.v.assign(in.v.size() * 2 + 8, 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = f(out.v.data(), int32_t(out.v.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      vesk_core::secure_wipe(out.v);
      out.v.assign(size_t(len) + 1, 0);
      continue;
    }
    if (U_FAILURE(err)) len = 0;
    out.v.resize(size_t(len));
    return;
  }
  out.v.clear();
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(UChar32(c)) != 0; }

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(size_t(begin), size_t(end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = int32_t(s.size());
  int32_t i = 0, start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (white && start >= 0) {
      words.push_back(s.substr(size_t(start), size_t(at - start)));
      start = -1;
    } else if (!white && start < 0) {
      start = at;
    }
  }
  if (start >= 0) words.push_back(s.substr(size_t(start)));
  return words;
}

std::string to_lower(std::string_view s) {
  U16 in, out;
  from_utf8(s, in);
  // The root locale: the full, locale-independent lower-case mapping (final sigma
  // included).
  transform(in, out, [&](UChar* dest, int32_t cap, UErrorCode* err) {
    return u_strToLower(dest, cap, in.v.data(), int32_t(in.v.size()), "", err);
  });
  return to_utf8(out);
}

std::string nfkd(std::string_view s) {
  U16 in, out;
  from_utf8(s, in);
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFKDInstance(&err);
  if (U_FAILURE(err)) return std::string();
  transform(in, out, [&](UChar* dest, int32_t cap, UErrorCode* e) {
    return unorm2_normalize(norm, in.v.data(), int32_t(in.v.size()), dest, cap, e);
  });
  return to_utf8(out);
}

}  // namespace ormek_wallet_phrase::detail
