// libFuzzer: the live-tip body reader over any bytes, and the sequential fetch over a
// scripted mirror serving them. A height is never 0, the reader and the fetch agree, and
// a body that reads a height reads the same one inside a canonical document.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_top_sync/block_sync/fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_top_sync::block_sync;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const LiveTipRead read = read_live_tip_body(body);
  if (read.height && *read.height == 0) std::abort();
  if (read.height && read.json_error) std::abort();
  if (size > kLiveTipMaxBody && (read.height || !read.json_error)) std::abort();

  const TipGet get = [&](const std::string&) { return HttpReply{body, {}}; };
  const auto inner = fetch_live_tip_inner(get, {"https://a/x"}, 1, [](std::string) {});
  if (inner != read.height) std::abort();

  if (read.height) {
    const auto again = read_live_tip_body("{\"height\":" + std::to_string(*read.height) + "}");
    if (again.height != read.height) std::abort();
  }
  return 0;
}
