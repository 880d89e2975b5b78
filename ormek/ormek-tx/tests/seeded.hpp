// Seeded pseudo-random records for the frozen corpora: every field of every kind filled
// from a splitmix64 stream, walking the codec descriptors so that a new field is covered
// without touching this file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "vesk_codec/engine.hpp"

namespace ormek_seeded {

// Equal starting values of s give equal streams, so a frozen corpus depends on the seed and on how
// many draws come before each field.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
  size_t below(size_t n) { return size_t(next() % n); }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// Fixed arrays cannot be resized, so they must stay out of the vector branch of fill and reach its
// byte loop.
template <class T, size_t N>
struct is_vector<std::array<T, N>> : std::false_type {};

// Joins 0 to 11 pieces. Each piece is ASCII or a whole UTF-8 character, so the result is valid
// UTF-8 however they are combined; the last one imitates a JSON member inside a text.
inline std::string text(Rng& r) {
  static const char* pieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "\xC3\xA9",
                                 "\xE2\x80\x94", "\xF0\x9F\x98\x80", "/", "kind", ",\"note_ciphertext\":null"};
  std::string s;
  for (size_t n = r.below(12); n > 0; --n) s += pieces[r.below(std::size(pieces))];
  return s;
}

template <class V>
void fill(Rng& r, V& v) {
  // The 128-bit types are tested by name first because is_integral may be false for them. bool has
  // to come before the integral branch, which would otherwise take it.
  if constexpr (std::is_same_v<V, unsigned __int128>) {
    switch (r.below(4)) {
      case 0: v = 0; break;
      case 1: v = ~(unsigned __int128)0; break;
      default: v = ((unsigned __int128)r.next() << r.below(65)) | r.next();
    }
  } else if constexpr (std::is_same_v<V, __int128>) {
    unsigned __int128 u = ((unsigned __int128)r.next() << 64) | r.next();
    v = (__int128)(u >> r.below(128));
    if (r.below(2)) v = -v;
  } else if constexpr (std::is_same_v<V, bool>) {
    v = r.below(2);
  } else if constexpr (std::is_integral_v<V>) {
    // One draw in three sets all bits, the maximum for an unsigned field; the others are shifted
    // by 0 to 63 bits so that short and long numbers both occur.
    v = V(r.below(3) == 0 ? ~uint64_t(0) : r.next() >> r.below(64));
  } else if constexpr (std::is_enum_v<V>) {
    v = V(r.below(2));
  } else if constexpr (std::is_same_v<V, std::string>) {
    v = text(r);
  } else if constexpr (is_optional<V>::value) {
    // Absent in one draw out of three; otherwise a new value is created in place and filled by the
    // same rules, so nested types work.
    if (r.below(3) == 0) v.reset();
    else fill(r, v.emplace());
  } else if constexpr (is_vector<V>::value) {
    v.resize(r.below(5));
    for (auto& e : v) fill(r, e);
  } else {  // std::array of bytes
    for (auto& b : v) b = uint8_t(r.next());
  }
}

// Fills every described field of a record.
template <class T>
void fill_record(Rng& r, T& rec) {
  // All fields share one stream, so adding or moving a descriptor changes the values of the fields
  // visited after it.
  vesk_codec::detail::RecordInfo<T>::each([&](const auto& fd, auto) {
    using Fd = std::decay_t<decltype(fd)>;
    fill(r, rec.*(Fd::member));
  });
}

// A record of the variant's alternative `index`, its fields seeded.
template <class E, size_t I = 0>
E seeded_variant(Rng& r, size_t index) {
  if constexpr (I < std::variant_size_v<typename E::variant_base>) {
    if (index == I) {
      using Alt = std::variant_alternative_t<I, typename E::variant_base>;
      Alt a{};
      // An alternative without a descriptor stays value-initialized and draws nothing from the
      // stream.
      if constexpr (vesk_codec::Described<Alt>) fill_record(r, a);
      return E(std::move(a));
    }
    return seeded_variant<E, I + 1>(r, index);
  } else {
    return E{};
  }
}

}  // namespace ormek_seeded
