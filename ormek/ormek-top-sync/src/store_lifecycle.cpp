// The store path and the build's network id.
#include "ormek_top_sync/store_lifecycle.hpp"

#include <filesystem>
#include <optional>

#include "ormek_header/header.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::store_lifecycle {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const auto c = uint8_t(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (i + len <= s.size() && vesk_core::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ormek_top_db_path() {
  if (auto db = utf8_env("ORMEK_TOP_DB"); db && !vesk_core::trim_unicode_whitespace(*db).empty()) return *db;
  std::optional<std::string> base;
  for (const char* name : {"LOCALAPPDATA", "HOME", "USERPROFILE"}) {
    if ((base = utf8_env(name))) break;
  }
  if (!base) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    base = lossy(ec ? std::string("/tmp") : tmp.string());
  }
  std::string b = *base;
  while (!b.empty() && (b.back() == '/' || b.back() == '\\')) b.pop_back();
  return b + "/ormek-top-blocks.db";
}

std::string build_network_id() {
  const auto& id = ormek_header::kNetworkG3;
  const std::string text = lossy(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  return std::string(vesk_core::trim_unicode_whitespace(text));
}

}  // namespace ormek_top_sync::store_lifecycle
