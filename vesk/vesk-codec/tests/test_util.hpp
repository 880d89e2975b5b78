// Small helpers for the codec tests: byte literals and expectation of error texts.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "vesk_codec/codec.hpp"

namespace codec_test {

inline std::vector<uint8_t> B(std::initializer_list<int> xs) {
  std::vector<uint8_t> v;
  for (int x : xs) v.push_back(uint8_t(x));
  return v;
}
inline std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.reserve(a.size() + b.size());
  for (uint8_t x : b) a.push_back(x);
  return a;
}
inline std::vector<uint8_t> str_bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::vector<uint8_t> fixstr(std::string_view s) {
  std::vector<uint8_t> v;
  v.reserve(s.size() + 1);
  v.push_back(uint8_t(0xa0 | s.size()));
  for (char c : s) v.push_back(uint8_t(c));
  return v;
}
// A MessagePack array of n integers all equal to b.
inline std::vector<uint8_t> mp_bytes_array(size_t n, uint8_t b) {
  std::vector<uint8_t> v;
  if (n < 16) v.push_back(uint8_t(0x90 | n));
  else v = {0xdc, uint8_t(n >> 8), uint8_t(n)};
  for (size_t i = 0; i < n; ++i) {
    if (b >= 0x80) v.push_back(0xcc);
    v.push_back(b);
  }
  return v;
}
inline std::string json_array(size_t n, int value) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += std::to_string(value);
  }
  return s + "]";
}
inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

template <class R>
std::string err_of(const R& r) {
  if (r.ok()) return "<ok>";
  return r.error().message;
}

}  // namespace codec_test
