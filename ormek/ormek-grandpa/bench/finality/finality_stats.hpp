// Time-to-finality figures, block names, voter keys and the libsodium rate shared by
// the one-process and the loopback benches.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "ormek_grandpa/channel.hpp"
#include "ormek_grandpa/signed.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_grandpa::bench {

inline ormek_grandpa::Hash B(uint32_t n) {
  ormek_grandpa::Hash h{};
  h[0] = 0xB5;
  h[28] = uint8_t(n >> 24);
  h[29] = uint8_t(n >> 16);
  h[30] = uint8_t(n >> 8);
  h[31] = uint8_t(n);
  return h;
}
inline ormek_grandpa::SigningKey key(size_t i) {
  vesk_sqisign::ed25519::Seed s{};
  s[0] = uint8_t(i);
  s[1] = uint8_t(i >> 8);
  s[2] = 0x5A;
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}

// libsodium verifications per second on one core.
inline double sodium_rate() {
  std::array<uint8_t, 32> seed{}, pk{};
  std::array<uint8_t, 64> sk{}, sig{};
  seed.fill(0x5A);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::vector<uint8_t> msg(105, 0x42);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  const auto start = ormek_grandpa::Clock::now();
  uint64_t n = 0;
  while (ormek_grandpa::Clock::now() - start < std::chrono::milliseconds(500))
    for (int i = 0; i < 64; ++i) n += crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
  return double(n) / std::chrono::duration<double>(ormek_grandpa::Clock::now() - start).count();
}

struct Result {
  double p50_ms = 0, p99_ms = 0;
  size_t due = 0, final = 0;  // blocks that arrived 8T or more before the end; those final
  uint64_t published = 0, delivered = 0;
};

// Percentiles over the blocks due (arrived by `due_by`), one never finalised counting as
// infinitely late, so a run that stops finalising cannot pass on its first few blocks.
inline void percentiles(Result& r, const std::map<uint64_t, ormek_grandpa::Clock::time_point>& arrived,
                 const std::map<uint64_t, double>& latency_ms, ormek_grandpa::Clock::time_point due_by) {
  std::vector<double> l;
  for (const auto& [n, at] : arrived) {
    if (at > due_by) continue;
    auto it = latency_ms.find(n);
    l.push_back(it == latency_ms.end() ? std::numeric_limits<double>::infinity() : it->second);
    r.final += it != latency_ms.end();
  }
  r.due = l.size();
  if (l.empty()) return;
  std::sort(l.begin(), l.end());
  auto pct = [&](double q) { return l[std::min(l.size() - 1, size_t(q * double(l.size())))]; };
  r.p50_ms = pct(0.50);
  r.p99_ms = pct(0.99);
}

}  // namespace ormek_grandpa::bench
