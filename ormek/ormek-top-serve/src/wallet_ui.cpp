// Browsers (ordinary and private windows), the tray notice and the wallet links. The vesk://
// scheme, its handler and launch at login are in wallet_ui_scheme.cpp.
#include "ormek_top_serve/wallet_ui.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ormek_top_host/node.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"
#include "vesk_platform/process.hpp"
#include "vesk_platform/spawn.hpp"


namespace ormek_top::wallet_ui {

namespace {

// A setting: unset, empty or not valid UTF-8 count as not set.
std::optional<std::string> setting(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || v->empty() || !valid_utf8(*v)) return std::nullopt;
  return v;
}

// One row of the browser table: the words that name it as the default browser, its programs in
// order of preference, its private-window flag.
struct BrowserRow {
  std::array<std::string_view, 2> default_words;
  std::array<std::string_view, 2> programs;
  std::string_view flag;
};
constexpr std::array<BrowserRow, 4> kBrowsers = {{
    {{"chrome", "chromium"}, {"google-chrome", "chromium"}, "--incognito"},
    {{"edge", ""}, {"microsoft-edge", ""}, "--inprivate"},
    {{"brave", ""}, {"brave-browser", ""}, "--incognito"},
    {{"firefox", ""}, {"firefox", ""}, "-private-window"},
}};

// The row the default browser's name falls in, if any; the first row that matches wins.
std::optional<size_t> default_row() {
  vesk_platform::ProcessOptions opt;
  opt.timeout = std::chrono::milliseconds(5000);
  opt.max_output = 4096;
  opt.environment = desktop_environment();
  auto r = vesk_platform::run_process({"xdg-settings", "get", "default-web-browser"}, opt);
  if (!r) return std::nullopt;
  const std::string name = text::ascii_lower(r->out);
  for (size_t i = 0; i < kBrowsers.size(); ++i)
    for (std::string_view w : kBrowsers[i].default_words)
      if (!w.empty() && name.find(w) != std::string::npos) return i;
  return std::nullopt;
}

// The absolute directories of PATH, in order (relative and empty entries are never searched).
std::vector<std::string> path_dirs() {
  std::vector<std::string> out;
  const char* p = std::getenv("PATH");
  std::string_view rest = p ? p : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    const std::filesystem::path p = std::filesystem::path(d) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool start(const std::vector<std::string>& argv) {
  vesk_platform::SpawnOptions opt;
  // A browser's chatter must never land on the dashboard's screen.
  opt.null_stdio = true;
  opt.environment = desktop_environment();
  return vesk_platform::spawn_detached(argv, opt).ok();
}

// Launches handed to a thread that have not run yet (see wait_for_launches_for_tests).
std::atomic<uint64_t> g_launches_out{0};

template <class F>
bool on_thread(F body) {
  g_launches_out.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([body = std::move(body)] {
      body();
      g_launches_out.fetch_sub(1, std::memory_order_release);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    g_launches_out.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
}

bool is_desktop_name(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH",
                                                "HOME",
                                                "LANG",
                                                "LANGUAGE",
                                                "TERM",
                                                "USER",
                                                "LOGNAME",
                                                "SHELL",
                                                "TMPDIR",
                                                "DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "XAUTHORITY",
                                                "DBUS_SESSION_BUS_ADDRESS"};
  for (auto n : kNames)
    if (name == n) return true;
  return name.starts_with("XDG_") || name.starts_with("LC_");
}

// Connects to 127.0.0.1:`port` within `timeout_ms`; the socket, or -1.
int connect_loopback(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    rc = (::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0
                                                                                                                 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::vector<std::string> desktop_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos && is_desktop_name(kv.substr(0, eq))) out.emplace_back(kv);
  }
  return out;
}

std::vector<InstalledBrowser> windows_installed_browsers() {
  std::array<size_t, kBrowsers.size()> order = {0, 1, 2, 3};
  if (auto d = default_row()) {
    // The default moves to the front; the others keep their order.
    for (size_t i = *d; i > 0; --i) order[i] = order[i - 1];
    order[0] = *d;
  }
  const auto dirs = path_dirs();
  std::vector<InstalledBrowser> out;
  for (size_t row : order) {
    for (std::string_view prog : kBrowsers[row].programs) {
      if (prog.empty()) continue;
      if (auto path = find_program(prog, dirs)) {
        out.push_back({std::move(*path), kBrowsers[row].flag});
        break;
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> launch_ordinary(const std::string& url) {
  if (url.starts_with("-")) return std::nullopt;
  std::vector<std::string> argv = {"xdg-open", url};
  if (!start(argv)) return std::nullopt;
  return argv;
}

std::optional<std::vector<std::string>> launch_private(const std::string& url) {
  if (url.starts_with("-")) return std::nullopt;
  if (auto prog = setting("ORMEK_BROWSER")) {
    const std::string program(text::trim(*prog));
    if (!program.empty()) {
      std::vector<std::string> argv = {program};
      std::string flag = "--private-window";
      // Set but empty (or all white space) means no flag at all.
      if (auto f = vesk_core::env_get("ORMEK_BROWSER_PRIVATE_FLAG"); f && valid_utf8(*f))
        flag = std::string(text::trim(*f));
      if (!flag.empty()) argv.push_back(flag);
      argv.push_back(url);
      if (start(argv)) return argv;
    }
  }
  for (const auto& b : windows_installed_browsers()) {
    std::vector<std::string> argv = {b.path, std::string(b.flag), url};
    if (start(argv)) return argv;
  }
  return launch_ordinary(url);
}

bool open_browser(const std::string& url) {
  return on_thread([u = url] { (void)launch_ordinary(u); });
}

bool open_browser_private(const std::string& url) {
  if (vesk_core::env_get("ORMEK_BROWSER_PRIVATE") == std::optional<std::string>("0")) return open_browser(url);
  return on_thread([u = url] { (void)launch_private(u); });
}

void wait_for_launches_for_tests() {
  while (g_launches_out.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

vesk_platform::tray::TrayOptions tray_options(pid_t node_pid) {
  using vesk_platform::tray::After;
  using vesk_platform::tray::MenuEntry;
  static constexpr const char* kWallet = "http://localhost:9800/";
  static constexpr const char* kExplorer = "http://localhost:9800/ormek-explorer.html";
  vesk_platform::tray::TrayOptions o;
  o.id = "ormek-top";
  o.tooltip = "ORMEK node \u2014 ormek-top";
  o.icon_name = "dialog-information";
  o.watched_pid = node_pid;
  o.check_every = std::chrono::milliseconds(2000);
  o.notice = vesk_platform::tray::Notice{"ORMEK node running",
                                         "Right-click the tray icon for wallet, explorer, and start-at-login.",
                                         std::chrono::milliseconds(2500)};
  o.on_activate = [] { (void)open_browser(kWallet); };
  const auto open = [](const char* url) {
    return [url](bool) {
      (void)open_browser(url);
      return After::keep;
    };
  };
  o.menu = {
      {MenuEntry::Kind::action, "Open Wallet", false, open(kWallet)},
      {MenuEntry::Kind::action, "Open Block Explorer", false, open(kExplorer)},
      {MenuEntry::Kind::separator, "", false, nullptr},
      // The tick follows the click even when the entry cannot be written (no path of our own).
      {MenuEntry::Kind::check, "Start at login", autostart_enabled(),
       [](bool on) {
         (void)autostart_set(on);
         return After::keep;
       }},
      {MenuEntry::Kind::separator, "", false, nullptr},
      {MenuEntry::Kind::action, "Quit ORMEK node", false,
       [node_pid](bool) {
         if (node_pid > 0) ::kill(node_pid, SIGKILL);
         return After::end;
       }},
  };
  return o;
}

void spawn_system_tray() {
  auto tray = vesk_platform::tray::Tray::start(tray_options(::getpid()));
  if (!tray) {
    ormek_top_base::log_line(
        "tray: ORMEK node running \u2014 no tray icon on this desktop; wallet "
        "http://localhost:9800/, "
        "block explorer http://localhost:9800/ormek-explorer.html");
    return;
  }
  // The icon lives as long as the process: the handles are never destroyed, so exit never
  // waits for a tray's thread.
  static std::mutex mu;
  static auto* const kept = new std::vector<std::unique_ptr<vesk_platform::tray::Tray>>();
  std::lock_guard lk(mu);
  kept->push_back(std::move(*tray));
}

std::string local_wallet_url() { return setting("VESK_WALLET_URL").value_or("http://localhost:9800/"); }

std::string official_wallet_url() {
  return setting("ORMEK_WALLET_URL")
      .value_or(std::string(top_core::kPublicSiteBase) + "/ormek-wallet-dude-embedded.html");
}

std::string headless_wallet_view_url() {
  const std::string base = setting("ORMEK_DUDE_WALLET_URL")
                               .value_or(std::string(top_core::kPublicSiteBase) + "/ormek-wallet-dude-embedded.html");
  return base + "?addr=" + interfaces::wallet().own_address();
}

bool server_alive_at(uint16_t port, int timeout_ms) {
  const int fd = connect_loopback(port, timeout_ms);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool wallet_server_alive() { return server_alive_at(kLocalPort, 300); }

std::string shown_wallet_link_at(uint16_t port, const std::string& url, const std::string& wallet) {
  const int fd = connect_loopback(port, 300);
  if (fd < 0) return url;
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static constexpr std::string_view kAsk = "GET /w HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd, kAsk.data(), kAsk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAsk.size())) {
    ::close(fd);
    return url;
  }
  // The redirect is a few hundred bytes: a server that trickles or floods is cut off by the size
  // cap and an overall deadline, whatever it sends.
  constexpr size_t kCap = 8192;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string got;
  char buf[2048];
  while (got.size() < kCap && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kCap - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::string location = "\r\nLocation: /?addr=" + wallet + "\r\n";
  if (got.starts_with("HTTP/1.1 302") && got.find(location) != std::string::npos) return std::string(kLocalBase) + "/w";
  return url;
}

std::string shown_wallet_link(const std::string& url) {
  return shown_wallet_link_at(kLocalPort, url, interfaces::wallet().own_address());
}

std::optional<std::string> ssh_tunnel_hint(const std::string& url) {
  {
    auto seed = interfaces::node().miner_seed();
    if (!seed) return std::nullopt;
    vesk_core::secure_wipe(*seed);
  }
  auto unicode = [](const char* name) -> std::optional<std::string> {
    auto v = vesk_core::env_get(name);  // taken even when empty
    if (!v || !valid_utf8(*v)) return std::nullopt;
    return v;
  };
  const std::string user = unicode("USER").value_or(unicode("LOGNAME").value_or("<user>"));
  std::string host = "<this-machine>";
  if (auto conn = unicode("SSH_CONNECTION")) {
    std::vector<std::string_view> fields;
    std::string_view rest = *conn;
    while (true) {
      rest = text::trim(rest);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !text::is_space(rest[end])) ++end;
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() >= 3) host = std::string(fields[2]);
  }
  return "zero-prompt signing is running locally \u2014 from your OWN device: "
         "ssh -L 9800:localhost:9800 " +
         user + "@" + host + "  then open " + url;
}

}  // namespace ormek_top::wallet_ui
