// Reads tests/data/pari_vectors.txt (made by scripts/test_vectors.gp).
#pragma once

#include <gmpxx.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct PariLine {
  std::string kind;
  std::vector<mpz_class> values;
};

inline std::vector<PariLine> pari_vectors(const std::string& kind) {
  std::ifstream in(std::string(ORMEK_TEST_DIR) + "/data/pari_vectors.txt");
  std::vector<PariLine> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    PariLine l;
    s >> l.kind;
    if (l.kind != kind) continue;
    std::string v;
    while (s >> v) l.values.emplace_back(v);
    out.push_back(std::move(l));
  }
  return out;
}
