// Fixture support of the shape tests: each fixture is the text of one answer written with
// the clock fixed, compared byte for byte with shapes_fixtures/<name>.json (rewritten
// instead when ORMEK_SHAPES_WRITE_FIXTURES is set, after a deliberate change).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace ormek_api::shapes::fixtures {

inline std::string fixture_path(const std::string& name) {
  return std::string(ORMEK_TEST_DIR) + "/shapes_fixtures/" + name + ".json";
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Fixture {
  const char* name;
  std::function<std::string()> text;
};

inline void expect_fixtures(const std::vector<Fixture>& list) {
  const bool write = std::getenv("ORMEK_SHAPES_WRITE_FIXTURES") != nullptr;
  for (const Fixture& f : list) {
    std::string text = f.text();
    if (write) std::ofstream(fixture_path(f.name), std::ios::binary) << text;
    EXPECT_EQ(text, read_file(fixture_path(f.name))) << f.name;
  }
}

}  // namespace ormek_api::shapes::fixtures
