// The note-index counter text against an independent reading: trimmed, optional "+",
// digits only, at most 2^64-1.
#include <cstdint>
#include <string>

#include "ormek_top_wallet/shield_ops.hpp"

namespace {
std::optional<uint64_t> reference(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.erase(s.begin());
  while (!s.empty() && ws(s.back())) s.pop_back();
  // Drops a single sign after trimming, so "++5" and "+ 5" both fail at the digit check.
  if (!s.empty() && s[0] == '+') s.erase(s.begin());
  if (s.empty()) return std::nullopt;
  // At most 2^64-1 before each step, so v * 10 + 9 fits in 128 bits and the limit check below sees
  // the exact value.
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Compares optionals: both must refuse, or both accept with equal numbers.
  if (ormek_top::mine_local_api::shield_ops::parse_note_index(text) != reference(text)) __builtin_trap();
  return 0;
}
