// TEMPORARY stand-ins for functions other parts of the dashboard own (the support base's
// start-up trace, the entry's install path and sync-mode file). Deleted when those land.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "install_exe_seam.hpp"
#include "sync_mode_seam.hpp"
#include "top_base_seam.hpp"

namespace ormek_top_base {
void boot_trace(std::string_view) {}
}  // namespace ormek_top_base

namespace ormek_top::top_core {
std::optional<std::filesystem::path> install_exe() {
  static const std::optional<std::filesystem::path> p = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
  }();
  return p;
}
void persist_sync_mode(std::string_view) {}
}  // namespace ormek_top::top_core

namespace ormek_top_base {
std::optional<std::string> http_get(std::string_view, std::chrono::milliseconds) { return std::nullopt; }
}  // namespace ormek_top_base

namespace ormek_top::build {
std::string_view vesk_rev() { return "full:0000000000000000000000000000000000000000000000000000000000000000"; }
}  // namespace ormek_top::build
