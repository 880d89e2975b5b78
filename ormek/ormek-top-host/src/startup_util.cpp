#include "ormek_top_host/startup_util.hpp"

#include <fstream>

#include "ormek_top_base/utf8.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::startup_util {

namespace {
constexpr std::streamsize kSyncModeCap = 4096;  // a mode word; anything longer is cut

std::optional<std::string> env_valid(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !valid_utf8(*v)) return std::nullopt;
  return v;
}
}  // namespace

std::filesystem::path sync_mode_path() {
  std::filesystem::path home;
  if (auto v = env_valid("ORMEK_TOP_HOME")) {
    home = *v;
  } else if (auto h = env_valid("HOME"); h && !h->empty()) {
    home = std::filesystem::path(*h) / ".ormek-top";
  } else if (auto u = env_valid("USERPROFILE")) {
    home = std::filesystem::path(*u) / ".ormek-top";
  } else {
    std::error_code ec;
    home = std::filesystem::temp_directory_path(ec);
    if (ec) home = "/tmp";
  }
  return home / "sync-mode";
}

std::optional<std::string> read_sync_mode() {
  std::ifstream in(sync_mode_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(kSyncModeCap), '\0');
  in.read(content.data(), kSyncModeCap);
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return std::string(vesk_core::trim_unicode_whitespace(content));
}

void persist_sync_mode(std::string_view mode) {
  const auto path = sync_mode_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)vesk_core::write_file_atomic(path, mode);
}

}  // namespace ormek_top::startup_util
