// Sample events, in the order of data/canonical_events.txt (encodings and leaves computed
// independently by Python's json module and b3sum).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "ormek_events/event.hpp"

namespace ormek_events::test {

inline Bytes32 B(uint8_t n) {
  Bytes32 b;
  b.fill(n);
  return b;
}

// Position matters: the known-answer test pairs entry i with line i of the vector file, so adding
// or moving a sample means the same change there.
inline std::vector<OrmekEvent> sample_events() {
  const u128 max = ~u128(0);
  std::vector<OrmekEvent> v;
  v.push_back(HonorConferred{OrmekOrder::Elefantordenen, "Knight", B(1), "for \"service\"\n", B(2)});
  v.push_back(HonorConferred{OrmekOrder::Ridderkorset, "", B(1), "", B(2)});
  v.push_back(Send{B(1), B(2), 1000, B(0), 10});
  v.push_back(Receive{B(1), B(2), 1000, B(0)});
  v.push_back(SwapExecuted{B(1), B(2), 10, B(3), 9, 0, 1});
  v.push_back(LpDeposited{B(1), 10, 20, 30});
  v.push_back(LpWithdrawn{B(1), 10, 20, 30, 0});
  v.push_back(UsdsMinted{B(1), 5, 6});
  v.push_back(UsdsRedeemed{B(1), 6, 5});
  v.push_back(ContractCall{B(1), {1, 2, 3, 4}, 3, B(2)});
  v.push_back(ContractDeploy{B(1), B(2), B(3), 0});
  // Both integers at their upper limit, so a codec that narrows either one or goes through a
  // double changes the digits.
  v.push_back(MintReward{B(1), UINT64_MAX, max});
  v.push_back(TokenDeployed{B(1), "\xC3\x98RM", 255, 0});
  v.push_back(ValidatorJoined{B(1), 5000});
  v.push_back(ValidatorLeft{B(1), 0});
  v.push_back(ShieldedSend{B(0), 3, 2, UINT32_MAX, B(5), B(6)});
  // Tab and 0x1f are control characters that JSON may not carry raw, so this sample exercises
  // escaping inside a string.
  v.push_back(MandateCreated{"m-1", B(2), 77, "rent\t\x1f", 1700000000, 1800000000});
  v.push_back(MandateClosed{"m-1", B(2)});
  v.push_back(BankProposed{"p1", B(1), B(2), B(3), 9, B(4), 5});
  v.push_back(BankApproved{"p1", B(5)});
  v.push_back(BankExecuted{"p1", B(1), B(2), B(3), 9});
  v.push_back(CitizenAttested{B(1), B(2)});
  v.push_back(WelfareClaimed{B(1), 500});
  // The lowest i128, -2^127. The negation is done in u128, where it wraps, because negating in the
  // signed type would overflow.
  v.push_back(GaugePushed{B(1), B(2), i128(-(u128(1) << 127)), 20261217, B(9)});
  return v;
}

struct Vector {
  std::string kind, json, blake3_hex;
};
// A file that cannot be opened yields an empty list and no error, so callers have to check the
// size.
inline std::vector<Vector> load_vectors(const std::string& path) {
  std::vector<Vector> out;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    // Splits at the first and last tab, giving kind, JSON and hash. Lines with no tab or just one
    // are skipped, so blank lines do no harm.
    size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace ormek_events::test
