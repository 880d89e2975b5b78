// The verb `serve`: the local web surface without the dashboard.
#include "serve_verb.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "ormek_top/ai_tab_wiring.hpp"
#include "ormek_top/local_api.hpp"
#include "ormek_top/serve.hpp"
#include "ormek_top/wallet_ui.hpp"
#include "vesk_core/env.hpp"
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

int run() {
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
