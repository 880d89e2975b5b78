// A stall state file of any content: the reader and the check on it never crash, and the
// check always leaves a file it reads back as the height it was given.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ormek_top_views/stall.hpp"

namespace st = ormek_top::stall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  (void)st::parse_state(t, 1000);
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ormek-top-stall-fuzz-" + std::to_string(::getpid()));
  { std::ofstream(file, std::ios::binary | std::ios::trunc).write(t.data(), static_cast<std::streamsize>(t.size())); }
  const auto [secs, stalled] = st::stall_check_at(file, 77, true, 5000);
  if (stalled != (secs > st::kStallAfterSecs)) __builtin_trap();
  std::ifstream in(file);
  const std::string back((std::istreambuf_iterator<char>(in)), {});
  if (st::parse_state(back, 0).height != 77u) __builtin_trap();
  return 0;
}
