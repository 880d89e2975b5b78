// The person's model choice: the `model` argument turned into a name, the saved-choice
// file (written to "ai-model.tmp" and renamed over "ai-model"), the explicit choice in
// force, and the automatic-setup switch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "vesk_core/env.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::vesk_moe {

namespace fs = std::filesystem;
using vesk_core::Err;
using vesk_core::Result;

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes `text` to a new or truncated file at `path` (no link followed) and syncs it.
Result<void, std::string> write_synced(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Err(os_error(errno));
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Err(os_error(err));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  if (::close(fd) != 0) return Err(os_error(errno));
  return {};
}

std::string_view setting_word(const std::optional<std::string>& value, std::string& scratch) {
  scratch = detail::ascii_lower(detail::utrim(*value));
  return scratch;
}

}  // namespace

Result<std::string, std::string> resolve_model_choice(std::string_view argument,
                                                      const std::vector<std::string>& options) {
  const ChatSeams seams = detail::seams();
  if (seams.mythos_alias && seams.mythos_alias(argument)) return std::string(kCommunityLocalName);
  if (const auto n = vesk_core::parse_unsigned(argument)) {
    if (*n >= 1 && *n <= options.size()) return options[static_cast<size_t>(*n - 1)];
    return Err(fmt::format("There is no number {} in the list. Type `model` to see it.", *n));
  }
  if (detail::is_model_name(argument)) return std::string(argument);
  return Err(fmt::format("`{}` does not look like a model name. Type `model` to see the list.", argument));
}

std::optional<std::pair<std::string, std::string>> explicit_model_choice() {
  if (auto m = env_model_choice()) {
    std::string reason = fmt::format("ORMEK_AI_MODEL={} (your explicit choice)", *m);
    return std::make_pair(std::move(*m), std::move(reason));
  }
  if (auto m = saved_model()) {
    std::string reason = fmt::format("{} (you chose it with `model`; `model auto` goes back to automatic)", *m);
    return std::make_pair(std::move(*m), std::move(reason));
  }
  return std::nullopt;
}

Result<void, std::string> save_model_choice(const std::optional<std::string>& choice) {
  const fs::path dir(top_home_dir());
  const fs::path path = dir / "ai-model";
  if (!choice) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Err(fmt::format("could not forget the saved model ({}): {}", path.string(), os_error(errno)));
    return {};
  }
  // Only a model name is ever saved: the file is read back as one.
  if (!detail::is_model_name(*choice))
    return Err(fmt::format("`{}` does not look like a model name. Type `model` to see the list.", *choice));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("could not make {}: {}", dir.string(), ec.message()));
  const fs::path tmp = dir / "ai-model.tmp";
  if (auto w = write_synced(tmp, *choice + "\n"); !w)
    return Err(fmt::format("could not save your choice ({}): {}", tmp.string(), w.error()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return Err(fmt::format("could not save your choice ({}): {}", path.string(), os_error(errno)));
  return {};
}

std::optional<std::string> reconcile_saved_model(std::string_view active) {
  if (env_model_choice()) return std::nullopt;
  const auto saved = saved_model();
  if (!saved) return std::nullopt;
  if (detail::ascii_lower(*saved) == detail::ascii_lower(active)) return std::nullopt;
  (void)save_model_choice(std::nullopt);
  return fmt::format(
      "⚠ `{}` did not work on this machine, so vesk-moe went back to {}. Your choice is cleared; type `model` to "
      "pick again.",
      *saved, active);
}

bool enabled_from_setting(const std::optional<std::string>& value) {
  if (!value) return true;
  std::string scratch;
  const std::string_view w = setting_word(value, scratch);
  return !(w == "0" || w == "no" || w == "off" || w == "false");
}

bool autosetup_enabled() { return enabled_from_setting(detail::env_text("ORMEK_AI_AUTOSETUP")); }

bool autosetup_at_boot() {
  const auto v = detail::env_text("ORMEK_AI_AUTOSETUP");
  if (!enabled_from_setting(v)) return false;
  std::string scratch;
  return !(v && setting_word(v, scratch) == "tab");
}

}  // namespace ormek_top::vesk_moe
