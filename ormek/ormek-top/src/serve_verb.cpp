// The verb `serve`: the local web surface without the dashboard.
#include "serve_verb.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ormek_top_views/ai_tab_wiring.hpp"
#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_serve/serve.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "ormek_top_serve/wallet_ui.hpp"
#include "vesk_core/env.hpp"
#include "vesk_platform/console.hpp"
#include "vesk_platform/signals.hpp"

namespace ormek_top::serve_verb {

namespace {
constexpr uint16_t kPort = 9800;
// Where the pages are read from when disk serving is in force or a carried page
// is missing.
constexpr const char *kDefaultUiDir = "/usr/share/ormek-top/web";
}  // namespace

std::string ui_dir() {
  auto dir = vesk_core::env_get("VESK_STATIC_DIR");
  return dir && !dir->empty() ? *dir : kDefaultUiDir;
}

namespace {

void set_up_wallet(bool yes) {
  // A wallet of its own (a seed, or a configured mining address): nothing is made.
  if (top_core::mining_wallet_set_up()) return;
  const bool interactive = vesk_platform::console::is_terminal(STDIN_FILENO) &&
                           vesk_platform::console::is_terminal(STDOUT_FILENO);
  if (!yes && !interactive) {
    // Made later, unasked, the first time a page or the API named the mining wallet.
    top_core::create_no_wallet();
    std::printf("  no wallet on this computer, and none made without a terminal: run `ormek-top serve --yes` "
                "or `ormek-top wallet new` to make one\n");
    return;
  }
  const auto& made = top_core::miner_wallet_created();
  if (!made) {
    std::printf("  no wallet on this computer, and making one failed (see the log): mining has no keyed "
                "address\n");
    return;
  }
  const std::string home = top_core::vesk_home();
  std::printf("  made a wallet %s: its key in %s and its recovery phrase in %s (owner-only) \u2014 undo: delete "
              "both files (any coins it holds are lost without them)\n",
              made->c_str(), wallet_phrase::key_path_in(home).c_str(), wallet_phrase::phrase_path_in(home).c_str());
  std::printf("  made it the mining wallet in %s \u2014 undo: delete that file\n", top_core::mine_wallet_path().c_str());
}

}  // namespace

int run(const std::vector<std::string> &args) {
  const bool yes = std::find(args.begin(), args.end(), "--yes") != args.end();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  auto wait = std::make_shared<Wait>();
  // Before the server starts: it answers while the start still restores the payment journal,
  // and a stop asked then must end it as cleanly as one asked later.
  const auto id = vesk_platform::signals::add_handler([wait](int code) {
    if (code == vesk_platform::signals::kClose) return false;
    {
      std::lock_guard lock(wait->mu);
      wait->stop = true;
    }
    wait->cv.notify_all();
    return true;
  });
  // The web console's chat runs the same turns as the AI tab (cloud, veil, tools).
  tui_loop::install_ai_seams();
  // Before the server: its start reads the seed (the shielded scanner), its pages the wallet.
  set_up_wallet(yes);
  auto started = serve::start_with_api(ui_dir(), kPort, local_api::make_local_api(nullptr));
  if (!started.ok()) {
    vesk_platform::signals::remove_handler(id);
    std::fprintf(stderr, "  serve failed: %s\n", started.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  std::printf("  serving the wallet and the local API on http://127.0.0.1:%u/\n", unsigned(started->port));
  std::fflush(stdout);
  // vesk:// links open this wallet; a desktop without the handler still gets the server.
  (void)wallet_ui::vesk_register_scheme();
  std::fflush(stdout);
  {
    std::unique_lock lock(wait->mu);
    wait->cv.wait(lock, [&] { return wait->stop; });
  }
  vesk_platform::signals::remove_handler(id);
  started->stop->raise();
  return 0;
}

}  // namespace ormek_top::serve_verb
