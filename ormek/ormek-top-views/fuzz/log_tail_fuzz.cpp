// A dashboard log of any bytes: its tail gives at most 44 kept lines of at most 116
// characters each, no line break inside, and draws as the sync log tab.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "ormek_top_term/text_filter.hpp"
#include "tabs/sync_views.hpp"

using namespace ormek_top::sync_ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/ormek-top-log-tail-fuzz-" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  LogInput in;
  in.lines = read_log_tail(path);
  if (in.lines.size() > 44) __builtin_trap();
  for (const auto& l : in.lines) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < l.size(); ++n) i += ormek_top_term::decode_utf8(std::string_view(l).substr(i)).len;
    if (n > 116 || l.find('\n') != std::string::npos || !ormek_top_term::is_clean_cell_text(l)) __builtin_trap();
  }
  ormek_top_term::Buffer buf(ormek_top_term::Rect{0, 0, 200, 60});
  render_sync_log_with(in).render(buf.area(), buf);
  std::remove(path.c_str());
  return 0;
}
