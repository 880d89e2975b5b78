// The boot marker's count over any marker text, against an independent reading: the
// version, a colon, an optional "+" and digits that fit 32 bits give that number + 1
// (saturating), anything else 1.
#include <cstdint>
#include <string>

#include "ormek_top_host/boot_health.hpp"

namespace {
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

unsigned reference(std::string t) {
  while (!t.empty() && space(t.front())) t.erase(t.begin());
  while (!t.empty() && space(t.back())) t.pop_back();
  const std::string prefix = "10.8.4:";
  if (t.compare(0, prefix.size(), prefix) != 0) return 1;
  std::string n = t.substr(prefix.size());
  if (!n.empty() && n[0] == '+') n.erase(0, 1);
  if (n.empty()) return 1;
  uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return 1;  // leading zeros are fine, overflow is not
  }
  return v == UINT32_MAX ? UINT32_MAX : unsigned(v + 1);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (ormek_top::boot_health::next_boot_count(text, "10.8.4") != reference(text)) __builtin_trap();
  if (ormek_top::boot_health::next_boot_count(std::nullopt, "10.8.4") != 1) __builtin_trap();
  return 0;
}
