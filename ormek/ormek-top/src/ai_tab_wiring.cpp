// The assistant's modules joined at the dashboard's start, the AI tab's real workers, the
// view's real seams, and the wake-up descriptor the frame loop's input wait watches.
#include "ormek_top/ai_tab_wiring.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "ormek_top/ai_setup.hpp"
#include "ormek_top/ai_tab.hpp"
#include "ormek_top/ai_tools.hpp"
#include "ormek_top/claude_ai.hpp"
#include "ormek_top/release.hpp"
#include "ormek_top/top_core.hpp"
#include "ormek_top/vesk_moe_models.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::tui_loop {

namespace {

constexpr std::string_view kAiCloudAbsent = "⚠ the cloud assistant is not in this build";

template <typename F>
void ai_detach(F body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread: the body and its sender are dropped, which closes the channel, and the
    // tab's intake ends the answer or the setup.
  }
}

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

vesk_moe::Caps ai_model_caps_of(const tabs_ui::AiCaps& c) {
  switch (c.state) {
    case tabs_ui::AiCaps::State::Checking: return vesk_moe::Caps::checking();
    case tabs_ui::AiCaps::State::Unknown: return vesk_moe::Caps::unknown();
    case tabs_ui::AiCaps::State::Known: break;
  }
  return vesk_moe::Caps::known(c.names);
}

}  // namespace

void install_ai_seams() {
  static std::once_flag once;
  std::call_once(once, [] {
    vesk_moe::ChatSeams chat;
    chat.ensure_running = [] { return ai_setup::ensure_running(); };
    chat.pull_model = [](const std::string& model) {
      // Nobody reads this pull's progress: its receiver is dropped at once.
      auto [tx, rx] = ai_setup::setup_channel();
      { auto dropped = std::move(rx); }
      return ai_setup::pull_model(model, tx);
    };
    chat.mythos_alias = [](std::string_view t) { return vesk_moe::mythos_alias(t); };
    vesk_moe::install_seams(std::move(chat));

    // The route client stays the default one: a loopback-only client, so nothing about the
    // models is asked of a server off this machine.
    vesk_moe::detail::ModelSeams models = vesk_moe::detail::default_model_seams();
    models.explicit_model_choice = [] { return vesk_moe::explicit_model_choice(); };
    models.ollama_base = [] { return vesk_moe::ollama_base(); };
    models.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
    models.have_model = [](const std::vector<std::string>& installed, std::string_view name) {
      return ai_setup::have_model(installed, name);
    };
    models.is_claude_model = [](std::string_view name) { return claude_ai::is_claude_model(name); };
    vesk_moe::detail::set_model_seams(std::move(models));

    ai_setup::Seams setup = ai_setup::seams();  // the community build and the bootstrap as they are
    setup.ollama_base = [] { return vesk_moe::ollama_base(); };
    setup.ollama_is_local = [] { return vesk_moe::ollama_is_local(); };
    setup.ollama_reachable = [] { return vesk_moe::ollama_reachable(); };
    setup.list_models = [] { return vesk_moe::list_models(); };
    setup.chat = [](const std::string& model, const ai_setup::Seams::History& history, const std::string& question,
                    const std::string& extra) { return vesk_moe::chat(model, history, question, extra); };
    setup.approx_model_bytes = [](std::string_view name) { return vesk_moe::approx_model_bytes(name); };
    ai_setup::set_seams(std::move(setup));
  });
}

int ai_wake_fd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void ai_wake() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can go wrong that matters here.
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void ai_wake_drain() {
  const int fd = ai_wake_fd();
  if (fd < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void run_turn(const AiTurn& turn, const vesk_moe::StreamSender& events) {
  if (claude_ai::is_claude_model(turn.model)) {
    events.send(vesk_moe::EvError{std::string(kAiCloudAbsent)});
    return;
  }
  std::string node = top_core::wallet_read_url(top_core::kPublicNodeBase);
  while (!node.empty() && node.back() == '/') node.pop_back();
  ai_tools::chat_agent(turn.model, turn.history, turn.question, turn.extra_system, node, events);
}

AiWorkers AiWorkers::production() {
  AiWorkers w;
  w.now = [] { return std::chrono::steady_clock::now(); };
  w.start_setup = [](std::string base, ai_setup::SetupSender events) {
    ai_detach([base = std::move(base), events = std::move(events)]() mutable {
      ai_setup::setup_thread_main(std::move(base), std::move(events));
    });
  };
  w.start_turn = [](AiTurn turn, vesk_moe::StreamSender events) {
    ai_detach([turn = std::move(turn), events = std::move(events)] { run_turn(turn, events); });
  };
  w.list_models = [] { return vesk_moe::list_models(); };
  w.download_base = [] { return release::active_base(); };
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
  // This build offers the model no tools.
  s.granted_scopes = [](bool, const std::optional<std::string>&) { return std::vector<uint8_t>(); };
  s.tool_def_count = [](const std::vector<uint8_t>&) { return std::size_t{0}; };
  return s;
}

}  // namespace ormek_top::tui_loop
