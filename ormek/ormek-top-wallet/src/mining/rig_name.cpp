#include "ormek_top_wallet/rig_name.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_top::rig_name {

namespace {

// One short name and a line feed; a larger file is not a name file and is never read whole.
constexpr std::streamsize kMaxFileBytes = 4096;

// ORMEK_RIG_ID when it is set, valid UTF-8 and has usable characters.
bool env_rig_id_applies() {
  const char* v = std::getenv("ORMEK_RIG_ID");
  return v != nullptr && valid_utf8(v) && vesk_miner::client::sanitize_rig_id(v).has_value();
}

bool env_rig_id_set() {
  const char* v = std::getenv("ORMEK_RIG_ID");
  return v != nullptr && valid_utf8(v);
}

std::string errno_text(int e) { return std::strerror(e != 0 ? e : EIO); }

void out(const std::string& s) { std::fputs(s.c_str(), stdout); }
[[noreturn]] void fail(const std::string& s) {
  std::fflush(stdout);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

std::string name_path(std::string_view home) { return std::string(home) + "/.vesk/ormek-mine-rig-name"; }

std::optional<std::string> load_in(std::string_view home) {
  std::ifstream in(name_path(home), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad() || in.gcount() > kMaxFileBytes) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return vesk_miner::client::sanitize_rig_id(content);
}

vesk_core::Result<std::optional<std::string>, std::string> save_in(std::string_view home,
                                                                  std::optional<std::string_view> name) {
  const std::string path = name_path(home);
  const auto clean = name ? vesk_miner::client::sanitize_rig_id(*name) : std::nullopt;
  if (!clean) {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return vesk_core::Err("could not remove " + path + ": " + ec.message());
    return std::optional<std::string>();
  }
  std::error_code ignored;  // a missing directory shows up as the write's own error
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const std::string tmp = path + ".tmp";
  vesk_core::AtomicWrite how;
  how.tmp = tmp;
  how.exclusive = true;
  if (auto w = vesk_core::write_file_atomic(path, *clean + "\n", how); !w.ok()) {
    if (w.error().message.rfind("rename", 0) == 0)
      return vesk_core::Err("could not save " + path + ": " + errno_text(w.error().errno_value));
    return vesk_core::Err("could not write " + tmp + ": " + errno_text(w.error().errno_value));
  }
  return clean;
}

void apply_saved() { (void)vesk_miner::client::set_rig_name(load_in(top_core::vesk_home())); }

std::string current() { return vesk_miner::client::rig_id(); }

std::string source_text() {
  if (env_rig_id_applies()) return "set by ORMEK_RIG_ID in the environment";
  if (load_in(top_core::vesk_home())) return "chosen on this computer";
  return "automatic: computer name + process number";
}

void run_cli(const std::vector<std::string>& args) {
  const std::string home = top_core::vesk_home();
  if (args.empty()) {
    apply_saved();
    out("miner name: " + current() + "  (" + source_text() + ")\n");
    return;
  }
  if (args[0] == "reset" || args[0] == "--reset") {
    if (auto r = save_in(home, std::nullopt); !r.ok()) fail("\u2717 " + r.error() + "\n");
    apply_saved();
    out("\u2713 miner name is automatic again: " + current() + "\n");
    return;
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  const std::string trimmed(text::trim(joined));
  auto saved = save_in(home, joined);
  if (!saved.ok()) fail("\u2717 " + saved.error() + "\n");
  if (!saved.value()) fail("\u2717 \"" + trimmed + "\" has no usable characters (letters, digits, . - +)\n");
  apply_saved();
  const std::string& clean = *saved.value();
  out("\u2713 miner name saved: " + clean + "\n");
  if (clean != trimmed)
    out("  (only letters, digits, . - + are kept, at most 24; you typed \"" + trimmed + "\")\n");
  if (env_rig_id_set())
    out("  note: ORMEK_RIG_ID is set in your environment and still wins: " + current() + "\n");
  out("  a running ormek-top uses it after [E] or its next start; each mining computer needs its own name\n");
}

}  // namespace ormek_top::rig_name
