// ormek-top-views: the dashboard's views on a real terminal, one view a frame, the App
// ticked as the dashboard ticks it (banner, mining history, refresh intake, then a new
// refresh when due). For trying the views by hand and for the views' devnet test.
//
// Keys: 1-6 choose the view (node, sync log, mining, queues, network cards, map); M
// switches mining; Y starts a light sync session on the idle block store (the sync
// settings come from the environment, for example a devnet's join.env); R resyncs; q,
// Ctrl-C, SIGINT and SIGTERM quit. At exit the console is put back and the background readers are stopped and joined
// within one time-out.
// Usage: ormek-top-views [--api URL] [--feed URL] [--interval SECONDS]
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "ormek_top_views/app.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/disk_sample.hpp"
#include "ormek_top/entry.hpp"
#include "ormek_top_views/feed.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_host/launch_env.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_views/panels.hpp"
#include "ormek_top_views/ledger_verify.hpp"
#include "ormek_top_views/safe_backend.hpp"
#include "ormek_top_views/sync_ui.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/this_node.hpp"
#include "ormek_top_wallet/this_wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/keys.hpp"
#include "ormek_top_term/terminal.hpp"
#include "ormek_top_term/widgets.hpp"
#include "vesk_platform/console.hpp"
#include "vesk_platform/signals.hpp"

namespace {

namespace app = ormek_top::app;
namespace term = ormek_top_term;
namespace console = vesk_platform::console;
using namespace std::chrono_literals;
using ormek_top::console_glyphs::sa;

constexpr auto kFrame = 66ms;
// Every background reader gets this long, all together, to end at exit.
constexpr auto kStopBudget = 5000ms;

std::atomic<bool> g_quit{false};

constexpr term::Color kGreen = term::Color::of(75, 255, 122);
constexpr term::Color kRed = term::Color::of(255, 107, 107);
constexpr term::Color kSand = term::Color::of(245, 200, 90);

void draw_view(term::Frame& f, const app::App& a, term::Rect area) {
  namespace sync_ui = ormek_top::sync_ui;
  namespace mining_ui = ormek_top::mining_ui;
  switch (a.active_tab) {
    case 0: {
      // The node tab: the sync card (11 rows) with the rig summary under it.
      const uint16_t hero = std::min<uint16_t>(11, area.height);
      sync_ui::draw_sync_hero(f.buffer(), a, {area.x, area.y, area.width, hero});
      if (area.height > hero)
        mining_ui::draw_mining_hero(f, a, {area.x, uint16_t(area.y + hero), area.width, uint16_t(area.height - hero)});
      break;
    }
    case 1: f.render_widget(sync_ui::render_sync_log(a), area); break;
    case 2: mining_ui::draw_mining_tab(f, a, area); break;
    case 4: {
      // The network cards: integrity over the gauge, half the area each.
      const uint16_t top = area.height / 2;
      f.render_widget(ormek_top::integrity_ui::render_card(a), {area.x, area.y, area.width, top});
      f.render_widget(ormek_top::kgauge_ui::render_kgauge_card(a),
                      {area.x, uint16_t(area.y + top), area.width, uint16_t(area.height - top)});
      break;
    }
    case 5: ormek_top::netmap_ui::draw_map_tab(f, a, area); break;
    default: sync_ui::draw_queues_tab(f.buffer(), a, area); break;
  }
}

// Two rows under the view: the status source (online with the tip and its producer, or
// offline with the next try and the feed's last error), then the notice and the keys.
void draw_footer(term::Frame& f, const app::App& a, term::Rect area) {
  using ormek_top::tabs_ui::dim;
  using ormek_top::tabs_ui::group;
  using ormek_top::tabs_ui::trunc;
  using ormek_top::tabs_ui::val;
  std::vector<term::Span> status;
  if (a.online) {
    status.emplace_back(sa("\u25cf online"), term::Style{}.with_fg(kGreen).bold());
    status.push_back(dim("   tip "));
    status.push_back(val(group(a.tip_height)));
    status.push_back(dim("   producer "));
    // The feed's newest producer, else the node's newest proposer.
    const std::string& producer =
        a.node_status.producer.empty() && !a.feed_blocks.empty() ? a.feed_blocks.front().producer : a.node_status.producer;
    status.push_back(val(trunc(producer, 24)));
  } else {
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(a.refresh_delay()).count();
    status.emplace_back(sa("\u25cb offline"), term::Style{}.with_fg(kRed).bold());
    status.push_back(dim("   failures "));
    status.push_back(val(std::to_string(a.fail_count)));
    status.push_back(dim("   next try in "));
    status.push_back(val(std::to_string(wait) + "s"));
  }
  // The light ledger's walk: its break, or how far the headers link.
  status.push_back(dim("   ledger "));
  if (const auto ledger = ormek_top::ledger_verify::latest(); !ledger) {
    status.push_back(dim(sa("\u2026")));
  } else if (ledger->error) {
    status.emplace_back(sa("\u2717 ") + *ledger->error, term::Style{}.with_fg(kRed).bold());
  } else {
    status.emplace_back(sa("\u2713 headers link ") + group(ledger->linked_from) + ".." + group(ledger->header_tip),
                        term::Style{}.with_fg(kGreen));
  }
  // Offline: the feed's last error, last on the row.
  if (const std::string err = a.online ? std::string() : ormek_top::feed::last_feed_err(); !err.empty()) {
    status.push_back(dim("   feed "));
    status.emplace_back(trunc(err, 120), term::Style{}.with_fg(kSand));
  }
  std::vector<term::Span> keys = {dim(sa("[1-6] view  [M] mining  [Y] sync  [R] resync  [q] quit"))};
  if (!a.status_msg.empty()) {
    keys.insert(keys.begin(), val(a.status_msg));
    keys.insert(keys.begin() + 1, dim("   "));
  }
  term::Paragraph p;
  p.text = term::Text(std::vector<term::Line>{term::Line(std::move(status)), term::Line(std::move(keys))});
  f.render_widget(p, area);
}

// Y: a light session on the idle store, told the tip the status knows.
void start_light_session(app::App& a) {
  if (a.sync) {
    a.status_msg = sa("\u25c8 sync session already running");
    a.msg_pinned = true;
    return;
  }
  auto store = a.take_idle_store();
  if (!store) return;  // take_idle_store said why
  a.sync.emplace(a.hooks().launch_light_sync(std::move(*store)));
  a.sync->set_known_tip(std::max(a.node_status.height, a.tip_height));
  a.status_msg = sa("\u25c8 light sync session started");
  a.msg_pinned = true;
}

void on_key(app::App& a, const term::KeyEvent& k) {
  if (k.code != term::KeyCode::Char) return;
  if ((k.mods & term::MOD_CTRL) != 0) {
    if (k.ch == U'c') g_quit = true;
    return;
  }
  switch (k.ch) {
    case U'1': case U'2': case U'3': case U'4': case U'5': case U'6': a.active_tab = static_cast<uint8_t>(k.ch - U'1'); break;
    case U'm': case U'M': a.toggle_engine_mining(); break;
    case U'y': case U'Y': start_light_session(a); break;
    case U'r': case U'R': a.resync(); break;
    case U'q': case U'Q': g_quit = true; break;
    default: break;
  }
}

// The dashboard's frame tick: banner, mining history, refresh intake, a new refresh when
// due; the sync state copied once (the views never lock it).
void tick(app::App& a) {
  if (a.sync) {
    if (auto s = a.sync->poll_state()) a.sync_state = std::move(*s);
    ormek_top::sync_ui::record_spine_sample(a.spine_samples, a.hooks().now(), a.sync_state.verified_to);
  }
  a.tick_rune();
  a.tick_mining_history();
  a.poll_refresh();
  if (!a.refresh_in_flight && a.hooks().now() - a.last_refresh >= a.refresh_delay()) a.request_refresh();
}

// Raw mode and the alternate screen for the object's life; the console is put back by
// `restore` or the destructor, whichever comes first.
class Screen {
 public:
  static vesk_core::Result<Screen, std::string> enter() {
    auto raw = console::RawMode::enter(STDIN_FILENO);
    if (!raw.ok()) return vesk_core::Err(raw.error());
    if (auto alt = console::enter_alternate_screen(STDOUT_FILENO); !alt.ok()) return vesk_core::Err(alt.error());
    return Screen(std::move(raw.value()));
  }
  Screen(Screen&& o) noexcept : raw_(std::move(o.raw_)), active_(o.active_) { o.active_ = false; }
  Screen& operator=(Screen&&) = delete;
  ~Screen() { restore(); }
  void restore() {
    if (!active_) return;
    active_ = false;
    (void)console::leave_alternate_screen(STDOUT_FILENO);
    raw_.restore();
  }

 private:
  explicit Screen(console::RawMode raw) : raw_(std::move(raw)) {}
  console::RawMode raw_;
  bool active_ = true;
};

int run(const ormek_top::Config& config) {
  auto screen = Screen::enter();
  if (!screen.ok()) {
    std::fprintf(stderr, "ormek-top-views: %s\n", screen.error().c_str());
    return 1;
  }
  // Stray library output must not paint over the screen: standard error goes to the log,
  // and so does the libraries' default logger, which would write to standard output.
  const auto saved_stderr = console::redirect_stderr_to(ormek_top_base::log_path());
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  ormek_top_base::IN_TUI = true;
  console::watch_resize();
  const auto stop_id = vesk_platform::signals::add_handler([](int) {
    g_quit = true;
    return true;
  });

  int rc = 0;
  std::thread store_open;
  {
    // The release channel is the real dashboard's business: no release check here.
    auto hooks = app::Hooks::production();
    hooks.spawn_release_check = [] { return ormek_top::lines::Receiver(); };
    app::App a(config, std::move(hooks));
    std::promise<ormek_top_sync::block_sync::OpenedStore> opened;
    a.store_open_rx = opened.get_future();
    store_open = ormek_top::sync_ui::spawn_store_open(std::move(opened), ormek_top_sync::store_lifecycle::ormek_top_db_path(),
                                                      true, a.store_open_progress, a.store_db);
    a.request_refresh();

    term::AnsiBackend ansi(STDOUT_FILENO);
    ormek_top::safe_backend::SafeSizeBackend backend(ansi);
    term::Terminal terminal(backend);
    term::KeyDecoder keys;
    std::vector<term::InputEvent> events;
    uint64_t resizes = console::resize_count();
    auto next_frame = std::chrono::steady_clock::now();
    while (!g_quit) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_frame || console::resize_count() != resizes) {
        resizes = console::resize_count();
        tick(a);
        terminal.draw([&](term::Frame& f) {
          const term::Rect all = f.area();
          const uint16_t foot = std::min<uint16_t>(2, all.height);
          draw_view(f, a, {all.x, all.y, all.width, uint16_t(all.height - foot)});
          draw_footer(f, a, {all.x, uint16_t(all.y + all.height - foot), all.width, foot});
        });
        next_frame = std::chrono::steady_clock::now() + kFrame;
        continue;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_frame - now).count();
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(wait, 1)));
      if (n < 0 && errno != EINTR) {
        rc = 1;
        break;
      }
      events.clear();
      if (n > 0) {
        char buf[4096];
        const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;  // the terminal went away
        if (got > 0) keys.feed(std::string_view(buf, static_cast<size_t>(got)), events);
      } else if (n == 0 && keys.holding()) {
        keys.idle(events);
      }
      for (const auto& e : events)
        if (e.kind == term::InputEvent::Key) on_key(a, e.key);
    }
    // Put the console back first: whatever follows may take a moment.
    screen.value().restore();
    if (a.mining_stop) a.mining_stop->store(true);
    const auto deadline = std::chrono::steady_clock::now() + kStopBudget;
    auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    ormek_top::ledger_verify::shutdown(left());
    ormek_top::sync_ui::stop_sampler(left());
    ormek_top::mining_ui::hub_power::stop();
    // The first refresh starts the panels' readers too.
    ormek_top::panels::stop_panels();
    // The engine's threads see the stop flag at their next check.
    while (vesk_miner::engine::running_engine_threads() != 0 && left() > 0ms) std::this_thread::sleep_for(20ms);
  }
  // The opener makes one attempt and ends; the App (and with it any sync session) is gone,
  // and the session's threads end at their next check of its stop flag.
  if (store_open.joinable()) store_open.join();
  (void)ormek_top_sync::block_sync::wait_for_session_threads(kStopBudget);
  vesk_platform::signals::remove_handler(stop_id);
  ormek_top_base::IN_TUI = false;
  if (saved_stderr) console::restore_stderr(*saved_stderr);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  ormek_top::interfaces::install_wallet(ormek_top::interfaces::this_wallet());  // as the dashboard does
  ormek_top::interfaces::install_node(ormek_top::interfaces::this_node());
  ormek_top::launch_env::capture();
  vesk_platform::signals::block_stop_signals();
  vesk_platform::signals::start_signal_thread();
  std::vector<std::string> args(argv + 1, argv + argc);
  const ormek_top::Config config = ormek_top::top_core::parse_args(args);
  ormek_top::console_glyphs::init_ui_ascii();
  return run(config);
}
