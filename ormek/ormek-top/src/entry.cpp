// The dashboard's start-up road: child, verb, headless, one-shot print, lite loop or the
// terminal dashboard, each step only when the ones before did not end the process.
#include "ormek_top/entry.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "ormek_top_host/boot_health.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top/cli.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/feed.hpp"
#include "ormek_top_host/launch_env.hpp"
#include "ormek_top_views/ledger_verify.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top/platform.hpp"
#include "ormek_top_views/render.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_views/settings_names.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_host/this_node.hpp"
#include "ormek_top_wallet/this_wallet.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top/tui_loop.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_top {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// The name this process was started under (argv[0]), from /proc/self/cmdline.
std::string program_name() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0') || first.empty()) return "ormek-top";
  return first;
}

void record_install_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  (void)std::filesystem::status(exe, ec);
  if (ec) return;
  auto& cell = top_core::install_exe_cell();
  if (!cell) cell = exe;
}

// The copy a previous self-update left beside the executable: the install path with
// ".old" appended.
void remove_exe_old() {
  std::error_code ec;
  std::filesystem::path exe;
  if (top_core::INSTALL_EXE()) {
    exe = *top_core::INSTALL_EXE();
  } else {
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
  }
  exe += ".old";
  if (std::filesystem::exists(exe, ec)) std::filesystem::remove(exe, ec);
}

int one_shot(const Config& cfg) {
  (void)ledger_verify::latest();
  for (int i = 0; i < 40; ++i) {
    if (ledger_verify::latest()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  auto best = feed::fetch_best(cfg);
  (void)top_core::one_chain_view(best.status, true);
  const std::string text = cfg.lite ? render::render_lite(best.status, best.have_status)
                                    : render::render_full(best.status, best.have_status, cfg.api, best.source);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  ledger_verify::shutdown(std::chrono::seconds(1));
  return 0;
}

[[noreturn]] void lite_loop(const Config& cfg) {
  // Ctrl-C and a service stop end the loop through the signal thread (status 130); a closed
  // terminal ends it the same way at the next check: nobody is left to read the scorecard.
  for (;;) {
    vesk_platform::signals::exit_if_close_requested();
    const auto t0 = std::chrono::steady_clock::now();
    auto best = feed::fetch_best(cfg);
    const std::string text = render::render_lite(best.status, best.have_status);
    std::fputs("\x1b[H\x1b[2J\x1b[3J", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const uint64_t wait = top_core::lite_wait_ms(cfg.interval, static_cast<uint64_t>(std::max<int64_t>(spent.count(), 0)));
    // In slices, so a closed terminal is seen within one however long the interval (the
    // wait may be as long as a milliseconds count holds: no deadline on the clock).
    for (uint64_t left = wait; left > 0;) {
      vesk_platform::signals::exit_if_close_requested();
      const uint64_t slice = std::min<uint64_t>(left, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(slice)));
      left -= slice;
    }
  }
}

// The storage engine reads its log settings on the store opener's thread, so they are
// set here, before the dashboard's first thread: quiet, and its log (where standard
// error also goes while the screen is up) in the home folder unless the user chose one.
void storage_log_settings() {
  ::setenv("VESK_DB_QUIET", "1", 1);
  if (std::getenv("VESK_DB_LOG") != nullptr) return;
  const auto home = vesk_core::env_get("HOME");
  const auto temp = vesk_core::env_get("TEMP");
  const std::string log = home ? *home + "/.ormek-top.log" : temp ? *temp + "/ormek-top.log" : "ormek-top.log";
  ::setenv("VESK_DB_LOG", log.c_str(), 1);
}

int terminal_dashboard(Config cfg, const std::vector<std::string>& args) {
  storage_log_settings();
  // The dashboard's one run of the crash-loop guard, before the start-up update so that a
  // version that keeps dying updates nothing, and before the screen is taken so that its
  // warning is seen.
  (void)boot_health::crashloop_guard();
  cfg.update_note = self_update::maybe_auto_update(args);
  wallet_phrase::first_run_choice();
  wallet_phrase::first_run_choice();
  own_node::screen_start();
  if (auto seed = top_core::miner_seed()) {
    std::string hex = vesk_core::hex_encode(*seed);
    vesk_core::secure_wipe(*seed);
    if (auto t = shield_setup::spawn_shielded_scanner(top_core::money_node_url(), hex)) t->detach();
    vesk_core::secure_wipe(hex.data(), hex.size());
  }
  ormek_top_base::boot_trace("entering run_tui (interactive dashboard)");
  auto result = tui_loop::run_tui(cfg);
  if (!result.ok()) {
    ormek_top_base::boot_trace("run_tui returned Err: " + result.error());
    std::fputs("\x1b[?1049l", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "ormek-top: TUI error: %s\n", result.error().c_str());
  }
  if (auto log = own_node::screen_log()) {
    std::printf("\u23f9 stopping your node \u2014 it writes its state first (log: %s)\n", log->c_str());
    std::fflush(stdout);
    own_node::screen_stop_at_exit();
  }
  return 0;
}

}  // namespace

bool flag_text_true(std::string_view value) {
  if (!valid_utf8(value)) return false;
  std::string v(vesk_core::trim_unicode_whitespace(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool env_flag(const char* name) {
  auto v = vesk_core::env_get(name);
  return v && flag_text_true(*v);
}

namespace top_core {

namespace {

// The flags other parts of the program read from the command line themselves.
constexpr std::string_view kReadElsewhere[] = {"--no-update", "--no-sync", "--sync"};

// The options, or the refusal's line.
std::variant<Config, std::string> parse_or_refuse(std::span<const std::string> args) {
  Config cfg;
  // The sources the settings name (a devnet's join.env does); --api and --feed still win.
  if (auto base = feed::named_feed_base()) cfg.feed = *base + "/ormek-status.json";
  if (auto api = vesk_core::env_get("ORMEK_STATUS_API");
      api && vesk_core::is_valid_utf8(*api) && !vesk_core::trim_unicode_whitespace(*api).empty())
    cfg.api = *api;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-l" || a == "--lite") {
      cfg.lite = true;
    } else if (a == "-1" || a == "--once") {
      cfg.once = true;
    } else if (a == "--tui") {
      cfg.tui = true;
    } else if (a == "-n" || a == "--interval") {
      if (!has_value) return "ormek-top: " + a + " needs a number of seconds";
      auto n = vesk_core::parse_unsigned(args[++i]);
      if (!n) return "ormek-top: " + a + " takes a number of seconds, not `" + args[i] + "`";
      cfg.interval = *n;
    } else if (a == "--api" || a == "--feed") {
      if (!has_value) return "ormek-top: " + a + " needs a URL";
      (a == "--api" ? cfg.api : cfg.feed) = args[++i];
    } else if (a == "-h" || a == "--help") {
      help::print_help(build_info::version());
      std::exit(0);
    } else if (std::find(std::begin(kReadElsewhere), std::end(kReadElsewhere), a) == std::end(kReadElsewhere)) {
      return a.starts_with('-') ? "ormek-top: unknown option `" + a + "`"
                                : "ormek-top: unknown command `" + a + "`";
    }
  }
  return cfg;
}

}  // namespace

uint64_t lite_wait_ms(uint64_t interval_secs, uint64_t spent_ms) {
  constexpr uint64_t kLongest = static_cast<uint64_t>(INT64_MAX);  // what a milliseconds sleep holds
  constexpr uint64_t kShortest = 200;
  const uint64_t whole = interval_secs > kLongest / 1000 ? kLongest : interval_secs * 1000;
  const uint64_t left = whole > spent_ms ? whole - spent_ms : 0;
  return std::max(left, kShortest);
}

std::optional<std::string> refusal_of(std::span<const std::string> args) {
  auto r = parse_or_refuse(args);
  if (auto* line = std::get_if<std::string>(&r)) return *line;
  return std::nullopt;
}

Config parse_args(std::span<const std::string> args) {
  auto r = parse_or_refuse(args);
  if (auto* line = std::get_if<std::string>(&r)) {
    std::fprintf(stderr, "%s\n%s", line->c_str(), help::usage_text().c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  return std::get<Config>(std::move(r));
}

Config parse_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    const size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return parse_args(args);
}

}  // namespace top_core

int main(const std::vector<std::string>& args) {
  // The views, the web surface and the assistant reach the wallet and the host only through
  // their interfaces: this process's wallet and host take those places before anything can ask.
  interfaces::install_wallet(interfaces::this_wallet());
  interfaces::install_node(interfaces::this_node());
  if (own_node::is_child()) return own_node::run_child();
  launch_env::capture();  // before any thread: nothing later touches the environment
  const std::string version(build_info::version());
  ormek_top_base::set_version(version);
  ormek_top_base::boot_trace("main() entry v" + version + " pid " + std::to_string(::getpid()));
  std::set_terminate([] {
    ormek_top_base::boot_trace("PANIC: " + ormek_top_base::current_exception_text("unknown", "unknown"));
    std::abort();
  });
  vesk_miner::client::set_client_version(version);
  record_install_exe();
  settings_names::register_top_settings();
  // Console set-up: a lower priority for the whole dashboard; UTF-8 and escape sequences
  // are this platform's terminal default.
  (void)::nice(1);
  console_glyphs::init_ui_ascii();

  const bool selfcheck = !args.empty() && args[0] == "--selfcheck";
  if (!selfcheck) {
    remove_exe_old();
    wallet_phrase::adopt_windows_home();
  }
  if (const auto code = cli::dispatch(args)) return *code;
  rig_name::apply_saved();
  Config cfg = top_core::parse_args(args);
  cfg.update_note.reset();

  const bool out_tty = platform::stdout_is_tty(), in_tty = platform::stdin_is_tty();
  const bool window = platform::has_console_window();
  bool interactive;
  if (env_flag("ORMEK_HEADLESS") || cfg.once) {
    interactive = false;
  } else if (env_flag("ORMEK_TUI")) {
    interactive = true;
  } else {
    interactive = out_tty || in_tty || window;
  }
  ormek_top_base::boot_trace("interactive=" + std::string(tf(interactive)) + " (stdout_tty=" + tf(out_tty) +
                             " stdin_tty=" + tf(in_tty) + " win_console=" + tf(window) + ") once=" + tf(cfg.once) +
                             " lite=" + tf(cfg.lite));
  if (!cfg.once && !cfg.lite && !interactive && own_node::enabled()) {
    ormek_top_base::boot_trace("headless: running the node in this process (own_node)");
    // Headless starts are counted too; the guard only warns and stops automatic updates.
    (void)boot_health::crashloop_guard();
    // The node host reads the program's own name first (how it was started), then the options.
    std::vector<std::string> with_program{program_name()};
    with_program.insert(with_program.end(), args.begin(), args.end());
    return own_node::run_headless(with_program);
  }
  if (cfg.once || !interactive) return one_shot(cfg);
  if (cfg.lite) lite_loop(cfg);
  return terminal_dashboard(std::move(cfg), args);
}

}  // namespace ormek_top
