// The vesk:// scheme (its desktop entry and its handler verb) and launch at login. The URL's
// reading and the debounce file are in vesk_url.cpp.
//
// A vesk:// link can come from any web page: a command it names runs only in a console window
// where the user has read it and typed "yes".
#include <sys/stat.h>
#include <unistd.h>  // environ
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_serve/wallet_ui.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_platform/process.hpp"
#include "vesk_platform/spawn.hpp"


namespace ormek_top::wallet_ui {

namespace {

constexpr std::string_view kSchemeEntryName = "ormek-vesk.desktop";

// The program's own path for an entry or a child.
vesk_core::Result<std::string, std::string> own_exe() {
  if (const auto& p = top_core::INSTALL_EXE()) return p->string();
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return vesk_core::Err("the program's own path is unknown: " + ec.message());
  return p.string();
}

// `exe` as one double-quoted Exec argument of a desktop entry: inside the quotes ", `, $ and \ take
// a backslash, then the file's own escaping doubles every backslash; a "%" is written "%%" so it
// never reads as a field code.
vesk_core::Result<std::string, std::string> exec_quoted(const std::string& exe) {
  if (!valid_utf8(exe)) return vesk_core::Err(std::string("the program's path is not valid UTF-8: ") + exe);
  std::string out = "\"";
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return vesk_core::Err(std::string("the program's path holds a control character"));
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

vesk_core::Result<void, std::string> write_entry(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return vesk_core::Err("creating " + path.parent_path().string() + ": " + ec.message());
  vesk_core::AtomicWrite how;
  how.exclusive = true;
  auto w = vesk_core::write_file_atomic(path, text, how);
  if (!w) return vesk_core::Err(w.error().message);
  return {};
}

std::vector<std::string> whole_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

// ---- The scheme entry --------------------------------------------------------------

std::filesystem::path scheme_entry_path() {
  return std::filesystem::path(top_core::vesk_home()) / ".local/share/applications" / kSchemeEntryName;
}

vesk_core::Result<std::string, std::string> scheme_entry_text(const std::string& exe) {
  auto q = exec_quoted(exe);
  if (!q) return vesk_core::Err(q.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vesk Protocol\n"
         "Comment=Opens vesk:// links with ormek-top\n"
         "Exec=" +
         *q +
         " vesk-open %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/vesk;\n";
}

vesk_core::Result<void, std::string> vesk_register_scheme() {
  auto exe = own_exe();
  if (!exe) return vesk_core::Err(exe.error());
  auto text = scheme_entry_text(*exe);
  if (!text) return vesk_core::Err(text.error());
  if (auto w = write_entry(scheme_entry_path(), *text); !w) return w;
  // Where xdg-mime is installed it makes the entry the scheme's handler; without it the desktop
  // finds the entry by its MimeType line.
  vesk_platform::ProcessOptions opt;
  opt.timeout = std::chrono::milliseconds(10'000);
  opt.environment = desktop_environment();
  auto mime = vesk_platform::run_process(
      {"xdg-mime", "default", std::string(kSchemeEntryName), "x-scheme-handler/vesk"}, opt);
  // Each change to the desktop is named with its undo.
  std::printf("  wrote %s (vesk:// links open ormek-top) \u2014 undo: ormek-top vesk-unregister\n",
              scheme_entry_path().c_str());
  if (mime && mime->exit_code == 0)
    std::printf("  made it the default vesk:// handler in %s (xdg-mime) \u2014 undo: ormek-top vesk-unregister\n",
                mimeapps_path().c_str());
  std::printf("  vesk:// registered. Try: vesk://wallet\n");
  std::fflush(stdout);
  return {};
}

std::filesystem::path mimeapps_path() {
  if (auto c = vesk_core::env_get("XDG_CONFIG_HOME"); c && !c->empty() && c->front() == '/' && valid_utf8(*c))
    return std::filesystem::path(*c) / "mimeapps.list";
  return std::filesystem::path(top_core::vesk_home()) / ".config" / "mimeapps.list";
}

std::optional<std::string> without_vesk_default(std::string_view text) {
  std::string out;
  bool changed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool has_end = end != std::string_view::npos;
    if (!has_end) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = has_end ? end + 1 : end;
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && text::trim(line.substr(0, eq)) == "x-scheme-handler/vesk") {
      // The value is a ";"-separated list of entries: only this program's leaves it.
      std::string kept;
      bool dropped = false;
      std::string_view rest = line.substr(eq + 1);
      while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view item = text::trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.empty()) continue;
        if (item == kSchemeEntryName) {
          dropped = true;
          continue;
        }
        kept += std::string(item) + ";";
      }
      if (dropped) {
        changed = true;
        if (kept.empty()) continue;
        out += std::string(line.substr(0, eq + 1)) + kept + (has_end ? "\n" : "");
        continue;
      }
    }
    out += line;
    if (has_end) out += '\n';
  }
  if (!changed) return std::nullopt;
  return out;
}

vesk_core::Result<void, std::string> vesk_unregister_scheme() {
  std::error_code ec;
  std::filesystem::remove(scheme_entry_path(), ec);
  std::printf("  vesk:// handler removed.\n");
  // The default that xdg-mime recorded goes too; other programs' lines stay as they are. A
  // file that is not a regular one of at most 1 MiB is left alone.
  const auto mimeapps = mimeapps_path();
  struct stat st {};
  if (::lstat(mimeapps.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    if (auto bytes = vesk_core::read_file(mimeapps); bytes.ok()) {
      if (auto text = without_vesk_default(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
        if (vesk_core::write_file_atomic(mimeapps, *text, unsigned(st.st_mode & 07777)).ok())
          std::printf("  removed it as the default vesk:// handler from %s\n", mimeapps.c_str());
      }
    }
  }
  std::fflush(stdout);
  return {};
}

// ---- The handler -------------------------------------------------------------------

std::filesystem::path debounce_path() {
  if (auto rt = vesk_core::env_get("XDG_RUNTIME_DIR"); rt && !rt->empty() && rt->front() == '/' && valid_utf8(*rt))
    return std::filesystem::path(*rt) / "ormek-vesk-open.ts";
  return std::filesystem::path(top_core::vesk_home()) / ".ormek-top" / "ormek-vesk-open.ts";
}

void vesk_open_local_with(const std::string& path, uint16_t port, const std::optional<std::string>& exe) {
  if (!server_alive_at(port, 350) && exe) {
    vesk_platform::SpawnOptions opt;
    opt.null_stdio = true;
    // Our own server: it reads this process's settings (node, feeds, mining seed).
    opt.environment = whole_environment();
    if (vesk_platform::spawn_detached({*exe, "serve"}, opt))
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
  }
  (void)open_browser_private(std::string(kLocalBase) + path);
  // The launch runs on its own thread; this process usually ends right after.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void vesk_open_local(const std::string& path) {
  auto exe = own_exe();
  vesk_open_local_with(path, kLocalPort, exe ? std::optional<std::string>(*exe) : std::nullopt);
}

void vesk_run_terminal_with(const std::vector<std::string>& argv, const std::string& exe) {
  if (!is_vesk_command(argv)) return;
  std::vector<std::string> t = {"x-terminal-emulator", "-e", exe, "vesk-open", "--confirm"};
  t.insert(t.end(), argv.begin(), argv.end());
  vesk_platform::SpawnOptions opt;
  opt.environment = desktop_environment();
  (void)vesk_platform::spawn_detached(t, opt);
}

void vesk_run_terminal(const std::vector<std::string>& argv) {
  if (auto exe = own_exe()) vesk_run_terminal_with(argv, *exe);
}

int run_confirmed(const std::vector<std::string>& argv, std::FILE* in, std::FILE* out) {
  auto read_line = [in] {
    std::string line;
    for (int c; (c = std::fgetc(in)) != EOF && c != '\n';)
      if (line.size() < 256) line += static_cast<char>(c);
    return line;
  };
  int code = 1;
  if (!is_vesk_command(argv)) {
    std::fprintf(out,
                 "  \u2717 not a command a vesk:// link may run \u2014 "
                 "nothing was run\n");
  } else {
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    std::fprintf(out,
                 "  A vesk:// link asks to run this command:\n\n    %s\n\n  "
                 "Type yes to run it: ",
                 shown.c_str());
    std::fflush(out);
    if (text::trim(read_line()) == "yes") {
      vesk_platform::SpawnOptions opt;
      opt.new_session = false;  // it belongs to this console: Ctrl-C reaches it
      opt.environment = desktop_environment();
      auto pid = vesk_platform::spawn_program(argv, opt);
      if (!pid) {
        std::fprintf(out, "  \u2717 %s\n", pid.error().c_str());
        code = 127;
      } else {
        code = vesk_platform::wait_program(*pid);
        std::fprintf(out, "\n  %s finished with exit code %d\n", argv[0].c_str(), code);
      }
    } else {
      std::fprintf(out, "  not run \u2014 nothing changed\n");
    }
  }
  std::fprintf(out, "  Press Enter to close this window.\n");
  std::fflush(out);
  (void)read_line();
  return code;
}

void vesk_open(const std::string& url) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (!debounce_pass(debounce_path(), now > 0 ? static_cast<uint64_t>(now) : 0)) return;
  const VeskAction a = parse_vesk_url(url);
  switch (a.kind) {
    case VeskAction::Kind::LocalPage:
      vesk_open_local(a.page);
      break;
    case VeskAction::Kind::Command:
      vesk_run_terminal(a.argv);
      break;
    case VeskAction::Kind::Refused:
      std::fprintf(stderr, "  vesk-open: refused: %s\n", a.reason.c_str());
      break;
  }
}

// ---- Launch at login ---------------------------------------------------------------

std::filesystem::path autostart_entry_path() {
  return std::filesystem::path(top_core::vesk_home()) / ".config/autostart/ormek-top.desktop";
}

vesk_core::Result<std::string, std::string> autostart_entry_text(const std::string& exe) {
  auto q = exec_quoted(exe);
  if (!q) return vesk_core::Err(q.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=ORMEK node\n"
         "Comment=ormek-top at login\n"
         "Exec=" +
         *q +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

vesk_core::Result<void, std::string> autostart_set(bool on) {
  const auto path = autostart_entry_path();
  if (on) {
    auto exe = own_exe();
    if (!exe) return vesk_core::Err(exe.error());
    auto text = autostart_entry_text(*exe);
    if (!text) return vesk_core::Err(text.error());
    return write_entry(path, *text);
  }
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) return {};
  return vesk_core::Err("remove " + path.string() + ": " + (ec ? ec.message() : std::strerror(ENOENT)));
}

bool autostart_enabled() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace ormek_top::wallet_ui
