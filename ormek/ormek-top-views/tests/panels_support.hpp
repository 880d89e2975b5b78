// Shared by the network panels' tests: goldens on disk, the ASCII flag, a screen render.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_term/terminal.hpp"

namespace panels_test {

struct AsciiFlag {
  bool saved = ormek_top::console_glyphs::UI_ASCII.load();
  explicit AsciiFlag(bool on) { ormek_top::console_glyphs::UI_ASCII = on; }
  ~AsciiFlag() { ormek_top::console_glyphs::UI_ASCII = saved; }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The golden `name` under tests/data/panels (written afresh with ORMEK_WRITE_GOLDENS).
inline std::string golden(const std::string& name, const std::string& got) {
  const std::string path = std::string(ORMEK_TEST_DIR) + "/data/panels/" + name;
  if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
  return read_file(path);
}

template <class Draw>
std::string screen(ormek_top_term::Size size, Draw draw, bool styled = true) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw([&](ormek_top_term::Frame& f) { draw(f); });
  return styled ? be.styled() : be.text();
}

}  // namespace panels_test
