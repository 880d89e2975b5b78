// Reads the SQIsign level-V known-answer file (round 2, entries 0-49): msg, pk and the
// signature (the first 292 bytes of sm).
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace vesk_isogeny::testing {

struct KatEntry {
  int count = -1;
  vesk_core::Bytes msg, pk, sig;
};

// Takes upper- and lower-case digits alike, since OR with 0x20 lowers a letter: "4F" gives 4 << 4
// | 15 = 0x4f. The input must be hex digits only; a trailing odd digit is dropped.
inline vesk_core::Bytes kat_hex(const std::string& s) {
  vesk_core::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back((uint8_t)(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

inline std::vector<KatEntry> load_kat(const std::string& path) {
  std::ifstream in(path);
  std::vector<KatEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), val = line.substr(eq + 3);
    if (key == "count") {
      // A count line opens an entry and the fields after it fill the last one, so fields ahead of
      // the first count are skipped.
      out.push_back({});
      out.back().count = std::stoi(val);
    } else if (out.empty()) {
      continue;
    } else if (key == "msg") {
      out.back().msg = kat_hex(val);
    } else if (key == "pk") {
      out.back().pk = kat_hex(val);
    } else if (key == "sm") {
      vesk_core::Bytes sm = kat_hex(val);
      // The min keeps the end iterator inside sm when it is shorter than 292 bytes.
      out.back().sig.assign(sm.begin(), sm.begin() + std::min<size_t>(292, sm.size()));
    }
  }
  return out;
}

}  // namespace vesk_isogeny::testing
