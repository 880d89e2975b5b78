// Sample transactions, one or more per kind, in the order of data/canonical_tx.txt (whose
// encodings and ids were computed independently by Python's json module and b3sum).
#pragma once

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "ormek_tx/error.hpp"
#include "ormek_tx/tx.hpp"

namespace ormek_tx {
// Test failures show the debug text of an error.
inline void PrintTo(const TxApplyError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace ormek_tx

namespace ormek_tx::test {

// Thirty-two copies of one byte: B(1) is 0x01 repeated, the same value that $1 stands for in the
// JSON tests.
inline Bytes32 B(uint8_t n) {
  Bytes32 b;
  b.fill(n);
  return b;
}
// Every bit set gives 2^128 - 1, the largest amount a u128 field can hold.
inline const u128 kU128Max = ~u128(0);
// Works for e up to 38; 10^39 exceeds 2^128 - 1 and would wrap without notice. Zero or a negative
// e gives 1.
inline u128 pow10(int e) {
  u128 v = 1;
  while (e-- > 0) v *= 10;
  return v;
}
// Mixes a quote, a backslash, a newline, a control byte, a two-byte UTF-8 character and 0x7F, so
// one note meets several escaping cases.
inline const std::string kNote = "a\"b\\c\nd\x01\xC3\xA9\x7F";

// Tests pair these by index with the lines of canonical_tx.txt and positional_tx.txt, so a new
// sample needs a line at the same position in both files.
inline std::vector<OrmekTx> sample_txs() {
  std::vector<OrmekTx> v;
  v.push_back(RegisterShieldedAddress{B(1), B(2), B(3), Bytes{1, 2, 3}, 10});
  v.push_back(RegisterShieldedAddress{B(1), B(2), std::nullopt, std::nullopt, 0});
  v.push_back(Shield{B(1), 1000, B(2), 5, std::nullopt});
  // An empty note is a different value from the absent one above, and the two encode differently.
  v.push_back(Shield{B(1), 1000, B(2), 5, std::string()});
  v.push_back(Shield{B(1), 1000, B(2), 5, kNote});
  v.push_back(ShieldedSend{B(4), B(5), {B(6)}, {B(7), B(8)}, 3, {}, {std::nullopt, std::string("x"), std::nullopt}});
  v.push_back(Unshield{B(9), kU128Max, B(4), B(5), {}, Bytes{0, 255}, 0, {}});
  v.push_back(Send{B(1), B(2), 1000, B(0), 10});
  v.push_back(Swap{B(1), B(2), B(3), 1, 2, 3});
  v.push_back(LpDeposit{B(1), B(2), B(3), B(4), 100, 200, 30, 1});
  v.push_back(LpWithdraw{B(1), B(2), 7, 1});
  v.push_back(UsdsMint{B(1), 5, 1});
  v.push_back(UsdsRedeem{B(1), 6, 1});
  v.push_back(ContractCall{B(1), B(2), {1, 2, 3, 4}, Bytes{9, 8}, UINT64_MAX, 1});
  v.push_back(ContractDeploy{B(1), Bytes{0x60, 0x80}, Bytes{}, 0, 2});
  v.push_back(TokenDeploy{B(1), "ORM", 18, pow10(30), 1});
  v.push_back(ValidatorJoin{B(1), 5000, 1});
  v.push_back(ValidatorLeave{B(1), 1});
  v.push_back(MandateCreate{"m-1", B(2), 77, "rent \"june\"", 1700000000, 1800000000, 1});
  v.push_back(MandateClose{"m-1", B(2), 1});
  v.push_back(BankPropose{"p1", B(1), B(2), B(3), 9, B(4), 5, 1});
  v.push_back(BankApprove{"p1", B(5), 1});
  v.push_back(BankExecute{"p1", B(1), B(2), B(3), 9, B(6), 1});
  v.push_back(CitizenAttest{B(1), B(2), B(3), 1});
  v.push_back(WelfareClaim{B(1), 5});
  v.push_back(OraclePush{B(1), 123456789, 0});
  v.push_back(OracleDelegate{B(1), B(2), 0});
  v.push_back(GaugePush{B(1), B(2), -1500000, 20261217, B(9), 1});
  v.push_back(Unknown{});
  return v;
}

struct Vector {
  std::string kind, json, blake3_hex;
};
// A file that cannot be opened gives an empty list; the caller notices through its size
// comparison.
inline std::vector<Vector> load_vectors(const std::string& path) {
  std::vector<Vector> out;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    // The outer tabs delimit the three columns: in "K\tJ\tH" a is 1 and b is 3, so the middle part
    // is "J". Lines with no tab or just one are skipped.
    size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace ormek_tx::test
