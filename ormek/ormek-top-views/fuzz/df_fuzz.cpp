// `df -Pk` output of any text: the figures are absent or whole multiples of 1,024.
#include <cstdint>
#include <string_view>

#include "ormek_top_views/disk_sample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto [free, total] = ormek_top::sync_ui::parse_df(t);
  if (free && *free % 1024 != 0) __builtin_trap();
  if (total && *total % 1024 != 0) __builtin_trap();
  return 0;
}
