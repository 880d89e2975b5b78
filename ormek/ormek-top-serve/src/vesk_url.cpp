// Reading a vesk:// URL and the handler's debounce file: both are outside input (any web page can
// send a link; the file lives in a directory others may reach), read here without any I/O beyond
// that one file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "ormek_top_serve/wallet_ui.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::wallet_ui {

namespace {

// The verbs that run `veskc {verb} [argument]`.
constexpr std::array<std::string_view, 11> kVeskcVerbs = {"build", "dev", "test",  "serve", "stats", "watch",
                                                          "plan",  "mcp", "quick", "self",  "run"};
constexpr std::string_view kB3Prefix = "vesk://b3/";
constexpr uint64_t kDebounceMs = 1199;

bool is_kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/';
}

bool is_veskc_verb(std::string_view v) {
  for (auto k : kVeskcVerbs)
    if (v == k) return true;
  return false;
}

bool is_clean(std::string_view s) {
  for (char c : s)
    if (!is_kept(c)) return false;
  return true;
}

std::string_view cut_at_query(std::string_view s) { return s.substr(0, s.find_first_of("?#")); }

// Reads a small regular file without following a link or blocking on a FIFO.
std::optional<std::string> read_small(const std::filesystem::path& file, size_t cap) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= cap) {
    std::string buf(cap + 1, '\0');
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0 && static_cast<size_t>(n) <= cap) out = buf.substr(0, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string sanitize_vesk_text(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_kept(c)) out += c;
  return out;
}

VeskAction parse_vesk_url(std::string_view url) {
  std::string_view rest = text::trim(url);
  while (rest.starts_with("vesk://")) rest.remove_prefix(7);
  while (rest.starts_with("vesk:")) rest.remove_prefix(5);
  while (rest.starts_with("/")) rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  const std::string_view head = rest.substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::string verb = text::ascii_lower(std::string(cut_at_query(head)));
  const std::string arg = sanitize_vesk_text(cut_at_query(tail));

  VeskAction a;
  auto page = [&a](std::string p) {
    a.kind = VeskAction::Kind::LocalPage;
    a.page = std::move(p);
    return a;
  };
  if (verb.empty() || verb == "w" || verb == "wallet" || verb == "dude") return page("/");
  if (verb == "new" || verb == "enter" || verb == "login" || verb == "onboard" || verb == "enter-ormek")
    return page("/enter-ormek.html");
  if (verb == "kelvo" || verb == "engine" || verb == "kelvo-engine") return page("/kelvo-engine.html");
  if (verb == "b3") {
    a.kind = VeskAction::Kind::Command;
    a.argv = {"vesk-fleet", "get", std::string(kB3Prefix) + arg};
    return a;
  }
  if (is_veskc_verb(verb)) {
    // Only the verb of the table and one plain argument ever reach veskc.
    if (arg.starts_with("-")) {
      a.reason = "the argument \"" + arg + "\" would read as an option";
      return a;
    }
    a.kind = VeskAction::Kind::Command;
    a.argv = {"veskc", verb};
    if (!arg.empty()) a.argv.push_back(arg);
    return a;
  }
  return page("/" + sanitize_vesk_text(verb) + ".html");
}

bool is_vesk_command(const std::vector<std::string>& argv) {
  if (argv.size() == 3 && argv[0] == "vesk-fleet" && argv[1] == "get" && argv[2].starts_with(kB3Prefix))
    return is_clean(std::string_view(argv[2]).substr(kB3Prefix.size()));
  if (argv.size() < 2 || argv.size() > 3 || argv[0] != "veskc" || !is_veskc_verb(argv[1])) return false;
  return argv.size() == 2 || (!argv[2].empty() && !argv[2].starts_with("-") && is_clean(argv[2]));
}

bool debounce_pass(const std::filesystem::path& file, uint64_t now_ms) {
  if (auto text = read_small(file, 64)) {
    if (auto last = vesk_core::parse_unsigned(text::trim(*text))) {
      const uint64_t since = now_ms > *last ? now_ms - *last : 0;
      if (since <= kDebounceMs) return false;
    }
  }
  (void)vesk_core::create_private_dir(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0) {
      const std::string t = std::to_string(now_ms);
      (void)!::write(fd, t.data(), t.size());
    }
    ::close(fd);
  }
  return true;
}

}  // namespace ormek_top::wallet_ui
