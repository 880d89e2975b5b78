// Shared test helpers: fixed byte patterns, hex, the vector file, a v7 note envelope and
// a counting verifier stub.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ormek_state/commit.hpp"

namespace fx {

using ormek_state::Hash32;
using ormek_state::u128;

// byte i = (seed * 31 + i * 7) & 0xff (the same pattern as b3sum_vectors.py)
inline Hash32 pattern(int seed) {
  Hash32 h;
  for (int i = 0; i < 32; ++i) h[i] = uint8_t((seed * 31 + i * 7) & 0xff);
  return h;
}
inline Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}
inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
inline std::map<std::string, std::string> vectors() {
  std::ifstream f(std::string(ORMEK_TEST_DIR) + "/data/b3sum_vectors.txt");
  std::map<std::string, std::string> m;
  std::string name, value;
  while (f >> name >> value) m[name] = value;
  return m;
}
// A v1 wire commitment of value v (< p).
inline Hash32 v1_cm(uint64_t v) {
  Hash32 h{};
  for (int i = 0; i < 8; ++i) h[i] = uint8_t(v >> (8 * i));
  return h;
}
// A canonical, non-v1-shaped v7 commitment.
inline Hash32 v7_cm(uint64_t n) {
  Hash32 h{};
  for (int limb = 0; limb < 4; ++limb) {
    const uint64_t v = (n * 0x9E3779B9ULL + uint64_t(limb) * 977 + 1) & 0x7FFFFFFFFFFFFFFFULL;
    for (int i = 0; i < 8; ++i) h[8 * limb + i] = uint8_t(v >> (8 * i));
  }
  return h;
}
// A view-tagged sealed-envelope text.
inline std::string envelope(int n = 0) {
  std::string eph(64, 'a');
  eph[0] = "0123456789"[n % 10];
  return R"({"v":1,"suite":"x25519-chacha20poly1305-blake3","eph_pk":")" + eph + R"(","ct":"00ff","vt":"3c"})";
}

// Counts calls; accepts unless told to refuse.
struct StubVerifier {
  std::atomic<int> calls{0};
  bool accept = true;
  std::vector<ormek_state::SpendRequest> seen;
  ormek_state::SpendVerifier fn() {
    return [this](const ormek_state::SpendRequest& r) -> vesk_core::Result<void, std::string> {
      ++calls;
      seen.push_back(r);
      if (accept) return {};
      return vesk_core::Err(std::string("proof check failed"));
    };
  }
};

}  // namespace fx
