// Time-to-finality figures shared by the one-process and the loopback benches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "ormek_grandpa/channel.hpp"

namespace ormek_grandpa::bench {

struct Result {
  double p50_ms = 0, p99_ms = 0;
  size_t due = 0, final = 0;  // blocks that arrived 8T or more before the end; those final
  uint64_t published = 0, delivered = 0;
};

// Percentiles over the blocks due (arrived by `due_by`), one never finalised counting as
// infinitely late, so a run that stops finalising cannot pass on its first few blocks.
void percentiles(Result& r, const std::map<uint64_t, ormek_grandpa::Clock::time_point>& arrived,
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
