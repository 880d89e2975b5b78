// The interactive dashboard's run: start-up (side services, the App, the block store's
// opener, the sync decision), the console in the dashboard's mode, the frame loop, and the
// exit that puts the console back and stops the background readers.
#include "ormek_top/tui_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/ai_tab_wiring.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_views/disk_sample.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_views/ledger_verify.hpp"
#include "ormek_top_host/mining_relay.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_views/panels.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_threads.hpp"
#include "ormek_top_views/safe_backend.hpp"
#include "ormek_top_serve/serve.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_host/startup_util.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_serve/wallet_ui.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_base/log.hpp"
#include "serve_verb.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_views/tui_loop_detail.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_miner/engine.hpp"
#include "vesk_platform/console.hpp"
#include "vesk_platform/signals.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::tui_loop {

namespace {

namespace console = vesk_platform::console;
namespace term = ormek_top_term;
using namespace std::chrono_literals;

// Every background reader gets this long, all together, to end at exit.
constexpr auto kStopBudget = 5000ms;

// A stop asked by a signal (SIGINT, SIGTERM, SIGHUP) or by the terminal going away.
std::atomic<bool> g_stop{false};

// The shielded-registration keeper starts at most once per process.
std::once_flag g_boot_reg;

// Standard error as it was before the redirect to the log (-1: not redirected).
std::mutex g_stderr_mu;
int g_saved_stderr = -1;

// The console in the dashboard's mode; `restore` tries every step and returns the first
// error. Also reached from the terminate handler, so the state is process-wide.
struct ConsoleMode {
  std::mutex mu;
  std::optional<console::RawMode> raw;
  bool alternate = false;
};
ConsoleMode& console_mode() {
  static ConsoleMode m;
  return m;
}

vesk_core::Result<void, std::string> restore_console_mode() {
  auto& m = console_mode();
  std::lock_guard lk(m.mu);
  std::optional<std::string> first;
  if (m.raw) {
    m.raw->restore();
    m.raw.reset();
  }
  if (m.alternate) {
    m.alternate = false;
    if (auto r = console::leave_alternate_screen(STDOUT_FILENO); !r.ok() && !first) first = r.error();
  }
  static constexpr char kShow[] = "\x1b[?25h";
  if (::write(STDOUT_FILENO, kShow, sizeof kShow - 1) < 0 && !first) first = std::string("show cursor: ") + std::strerror(errno);
  if (first) return vesk_core::Err(*first);
  return {};
}

// Raw mode, then the alternate screen; a failure of either is traced and the dashboard
// goes on (stray output may then show).
void enter_console_mode() {
  {
    auto raw = console::RawMode::enter(STDIN_FILENO);
    std::lock_guard lk(console_mode().mu);
    if (raw.ok()) console_mode().raw.emplace(std::move(raw.value()));
    else ormek_top_base::boot_trace("enable_raw_mode failed (continuing): " + raw.error());
  }
  ormek_top_base::IN_TUI = true;
  auto alt = console::enter_alternate_screen(STDOUT_FILENO);
  std::lock_guard lk(console_mode().mu);
  if (alt.ok()) console_mode().alternate = true;
  else ormek_top_base::boot_trace("EnterAlternateScreen failed (continuing): " + alt.error());
}

bool env_set(const char* name) { return vesk_core::env_get(name).has_value(); }

// Input from standard input: bytes through the key decoder, one event handed out a call.
class ConsoleInput {
 public:
  vesk_core::Result<std::optional<term::InputEvent>, std::string> next(std::chrono::milliseconds limit) {
    if (queue_.empty()) fill(limit);
    if (!error_.empty()) return vesk_core::Err(error_);
    if (queue_.empty()) return std::optional<term::InputEvent>();
    auto ev = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<term::InputEvent>(std::move(ev));
  }
  void drop_queued() { queue_.clear(); }

 private:
  void fill(std::chrono::milliseconds limit) {
    // The AI tab's workers signal the wake-up descriptor, so an answer's text or a setup
    // line is drawn as it arrives rather than at the next key or time-out.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ai_wake_fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    int n = ::poll(fds, count, static_cast<int>(limit.count()));
    std::vector<term::InputEvent> out;
    if (n < 0) {
      if (errno != EINTR) error_ = std::string("input poll: ") + std::strerror(errno);
      return;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0) {
      ai_wake_drain();
      if ((fds[0].revents & POLLIN) == 0) return;  // no key: the frame goes on at once
    }
    if (n == 0) {
      if (decoder_.holding()) decoder_.idle(out);
    } else {
      char buf[4096];
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got == 0) {
        // Standard input is no console that can be read (a file at its end, a closed pty).
        error_ = "input: end of file";
        return;
      }
      if (got < 0) {
        if (errno != EINTR && errno != EAGAIN) error_ = std::string("input read: ") + std::strerror(errno);
        return;
      }
      decoder_.feed(std::string_view(buf, static_cast<size_t>(got)), out);
    }
    for (auto& e : out) queue_.push_back(std::move(e));
  }

  term::KeyDecoder decoder_;
  std::deque<term::InputEvent> queue_;
  std::string error_;
};

// The dashboard's local web server on 9800: the running server's stop flag and the one
// local JSON API of the process, which every restart passes on (a restarted server keeps
// answering the local paths itself instead of sending them to a node).
struct ServeSlot {
  std::mutex mu;
  serve::StopFlag stop;                              // guarded by mu
  std::shared_ptr<const local_api::LocalApi> api;  // guarded by mu; made once
};
ServeSlot& serve_slot() {
  static ServeSlot slot;
  return slot;
}

// Stops the running server (if any) and starts it again with the same local API.
vesk_core::Result<void, std::string> restart_serve() {
  auto& slot = serve_slot();
  std::shared_ptr<const local_api::LocalApi> api;
  bool had_server = false;
  {
    std::lock_guard lk(slot.mu);
    had_server = slot.stop != nullptr;
    if (slot.stop) slot.stop->raise();
    if (!slot.api) slot.api = local_api::make_local_api(nullptr);
    api = slot.api;
  }
  // The old accept loop closes its listener as soon as it sees the stop: a few tries.
  auto started = serve::start_with_api(serve_verb::ui_dir(), 9800, api);
  for (int i = 0; had_server && i < 20 && !started.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    started = serve::start_with_api(serve_verb::ui_dir(), 9800, api);
  }
  if (!started.ok()) return vesk_core::Err(started.error());
  std::lock_guard lk(slot.mu);
  slot.stop = started->stop;
  return {};
}

void stop_serve_slot() {
  auto& slot = serve_slot();
  std::lock_guard lk(slot.mu);
  if (slot.stop) slot.stop->raise();
  slot.stop.reset();
}

// Starts `body` on a detached thread; the reason when the system refuses one.
template <class F>
std::optional<std::string> start_detached(F body) {
  try {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

vesk_core::Result<lines::Receiver, std::string> line_job(void (*body)(release_threads::LineSink)) {
  auto [tx, rx] = lines::channel();
  if (auto err = start_detached([tx = std::move(tx), body] { body([&](std::string l) { tx.send(std::move(l)); }); }))
    return vesk_core::Err(*err);
  return std::move(rx);
}

void write_original_stderr(std::string_view text) {
  std::lock_guard lk(g_stderr_mu);
  const int fd = g_saved_stderr >= 0 ? g_saved_stderr : STDERR_FILENO;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Drawing faults reach the draw callback as exceptions; anything that escapes elsewhere
// ends here: remembered, logged, the console put back, then the process ends.
[[noreturn]] void on_terminate() {
  const std::string what = ormek_top_base::current_exception_text("<non-string panic>", "<non-string panic>");
  const std::string line = "[PANIC] " + what + " @ terminate:0";
  top_core::remember_panic(line);
  ormek_top_base::log_line(line);
  (void)restore_console_mode();
  std::abort();
}

// Stops what the dashboard started in the background, all within one budget.
void stop_background(app::App& a) {
  if (a.mining_stop) a.mining_stop->store(true);
  const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
  auto left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  ledger_verify::shutdown(left());
  sync_ui::stop_sampler(left());
  mining_ui::hub_power::stop();
  panels::stop_panels();
  while (vesk_miner::engine::running_engine_threads() != 0 && left() > 0ms) std::this_thread::sleep_for(20ms);
}

// Start-up steps that decide how the dashboard's own block sync starts.
void start_sync(app::App& a, std::future<ormek_top_sync::block_sync::OpenedStore> opened, const std::string& db_path,
                const std::vector<std::string>& args) {
  const bool own = own_node::enabled();
  detail::SyncInputs in;
  const auto saved = startup_util::read_sync_mode();
  in.saved_full = saved && *saved == "full";
  in.auto_full = env_set("ORMEK_AUTOFULLSYNC");
  in.own_node = own;
  if (auto v = vesk_core::env_get("ORMEK_SPINE_SYNC")) in.spine_env = detail::truthy(*v);
  in.no_sync = env_set("ORMEK_TOP_NO_SYNC") || std::find(args.begin(), args.end(), "--no-sync") != args.end();
  in.disk = disk_guard::watch_store(db_path);
  if (auto v = vesk_core::env_get("ORMEK_FULLSYNC")) in.full_env = detail::truthy(*v);
  const detail::SyncPlan plan = detail::decide_sync(in);
  if (plan.disk_message) {
    a.status_msg = disk_guard::store_message(plan.disk_stopped);
    ormek_top_base::boot_trace("disk guard (light store): " + a.status_msg);
    a.msg_pinned = true;
  }
  if (plan.launch) {
    a.sync.reset();
    a.sync.emplace(ormek_top_sync::block_sync::P2PBlockSync::launch_deferred(std::move(opened), plan.light));
    if (!plan.light) a.full_sync = true;
    if (a.status_msg.empty()) a.status_msg = "\u26a1 P2P mesh connecting \u2192 Vizaraz\u2026";
  } else {
    a.store_open_rx = std::move(opened);
    if (a.status_msg.empty()) a.status_msg = "\u25c6 light monitor \u2014 press F to start live sync";
  }
}

// Start-up before the console changes mode: mining, early full sync, the assistant's setup,
// webhook, keeper, tray.
void start_services(app::App& a, detail::LoopState& st, const std::string& db_path) {
  if (env_set("ORMEK_AUTOMINE")) {
    if (!env_set("ORMEK_MINE_CPU")) {
      st.gpu_confirmed = true;
      a.gpu_wanted->store(true);
    }
    a.toggle_engine_mining();
    ormek_top_base::boot_trace("AUTOMINE: engine started via ORMEK_AUTOMINE");
  }
  if (env_set("ORMEK_AUTOFULLSYNC") && !a.sync && !own_node::enabled()) {
    if (auto refused = disk_guard::full_sync_blocked(db_path)) {
      ormek_top_base::boot_trace("AUTOFULLSYNC refused: " + *refused);
      a.status_msg = *refused;
      a.msg_pinned = true;
    } else if (auto store = a.take_idle_store()) {
      a.sync.emplace(ormek_top_sync::block_sync::P2PBlockSync::launch(std::move(*store), false));
      a.full_sync = true;
      startup_util::persist_sync_mode("full");
      ormek_top_base::boot_trace("AUTOFULLSYNC: full archive started");
    }
  }
  tui_loop::ai_boot(*a.ai, [](const std::string& line) { ormek_top_base::boot_trace(line); });
  release::vesk_webhook("boot", "ormek-top v" + std::string(build_info::version()) + " starting");
  if (auto seed = top_core::miner_seed()) {
    std::string hex = vesk_core::hex_encode(*seed);
    vesk_core::secure_wipe(*seed);
    std::call_once(g_boot_reg, [&] {
      ormek_top_base::boot_trace("shield-register: publishing this wallet's receiving key (boot keeper)");
      if (auto t = shield_setup::spawn_registration_keeper(
              top_core::money_node_url(), hex,
              [](const std::string& m) { ormek_top_base::log_line("shield-register: " + m); }))
        t->detach();
    });
    vesk_core::secure_wipe(hex.data(), hex.size());
  }
  if (env_set("ORMEK_TOP_TRAY")) wallet_ui::spawn_system_tray();
  ormek_top_base::boot_trace("tray gated (off unless ORMEK_TOP_TRAY)");
}

}  // namespace

namespace detail {

LoopHooks LoopHooks::production() {
  LoopHooks h;
  auto input = std::make_shared<ConsoleInput>();
  h.console_size = []() -> vesk_core::Result<term::Size, std::string> {
    if (auto s = console::window_size(STDOUT_FILENO)) return term::Size{s->cols, s->rows};
    return vesk_core::Err(std::string("no window size (TIOCGWINSZ)"));
  };
  h.next_event = [input](std::chrono::milliseconds limit) { return input->next(limit); };
  h.drop_queued_input = [input] { input->drop_queued(); };
  h.stop_requested = [] { return g_stop.load() || vesk_platform::signals::close_requested(); };
  h.restore_console = [] { (void)restore_console_mode(); };
  h.write_stderr = write_original_stderr;
  h.trace = [](std::string_view t) { ormek_top_base::boot_trace(t); };
  h.log = [](std::string l) { ormek_top_base::log_line(std::move(l)); };
  h.spawn_dns_anchor = [] { return line_job(release_threads::dns_anchor_lookup); };
  h.spawn_update_check = [] { return line_job(release_threads::update_check); };
  h.spawn_fleet_check = [](std::vector<top_core::FleetNode> fleet)
      -> vesk_core::Result<std::future<std::vector<top_core::FleetNode>>, std::string> {
    auto promise = std::make_shared<std::promise<std::vector<top_core::FleetNode>>>();
    auto fut = promise->get_future();
    if (auto err = start_detached([promise, fleet = std::move(fleet)]() mutable {
          top_core::check_fleet_health(fleet);
          promise->set_value(std::move(fleet));
        }))
      return vesk_core::Err(*err);
    return fut;
  };
  h.serve_alive = [] { return wallet_ui::server_alive_at(9800, 200); };
  h.serve_start = [] { return restart_serve(); };
  h.spawn_serve_restart = []() -> vesk_core::Result<std::future<std::string>, std::string> {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto fut = promise->get_future();
    if (auto err = start_detached([promise] {
          if (wallet_ui::server_alive_at(9800, 200)) return promise->set_value("serve :9800 \u2713 embedded");
          auto restarted = restart_serve();
          promise->set_value(restarted.ok() ? std::string("serve :9800 \u2713 restarted") : "serve: " + restarted.error());
        }))
      return vesk_core::Err(*err);
    return fut;
  };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.open_browser = [](const std::string& url) { return wallet_ui::open_browser(url); };
  h.open_browser_private = [](const std::string& url) { return wallet_ui::open_browser_private(url); };
  h.local_wallet_url = [] { return wallet_ui::local_wallet_url(); };
  h.official_wallet_url = [] { return wallet_ui::official_wallet_url(); };
  h.shown_wallet_link = [](const std::string& url) { return wallet_ui::shown_wallet_link(url); };
  h.headless_wallet_view_url = [] { return wallet_ui::headless_wallet_view_url(); };
  h.ssh_tunnel_hint = [](const std::string& url) { return wallet_ui::ssh_tunnel_hint(url); };
  h.node_phase = [] { return interfaces::node().snapshot().phase; };
  h.request_node_resync = [] { interfaces::node().request_resync(); };
  h.toggle_light_mode = [] { return own_node::toggle_light_mode(); };
  h.light_mode_stops_node = [] { return own_node::light_mode_stops_node(); };
  h.store_state = [] { return disk_guard::STORE_STATE.load(std::memory_order_relaxed); };
  h.store_message = [](bool stopped) { return disk_guard::store_message(stopped); };
  h.publish_node = [](uint64_t height, bool verified) { mining_relay::set_node_verified(verified, height); };
  h.write_stdout = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  h.stop_node_for_update = [] { own_node::stop_before_update(); };
  // As main ends the process: the threads left running (the relay, the keepers, the web
  // surface's workers, a node still stopping) may be using process-wide objects, so the
  // output is flushed and no static destructor runs under them.
  h.exit_process = [](int code) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
  };
  h.relaunch = [](const std::string& version) { return self_update::relaunch_new_binary(version); };
  h.restart_node = [] { own_node::screen_start(); };
  h.reenter_console = [] { enter_console_mode(); };
  return h;
}

}  // namespace detail

vesk_core::Result<void, std::string> run_tui(Config config) {
  g_stop = false;
  install_ai_seams();  // before the first thread that may talk to a model
  mining_relay::start(kgauge_ui::api_base_of(config.api));
  const std::string db_path = ormek_top_sync::store_lifecycle::ormek_top_db_path();
  const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      std::string cur;
      for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == 0) out.push_back(std::exchange(cur, {}));
        else cur += static_cast<char>(c);
      }
      std::fclose(f);
    }
    return out;
  }();

  auto a = std::make_unique<app::App>(config);
  detail::LoopHooks hooks = detail::LoopHooks::production();
  detail::LoopState early;
  start_services(*a, early, db_path);
  a->request_refresh();
  const bool want_sync = env_set("ORMEK_TOP_SYNC") || std::find(args.begin(), args.end(), "--sync") != args.end();

  const std::string notice = "\n  \u25c7 ORMEK v" + std::string(build_info::version()) +
                             " \u2014 starting\u2026 (block store opens in the background; the mesh dials immediately)\n\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);

  std::promise<ormek_top_sync::block_sync::OpenedStore> opened;
  auto opened_rx = opened.get_future();
  // The opener makes one attempt and ends; the exit waits for it within the stop budget,
  // so that a finished opener is joined rather than left running into the process's end.
  auto opener_done = std::make_shared<std::atomic<bool>>(false);
  std::thread opener;
  try {
    opener = std::thread([job = sync_ui::spawn_store_open(std::move(opened), db_path, want_sync, a->store_open_progress,
                                                           a->store_db),
                          opener_done]() mutable {
      job.join();
      opener_done->store(true);
    });
  } catch (const std::system_error&) {
    // No opener thread: the dashboard runs without a store (the receiver waits for ever).
  }
  // Ctrl-C, a service stop or a closed terminal end the loop like [Q]: the console and
  // standard error are put back and the caller stops the hosted node in order.
  const auto stop_id = vesk_platform::signals::add_handler([](int) {
    g_stop = true;
    return true;
  });
  start_sync(*a, std::move(opened_rx), db_path, args);

  enter_console_mode();
  // The storage engine's log (set by the entry) also takes standard error, so stray
  // library output never paints over the screen; so does the libraries' default logger,
  // which would write to standard output.
  const std::string log_file = vesk_core::env_get("VESK_DB_LOG").value_or(ormek_top_base::log_path());
  if (auto saved = console::redirect_stderr_to(log_file)) {
    std::lock_guard lk(g_stderr_mu);
    g_saved_stderr = *saved;
  } else {
    ormek_top_base::boot_trace("stderr \u2192 logfile redirect failed (continuing; stray stderr may paint over the TUI)");
  }
  auto previous_logger = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  const auto previous_terminate = std::set_terminate(on_terminate);

  vesk_core::Result<void, std::string> result;
  {
    term::AnsiBackend ansi(STDOUT_FILENO);
    safe_backend::SafeSizeBackend backend(ansi);
    term::Terminal terminal(backend);
    {
      // The one local API of this run: the dashboard's block store and its sync's state.
      auto& slot = serve_slot();
      std::lock_guard lk(slot.mu);
      if (!slot.api) slot.api = local_api::make_local_api(a->store_db, a->served_sync);
    }
    auto served = restart_serve();
    a->serve_status = served.ok() ? std::string("serve :9800 \u2713 embedded") : "serve: " + served.error();
    detail::FrameLoop loop(*a, terminal, std::move(hooks));
    loop.state().gpu_confirmed = early.gpu_confirmed;
    result = loop.run();
  }

  // Exit: the web server's stop flag, the console (every step tried, the first error
  // kept), standard error, then the background readers and the App.
  if (a->serve_stop) a->serve_stop->store(true);
  a->serve_stop.reset();
  stop_serve_slot();
  auto restored = restore_console_mode();
  ormek_top_base::IN_TUI = false;
  std::set_terminate(previous_terminate);
  spdlog::set_default_logger(previous_logger);
  {
    std::lock_guard lk(g_stderr_mu);
    if (g_saved_stderr >= 0) console::restore_stderr(std::exchange(g_saved_stderr, -1));
  }
  vesk_platform::signals::remove_handler(stop_id);
  stop_background(*a);
  a.reset();
  // The block sync's threads see the stop flag at their next check; none may still be
  // running once main returns and the process's static objects go.
  (void)ormek_top_sync::block_sync::wait_for_session_threads(kStopBudget);
  for (int i = 0; i < 100 && opener.joinable() && !opener_done->load(); ++i) std::this_thread::sleep_for(20ms);
  if (opener.joinable()) {
    if (opener_done->load()) opener.join();
    else opener.detach();
  }
  if (!restored.ok()) return vesk_core::Err("console restore: " + restored.error());
  return result;
}

bool ensure_serve_up(app::App& a) {
  auto hooks = detail::LoopHooks::production();
  return detail::ensure_serve_up(a, hooks);
}

bool node_resync_key(app::App& a) {
  auto hooks = detail::LoopHooks::production();
  return detail::node_resync_key(a, hooks, detail::armed_cell());
}

}  // namespace ormek_top::tui_loop
