// Browsers and the desktop: opening pages (ordinary or private windows), the vesk:// URL scheme and
// its handler, launch at login, the tray notice and the wallet links.
//
// On this desktop: browsers are the programs google-chrome, chromium, microsoft-edge, brave-browser
// and firefox found on PATH, the default one named by `xdg-settings`; the scheme is a desktop entry
// under ~/.local/share/applications; launch at login is one under ~/.config/autostart; a console is
// `x-terminal-emulator -e`. Every program is started with an argument vector (posix_spawn), never
// through a shell; third-party programs get only the desktop's own environment names, never this
// process's settings or secrets.
//
// Unless a function says otherwise it runs on the caller's thread and may be called from any
// thread; the functions share no state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_platform/tray.hpp"

namespace ormek_top::wallet_ui {

inline constexpr uint16_t kLocalPort = 9800;
// How pages name the local web server.
inline constexpr std::string_view kLocalBase = "http://localhost:9800";

// ---- Browsers ----------------------------------------------------------------------

// One installed browser: the full path of its program and its private-window flag.
struct InstalledBrowser {
  std::string path;
  std::string_view flag;
  bool operator==(const InstalledBrowser&) const = default;
};

// Opens `url` in the default browser (`xdg-open`) on a detached thread of its own; true once handed
// off. Whether a window opened is never known.
bool open_browser(const std::string& url);
// Opens `url` in a private window (see launch_private) on a detached thread; with
// ORMEK_BROWSER_PRIVATE exactly "0" it is open_browser(url). True once handed off.
bool open_browser_private(const std::string& url);
// Tests: returns once every launch handed to a thread so far has run. Those threads read the
// process environment, which a test changes next.
void wait_for_launches_for_tests();

// The installed browsers that can open a private window, at most one per kind (Chrome or Chromium,
// Edge, Brave, Firefox), the default browser (`xdg-settings get default-web-browser`) first, the
// others in that order. Programs are looked for in the absolute directories of PATH, the first
// directory holding one winning. (The name is the one callers know from the desktop this was
// first written for, where the roots are the installation folders.)
std::vector<InstalledBrowser> windows_installed_browsers();

// The launches themselves, run on the caller's thread: the argument vector of the program that
// started, or nothing when none did. A URL that begins with "-" is never passed to a program (it
// would read as an option). Ordinary: `xdg-open <url>`.
std::optional<std::vector<std::string>> launch_ordinary(const std::string& url);
// Private: ORMEK_BROWSER (trimmed) with ORMEK_BROWSER_PRIVATE_FLAG (trimmed; unset
// "--private-window"; empty none) and the URL; else each installed browser with its flag and the
// URL until one starts; else the ordinary launch.
std::optional<std::vector<std::string>> launch_private(const std::string& url);

// The environment a desktop program gets: PATH, HOME, the locale, the display and session names
// (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_*), TERM, USER, LOGNAME,
// SHELL, TMPDIR, as set in this process.
std::vector<std::string> desktop_environment();

// ---- The vesk:// scheme --------------------------------------------------------------

// Writes the scheme's desktop entry (scheme_entry_path) for this program and, when `xdg-mime` runs,
// makes it the handler (xdg-mime records that in mimeapps_path()). Prints a line for each of the
// two it did, each naming its undo (`ormek-top vesk-unregister`), then "  vesk:// registered.
// Try: vesk://wallet". Errors: the program's own path unknown or not writable into an entry, the
// entry not written.
vesk_core::Result<void, std::string> vesk_register_scheme();
// Removes the entry and prints "  vesk:// handler removed."; then takes this program's entry out
// of the "x-scheme-handler/vesk" lines of mimeapps_path() (without_vesk_default), saying so when
// it was there. Always ok.
vesk_core::Result<void, std::string> vesk_unregister_scheme();

// "{home}/.local/share/applications/ormek-vesk.desktop".
std::filesystem::path scheme_entry_path();
// The user's default-application list: "{XDG_CONFIG_HOME}/mimeapps.list" for an absolute
// XDG_CONFIG_HOME, else "{home}/.config/mimeapps.list".
std::filesystem::path mimeapps_path();
// A mimeapps.list text without this program's entry in its "x-scheme-handler/vesk" lines (a line
// left empty goes; every other line is kept byte for byte), or none when no line named it.
std::optional<std::string> without_vesk_default(std::string_view text);
// The scheme's desktop entry for the program at `exe`; an error for a path holding a control
// character (it cannot be written into an entry).
vesk_core::Result<std::string, std::string> scheme_entry_text(const std::string& exe);

// What a vesk:// URL asks for.
struct VeskAction {
  enum class Kind { LocalPage, Command, Refused };
  Kind kind = Kind::Refused;
  std::string page;               // LocalPage: a path beginning with "/"
  std::vector<std::string> argv;  // Command: "veskc" or "vesk-fleet" and its arguments
  std::string reason;             // Refused: why
  bool operator==(const VeskAction&) const = default;
};

// Keeps the ASCII letters and digits and ".", "_", "-", "/"; drops every other byte.
std::string sanitize_vesk_text(std::string_view text);
// The URL's verb and argument looked up: a local page, a command of `veskc` or `vesk-fleet`, or a
// refusal (an argument that would read as an option). Never fails.
VeskAction parse_vesk_url(std::string_view url);
// True when `argv` is a command parse_vesk_url can give (the check the console repeats before it
// runs one).
bool is_vesk_command(const std::vector<std::string>& argv);

// The handler verb: debounce, then the action. Reports nothing (a refusal is one line on standard
// error).
void vesk_open(const std::string& url);
// Makes sure the local server answers (else starts this program's `serve` verb and waits 900 ms),
// opens kLocalBase + `path` privately and waits 500 ms.
void vesk_open_local(const std::string& path);
// The same with the probed port and the program started for `serve` given (tests).
void vesk_open_local_with(const std::string& path, uint16_t port, const std::optional<std::string>& exe);
// Opens a console window (`x-terminal-emulator -e`) in which this program shows the command and
// runs it only after "yes" (run_confirmed). Not waited for; failures silent.
void vesk_run_terminal(const std::vector<std::string>& argv);
// The same with the program the console runs given (tests).
void vesk_run_terminal_with(const std::vector<std::string>& argv, const std::string& exe);
// Inside that console: shows `argv`, reads one line from `in`; only "yes" (surrounding white space
// ignored) runs it, by name, with the console's streams, and waits for it. Returns the command's
// exit code, 1 when it was refused or not run, 127 when it could not start; then waits for Enter so
// the window stays open.
int run_confirmed(const std::vector<std::string>& argv, std::FILE* in, std::FILE* out);

// "$XDG_RUNTIME_DIR/ormek-vesk-open.ts" when that is an absolute path, else
// "{home}/.ormek-top/ormek-vesk-open.ts".
std::filesystem::path debounce_path();
// True when a request at `now_ms` may act: the file (never followed when a link; over 64 bytes it
// holds nothing) holds no time at most 1,199 ms before `now_ms` (a later time counts as 0 ms); then
// `now_ms` is written to it (a failure ignored).
bool debounce_pass(const std::filesystem::path& file, uint64_t now_ms);

// ---- Launch at login ---------------------------------------------------------------

// "{home}/.config/autostart/ormek-top.desktop".
std::filesystem::path autostart_entry_path();
// The autostart entry for the program at `exe` (same rule as scheme_entry_text).
vesk_core::Result<std::string, std::string> autostart_entry_text(const std::string& exe);
// On: writes the entry for this program. Off: removes it; an entry that is not there is the error
// "remove <path>: No such file or directory".
vesk_core::Result<void, std::string> autostart_set(bool on);
// True when the entry exists.
bool autostart_enabled();

// The tray icon of the process `node_pid`: tooltip "ORMEK node — ormek-top", the menu "Open
// Wallet", "Open Block Explorer", "Start at login" (ticked when the autostart entry exists; a
// click writes or removes it), "Quit ORMEK node" (SIGKILL to `node_pid`, then the icon goes),
// a double click opening the wallet, the start notice, and the end of the icon once `node_pid`
// is gone. The pages are the fixed http://localhost:9800/ ones, whatever VESK_WALLET_URL says.
vesk_platform::tray::TrayOptions tray_options(pid_t node_pid);
// The tray icon for this process on the session bus, kept until the process ends (it runs on a
// thread of its own). Without a session bus, one log line naming the wallet and explorer pages.
void spawn_system_tray();

// ---- Wallet links ------------------------------------------------------------------

// VESK_WALLET_URL, else "http://localhost:9800/".
std::string local_wallet_url();
// ORMEK_WALLET_URL, else "{site}/ormek-wallet-dude-embedded.html".
std::string official_wallet_url();
// (ORMEK_DUDE_WALLET_URL, else "{site}/ormek-wallet-dude-embedded.html") + "?addr=" + the mining
// wallet.
std::string headless_wallet_view_url();
// "http://localhost:9800/w" when the local server redirects /w to this mining wallet, else `url`.
// Waits at most 300 ms to connect and 500 ms per read.
std::string shown_wallet_link(const std::string& url);
std::string shown_wallet_link_at(uint16_t port, const std::string& url, const std::string& wallet);
// True when 127.0.0.1:9800 accepts a connection within 300 ms.
bool wallet_server_alive();
bool server_alive_at(uint16_t port, int timeout_ms);
// The port-forwarding hint for a dashboard used over SSH, when a mining seed is present.
std::optional<std::string> ssh_tunnel_hint(const std::string& url);

}  // namespace ormek_top::wallet_ui
