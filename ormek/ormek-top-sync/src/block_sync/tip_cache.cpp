// The tip cache file `last-tip`: bare decimal digits, read leniently, never failing.
#include <system_error>

#include "ormek_top_sync/block_sync/commit.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::block_sync::commit {

namespace {

constexpr const char* kTipFile = "last-tip";
// The tip cache is a few digits; anything much longer is not one.
constexpr std::uintmax_t kMaxTipFileBytes = 4096;

std::optional<std::string> utf8_env(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path tip_cache_path() {
  if (auto home = utf8_env("ORMEK_TOP_HOME")) return std::filesystem::path(*home) / kTipFile;
  if (auto home = utf8_env("HOME")) return std::filesystem::path(*home) / ".ormek-top" / kTipFile;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / kTipFile;
}

std::optional<uint64_t> parse_persisted_tip(std::string_view text) noexcept {
  auto n = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(text));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

void persist_tip(uint64_t height) noexcept {
  try {
    const auto path = tip_cache_path();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    vesk_core::AtomicWrite how;
    how.durable = false;  // rewritten at every new tip; the rename alone keeps it whole
    (void)vesk_core::write_file_atomic(path, std::to_string(height), how);
  } catch (...) {
  }
}

std::optional<uint64_t> read_persisted_tip() noexcept {
  try {
    const auto path = tip_cache_path();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxTipFileBytes) return std::nullopt;
    auto bytes = vesk_core::read_file(path);
    if (!bytes.ok()) return std::nullopt;
    return parse_persisted_tip(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (...) {
    return std::nullopt;
  }
}

void clear_persisted_tip() noexcept {
  try {
    std::error_code ec;
    std::filesystem::remove(tip_cache_path(), ec);
  } catch (...) {
  }
}

}  // namespace ormek_top_sync::block_sync::commit
