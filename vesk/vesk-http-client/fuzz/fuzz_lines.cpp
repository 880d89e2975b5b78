// The line splitter over arbitrary bytes cut into arbitrary pieces, against a plain
// reference split: the same lines in the same order, the same verdict on an over-long
// line, and never more than the cap + 1 bytes held.
#include "line_splitter.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vesk_http_client::detail::LineSplitter;

struct Reference {
  std::vector<std::string> lines;
  bool too_long = false;
};

Reference split_whole(std::string_view s, size_t cap) {
  Reference r;
  size_t at = 0;
  while (at < s.size()) {
    const size_t lf = s.find('\n', at);
    std::string_view line = s.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > cap) {
      r.too_long = true;
      return r;
    }
    r.lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: the cap (0..63); byte 1: a seed for the piece sizes; the rest: the stream.
  if (size < 2) return 0;
  const size_t cap = data[0] % 64;
  uint32_t seed = data[1] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const Reference want = split_whole(stream, cap);

  LineSplitter s(cap);
  std::vector<std::string> got;
  auto take = [&](std::string_view line) {
    if (line.size() > cap) __builtin_trap();
    got.emplace_back(line);
    return true;
  };
  LineSplitter::Step step = LineSplitter::Step::more;
  for (size_t at = 0; at < stream.size() && step == LineSplitter::Step::more;) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = 1 + (seed >> 16) % 40;
    step = s.feed(stream.substr(at, piece), take);
    if (s.held() > cap + 1) __builtin_trap();
    at += piece;
  }
  if (step == LineSplitter::Step::more) step = s.finish(take);
  if ((step == LineSplitter::Step::too_long) != want.too_long) __builtin_trap();
  if (got != want.lines) __builtin_trap();
  return 0;
}
