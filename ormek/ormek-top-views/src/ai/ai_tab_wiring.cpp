// The assistant given the host's and the wallet's services and joined at the dashboard's
// start, the web chats' frame hand-over, the AI tab's real workers and view seams, and the
// wake-up descriptor the frame loop's input wait watches.
#include "ormek_top_views/ai_tab_wiring.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/json/array.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_assistant/assistant.hpp"
#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/models.hpp"
#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/tools.hpp"
#include "ormek_top_assistant/veil.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::tui_loop {

namespace {

// Runs body on a thread that is not joined, so body must own what it uses; the callers below move
// their arguments into the lambda for that reason.
template <typename F>
void ai_detach(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread: the body and its sender are dropped, which closes the channel, and the
    // tab's intake ends the answer or the setup.
  }
}

// Translates the assistant's ability record into the view's own type. ai_model_caps_of goes the
// other way when the view asks for the abilities line.
tabs_ui::AiCaps ai_view_caps(const vesk_moe::Caps& c) {
  tabs_ui::AiCaps out;
  switch (c.kind) {
    case vesk_moe::Caps::Kind::Checking: out.state = tabs_ui::AiCaps::State::Checking; break;
    case vesk_moe::Caps::Kind::Unknown: out.state = tabs_ui::AiCaps::State::Unknown; break;
    case vesk_moe::Caps::Kind::Known: out.state = tabs_ui::AiCaps::State::Known; break;
  }
  out.names = c.names;
  return out;
}

// Names are carried over for Known alone. There is no default case, so the compiler can warn when
// a state is added.
vesk_moe::Caps ai_model_caps_of(const tabs_ui::AiCaps& c) {
  switch (c.state) {
    case tabs_ui::AiCaps::State::Checking: return vesk_moe::Caps::checking();
    case tabs_ui::AiCaps::State::Unknown: return vesk_moe::Caps::unknown();
    case tabs_ui::AiCaps::State::Known: break;
  }
  return vesk_moe::Caps::known(c.names);
}

}  // namespace

// Hands the assistant its table of callbacks, once per process however often this is called. The
// node and wallet callbacks look up their interface when they run, not when they are installed,
// which matters because the first call comes during static initialisation, before main.
void install_assistant_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    ormek_top_assistant::Dashboard d;
    d.version = [] { return build_info::version(); };
    d.community_upload_ref = [] { return build_info::community_upload_ref(); };
    d.community_upload_sha256 = [] { return build_info::community_upload_sha256(); };
    d.community_repaired_sha256 = [] { return build_info::community_repaired_sha256(); };
    d.fetch_signed_text = [](std::string_view base, std::string_view name) {
      return interfaces::node().fetch_signed_text(base, name);
    };
    d.release_ca_file = [] { return interfaces::node().release_ca_file(); };
    d.measured_free = [](const std::filesystem::path& path) { return interfaces::node().measured_free(path); };
    d.public_node = [] { return std::string(top_core::kPublicNodeBase); };
    d.wallet_node = [] { return interfaces::node().wallet_read_url(top_core::kPublicNodeBase); };
    d.wallet_seed = [] { return interfaces::node().miner_seed(); };
    d.wallet_public_key = [] { return interfaces::node().miner_public_key(); };
    d.mining_address = [] { return interfaces::wallet().own_address(); };
    ormek_top_assistant::install_dashboard(std::move(d));
  });
}

// The assistant's services are in place before main: the App's balance threads and the
// verbs read them without waiting for the AI tab.
[[maybe_unused]] static const bool g_assistant_services = (install_assistant_services(), true);

// Repeated calls do nothing. The services go in before the modules are joined, and the inner call
// uses a once flag of its own, so the nesting cannot deadlock. ai_wake is handed over last so that
// mirrored chat lines can wake the frame loop.
void install_ai_seams() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_assistant_services();
    ormek_top_assistant::join_modules();
    ai_bridge::install_mirror_wake(ai_wake);
  });
}

// Created on first use and kept open for the life of the process. Non-blocking mode lets
// ai_wake_drain return at once when no wake is pending. A failed creation leaves -1, which ai_wake
// and ai_wake_drain test, and wake-ups are then dropped.
int ai_wake_fd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Adds 1 to the eventfd counter, which makes the descriptor readable. Worker threads call it too,
// as the one in load_skills does.
void ai_wake() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can go wrong that matters here.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read takes the whole count and resets it to 0, so three wakes need a single drain. Results
// have to be looked for after draining, not before, or a wake arriving in between is lost.
void ai_wake_drain() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void run_turn(const AiTurn& turn, const vesk_moe::StreamSender& events) {
  ormek_top_assistant::run_turn(turn.model, turn.history, turn.question, turn.extra_system, events);
}

AiWorkers AiWorkers::production() {
  AiWorkers w;
  w.now = [] { return std::chrono::steady_clock::now(); };
  w.start_setup = [](std::string base, ai_setup::SetupSender events) {
    // mutable lets the thread move its captured values on into setup_thread_main. run_turn takes
    // references instead, and the lambda in start_turn keeps the turn and the sender alive until
    // it returns.
    ai_detach([base = std::move(base), events = std::move(events)]() mutable {
      ai_setup::setup_thread_main(std::move(base), std::move(events));
    });
  };
  w.start_turn = [](AiTurn turn, vesk_moe::StreamSender events) {
    ai_detach([turn = std::move(turn), events = std::move(events)] { run_turn(turn, events); });
  };
  w.list_models = [] { return vesk_moe::list_models(); };
  w.download_base = [] { return interfaces::node().release_base(); };
  w.load_skills = [](std::string base, std::function<void(vesk_core::Result<skills::SkillLoad, std::string>)> done) {
    std::thread([base = std::move(base), done = std::move(done)] {
      // done runs on the worker thread, so it must do its own locking. It comes before ai_wake so
      // that the woken frame finds the result already stored.
      done(skills::load(base));
      ai_wake();
    }).detach();
  };
  w.model_list_text = [](const std::vector<std::string>& installed, const std::optional<std::string>& current) {
    return vesk_moe::model_list_text(installed, current, vesk_moe::detect_hardware(), vesk_moe::free_ram_bytes());
  };
  w.wake = ai_wake;
  return w;
}

tabs_ui::AiTabSeams ai_view_seams() {
  tabs_ui::AiTabSeams s;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
  s.model_caps = [](const std::string& model) { return ai_view_caps(vesk_moe::model_caps(model)); };
  s.abilities_line = [](const tabs_ui::AiCaps& caps, const std::vector<uint8_t>& scopes) {
    return vesk_moe::abilities_line(ai_model_caps_of(caps), scopes);
  };
  s.tool_names_text = [](const std::vector<uint8_t>& scopes) { return vesk_moe::tool_names_text(scopes); };
  s.granted_scopes = [](bool off_device, const std::optional<std::string>& remote) {
    // The string view points into remote, so it is good for the length of this call and must not
    // be kept.
    return ai_tools::granted_scopes(off_device, remote ? std::optional<std::string_view>(*remote) : std::nullopt);
  };
  s.tool_def_count = [](const std::vector<uint8_t>& scopes) { return ai_tools::tool_defs_for(scopes).size(); };
  return s;
}

}  // namespace ormek_top::tui_loop

namespace ormek_top::ai_bridge {

// Exchanges state between the tab and the web chats: the current model and API base go out first,
// then a finished key check and the mirrored lines come in. Without an AI tab it returns before
// taking anything.
void tick(app::App& app) {
  if (!app.ai) return;
  tui_loop::AiTab& tab = *app.ai;
  publish(tab.view.model, kgauge_ui::api_base_of(app.config.api));
  // Filed under "assistant", so ai_messages shows it as moe speaking. It follows up the line
  // on_key returned when the key was saved.
  if (auto note = take_key_check()) tab.view.lines.emplace_back("assistant", std::move(*note));
  apply_mirrored(tab.view.lines, tab.web_reply, take_mirrored());
}

}  // namespace ormek_top::ai_bridge
