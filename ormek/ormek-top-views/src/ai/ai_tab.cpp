// The AI tab's command loop and the intake of its workers' events.
#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_assistant/tools.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "ormek_top_assistant/commands.hpp"
#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "ormek_top_assistant/models.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::tui_loop {

namespace {

constexpr std::string_view kAiStoppedText = "⚠ the answer stopped: its worker ended without a result.";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", stored as C3 A9,
// counts 1. Nothing is validated, and an empty text gives 0.
uint64_t ai_code_points(std::string_view s) {
  uint64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool ai_blank(std::string_view s) { return vesk_core::trim_unicode_whitespace(s).empty(); }

// Byte by byte, so texts of different length never match. The cast to unsigned char is needed
// because std::tolower is undefined for a negative char, which a UTF-8 byte can be.
bool ai_same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Worded as setup already under way, because ai_submit_line posts it and starts setup right after.
std::string ai_setup_explanation() {
  return "No local model yet — vesk-moe is setting itself up now (progress appears above):\n"
         "1. installs ollama from the vesk-SIGNED manifest (SHA-256 + size verified before anything runs; on a phone "
         "under Termux: `pkg install ollama`)\n"
         "2. pulls the model that fits THIS machine (GPU → qwen3:8b · CPU box → qwen3:4b · phone or < 6 GB RAM → "
         "qwen3:1.7b)\n"
         "3. you chat here.\n"
         "To run it again: type `setup` and press Enter (F5 does the same on a keyboard that has it).\n"
         "By hand instead: install ollama (https://ollama.com/download), `ollama serve`, `ollama pull qwen3:4b`, "
         "reopen this tab.\n"
         "Overrides: type `model` to choose one · ORMEK_AI_MODEL=<tag> forces a model · ORMEK_OLLAMA=<url> points at "
         "another host · ORMEK_AI_AUTOSETUP=0 never installs without being asked.";
}

// The list and the count the view shows are set together here; callers that decide by what is
// installed refresh first.
void ai_refresh_installed(AiTab& tab) {
  tab.installed = tab.workers.list_models();
  tab.view.installed_models = tab.installed.size();
}

// The checks run from cheap to binding: a list is answered even during setup, while a choice has
// to pass the setup and environment guards before anything is saved.
void ai_model_command_run(AiTab& tab, const vesk_moe::ModelCommand& cmd) {
  ai_refresh_installed(tab);
  if (cmd.kind == vesk_moe::ModelCommand::Kind::List) {
    ai_post(tab, tab.workers.model_list_text(tab.installed, tab.view.model));
    return;
  }
  // ai_setup_start returns silently while a run is active, so a choice accepted now would be saved
  // and announced without a run to load it.
  if (tab.view.setup_running) {
    ai_post(tab, "Setup is still running, progress is above. Try again when it finishes.");
    return;
  }
  if (auto env = vesk_moe::env_model_choice()) {
    ai_post(tab, fmt::format("ORMEK_AI_MODEL={} is set in this program's environment and wins. Remove it to choose here.",
                             *env));
    return;
  }
  if (cmd.kind == vesk_moe::ModelCommand::Kind::Auto) {
    // Saved before setup starts, and a failed save ends the command, so no run begins with the old
    // choice still on record.
    auto saved = vesk_moe::save_model_choice(std::nullopt);
    if (!saved.ok()) {
      ai_post(tab, "⚠ " + saved.error());
      return;
    }
    ai_post(tab, "Back to automatic: ormek-top picks the model that fits this machine.");
    ai_setup_start(tab);
    return;
  }
  auto resolved = vesk_moe::resolve_model_choice(cmd.argument, vesk_moe::model_options(tab.installed));
  if (!resolved.ok()) {
    ai_post(tab, resolved.error());
    return;
  }
  const std::string name = resolved.value();
  // A Claude model has nothing to install or to fit into memory, so this branch saves the full
  // name, sets the model at once and leaves without a setup run.
  if (claude_ai::is_claude_model(name)) {
    const std::string full = claude_ai::resolve_alias(name);
    auto saved = vesk_moe::save_model_choice(full);
    if (!saved.ok()) {
      ai_post(tab, "⚠ " + saved.error());
      return;
    }
    tab.view.model = full;
    // A missing key does not block the switch; it only changes the message. An existing key is
    // passed through mask before it is shown.
    const auto key = claude_ai::key();
    ai_post(tab, fmt::format("Switched to {} at Anthropic, {}. Your words leave this computer only through ORMEK Veil; "
                             "`claude` shows the details, `model auto` goes back to the local model.",
                             full, key ? "with your key " + claude_ai::mask(key->key)
                                       : std::string("but there is no key yet: type `claude key` and paste one")));
    return;
  }
  // Ignores ASCII case, so "Qwen3:4B" matches "qwen3:4b" and does not trigger another load.
  if (tab.view.model && ai_same_ascii_case(*tab.view.model, name)) {
    ai_post(tab, fmt::format("{} is already in use.", name));
    return;
  }
  const auto need = vesk_moe::approx_model_bytes(name);
  const auto& hw = vesk_moe::detect_hardware();
  const auto free_now = vesk_moe::free_ram_bytes();
  const vesk_moe::Fit fit = vesk_moe::model_fit(need, hw, free_now);
  // The refusal needs a known size, since the text dereferences it; with no estimate the command
  // goes on to the installed check or the download question.
  if (fit == vesk_moe::Fit::TooBig && need) {
    ai_post(tab, vesk_moe::model_too_big_text(name, *need, hw, free_now));
    return;
  }
  if (ai_setup::have_model(tab.installed, name)) {
    ai_model_use(tab, name,
                 fmt::format("Switching to {}. Loading it to prove it runs here; a big model can take minutes.", name));
    return;
  }
  ai_post(tab, vesk_moe::model_download_question(name, need, fit));
  // Nothing is downloaded yet. ai_submit_line takes this name out with the next directly typed
  // line: a yes starts the download, anything else drops it.
  tab.pending_download = name;
}

// Needs a chosen model, which is dereferenced below, and the question already appended as the last
// line. ai_submit_line ensures both.
void ai_start_turn(AiTab& tab, const std::string& question) {
  auto& v = tab.view;
  vesk_moe::History earlier;
  // Stops before the last line, because that is the question and it travels separately: with 5
  // lines, indexes 0 to 3 are looked at. Writing i + 1 also keeps an empty list from wrapping
  // below zero.
  for (size_t i = 0; i + 1 < v.lines.size(); ++i) {
    const auto& [role, text] = v.lines[i];
    // Tool notices are for the screen only, and empty texts carry nothing, so neither goes to the
    // model as history.
    if (role == "tool" || text.empty()) continue;
    earlier.emplace_back(role, text);
  }
  auto [tx, rx] = vesk_moe::stream_channel(tab.workers.wake);
  tab.reply.reset();
  tab.reply.emplace(std::move(rx));
  v.busy = true;
  v.asked_at = tab.workers.now();
  v.first_token_at.reset();
  v.text_pieces = 0;
  v.thinking_chars = 0;
  // An empty line for the answer to grow in; ai_reply_intake finds it through reply_index. It is
  // added after the history was built, so it is not part of it.
  v.lines.emplace_back("assistant", "");
  v.reply_index = v.lines.size() - 1;
  // The old flag is raised before it is replaced, so whoever still holds it sees the stop. The new
  // turn gets a flag of its own, since reusing the old one would start it already stopped.
  if (tab.reply_stop) tab.reply_stop->store(true);
  tab.reply_stop = std::make_shared<std::atomic<bool>>(false);
  AiTurn turn{*v.model, std::move(earlier), question, skills::context_block(tab.skills)};
  tab.workers.start_turn(std::move(turn), std::move(tx));
}

// Callable with no reply running: a null flag is skipped. Dropping the pointer here does not free
// the flag for others who share it.
void ai_end_reply(AiTab& tab) {
  if (tab.reply_stop) tab.reply_stop->store(true);
  tab.reply_stop.reset();
}

}  // namespace

AiTab::AiTab(AiWorkers w) : workers(std::move(w)) {}
AiTab::~AiTab() { ai_end_reply(*this); }

// Appends at the end, so the index of a reply still being streamed stays valid. The line has the
// assistant role, so ai_start_turn includes it in the history of later questions.
void ai_post(AiTab& tab, std::string text) { tab.view.lines.emplace_back("assistant", std::move(text)); }

// One run at a time. The flag set here is cleared by ai_setup_intake when the run ends, and the
// receiver is stored before the worker starts.
void ai_setup_start(AiTab& tab) {
  if (tab.view.setup_running) return;
  auto [tx, rx] = ai_setup::setup_channel(tab.workers.wake);
  tab.setup_events = std::make_unique<ai_setup::SetupReceiver>(std::move(rx));
  tab.view.setup_running = true;
  tab.workers.start_setup(tab.workers.download_base(), std::move(tx));
}

// Only the saved choice changes here. The model in the view stays as it was until the setup run
// reports Done, so a failed load does not claim the new model.
void ai_model_use(AiTab& tab, const std::string& name, const std::string& notice) {
  auto saved = vesk_moe::save_model_choice(name);
  if (!saved.ok()) {
    ai_post(tab, "⚠ " + saved.error());
    return;
  }
  ai_post(tab, notice);
  ai_setup_start(tab);
}

void ai_boot(AiTab& tab, const std::function<void(const std::string&)>& trace) {
  if (!vesk_moe::autosetup_at_boot()) return;
  ai_refresh_installed(tab);
  if (tab.installed.empty()) {
    tab.view.model.reset();
    trace("AI: autosetup at boot — installing/starting ollama and pulling the model");
    ai_setup_start(tab);
    return;
  }
  // A first pick without regard to a saved choice; ai_enter_tab hands it to model_on_open together
  // with the explicit choice.
  tab.view.model = tab.installed.front();
  trace("AI: model already present, no setup needed");
}

void ai_enter_tab(AiTab& tab) {
  // The opening work runs once per tab object; coming back to the tab keeps its model and does not
  // start another setup.
  if (tab.entered) return;
  tab.entered = true;
  ai_skills_start(tab);
  ai_refresh_installed(tab);
  auto chosen = vesk_moe::explicit_model_choice();
  std::optional<std::string> explicit_name;
  if (chosen) explicit_name = chosen->first;
  tab.view.model = vesk_moe::model_on_open(tab.view.model, explicit_name, tab.installed);
  // With no explicit choice, or one that is installed, setup is needed only if no model came out.
  // An explicit local model that is not installed needs it even when another is usable: qwen3:8b
  // chosen with only qwen3:4b present gives true. A Claude choice with a model set does not.
  bool needed;
  if (!explicit_name || ai_setup::have_model(tab.installed, *explicit_name)) {
    needed = !tab.view.model;
  } else {
    needed = !(claude_ai::is_claude_model(*explicit_name) && tab.view.model);
  }
  if (needed && vesk_moe::autosetup_enabled()) ai_setup_start(tab);
}

namespace {

// `queued`: the line was typed while an answer ran, so before any question that answer
// may have asked; it is a question, never that question's answer.
// The `claude` commands: the key box, forgetting the saved key, the status report.
void ai_claude_command(AiTab& tab, claude_ai::ClaudeCommand cmd) {
  switch (cmd) {
    case claude_ai::ClaudeCommand::Key:
      claude_ai::open_key_box(tab.key_box);
      return;
    case claude_ai::ClaudeCommand::Forget: {
      // Three outcomes: an error, true when a saved key was removed, and false when there was
      // none.
      auto gone = claude_ai::forget_key_in(top_core::vesk_home());
      if (!gone.ok()) ai_post(tab, "⚠ " + gone.error());
      else if (*gone) ai_post(tab, "✓ The saved Anthropic key is removed from this computer.");
      else ai_post(tab, "There was no saved Anthropic key on this computer.");
      return;
    }
    case claude_ai::ClaudeCommand::Status:
      ai_post(tab, claude_ai::status_text(tab.view.model ? std::optional<std::string_view>(*tab.view.model) : std::nullopt));
      return;
  }
}

// A confirmed start or stop through the mining switch: what happened, in the tab's words.
std::string ai_mining_action(const AiMiningSwitch& sw, bool start) {
  // The switch is a toggle, so the current state is read first: toggling for a start while already
  // mining would stop it. A missing mining hook counts as not mining. The caller has checked that
  // toggle itself is set.
  const bool on = sw.mining && sw.mining();
  if (!start) {
    if (!on) return "Not mining right now.";
    sw.toggle();
    return "✓ Mining stopped.";
  }
  if (on) return "Already mining — see tab 3.";
  if (!sw.has_wallet || !sw.has_wallet())
    return "There is no wallet on this node to mine to yet. Say \"make me a wallet\" first, then ask me to start "
           "mining.";
  sw.toggle();
  return "✓ Mining started — see tab 3.";
}

void ai_submit_line(AiTab& tab, bool queued) {
  auto& v = tab.view;
  const std::string text(vesk_core::trim_unicode_whitespace(v.input));
  // Leaves before the pending questions are touched, so a blank Enter neither confirms nor cancels
  // them.
  if (text.empty()) return;
  v.input.clear();
  v.scroll.reset();
  // While an answer runs the line only waits in the queue; it joins the conversation when
  // ai_reply_intake submits it.
  if (v.busy) {
    v.queue.push_back(text);
    return;
  }
  // Appended before anything is dispatched, because ai_start_turn takes the last line to be the
  // question.
  v.lines.emplace_back("user", text);
  if (queued) {
  } else if (auto action = std::exchange(tab.pending_action, std::nullopt)) {
    // The pending action was already taken out by the exchange, so it can run at most once. Any
    // other text cancels it, even a command: "setup" typed here is a refusal and does not start
    // setup.
    if (!is_yes(text)) {
      ai_post(tab, fmt::format("Cancelled — I did not {}.", ai_tools::action_summary(action->tool)));
    } else if (action->tool == "ormek_create_wallet") {
      auto made = ai_tools::create_wallet();
      if (made) {
        ai_post(tab, fmt::format("✓ New wallet created:\n  {}\n\nIts secret seed is saved to {} (owner-only). Back that "
                                 "file up — it is the wallet. The AI never saw it.\nThis node now mines to this "
                                 "wallet. Say \"start mining\" when you're ready.",
                                 made->first, made->second));
      } else {
        ai_post(tab, "⚠ " + made.error());
      }
    } else if ((action->tool == "ormek_stop_mining" || action->tool == "ormek_start_mining") && tab.mining.toggle) {
      ai_post(tab, ai_mining_action(tab.mining, action->tool == "ormek_start_mining"));
    } else {
      ai_post(tab, fmt::format("⚠ unknown action {}", action->tool));
    }
    return;
  } else if (auto name = std::exchange(tab.pending_download, std::nullopt)) {
    if (is_yes(text)) {
      ai_model_use(tab, *name,
                   fmt::format("Downloading {}. Progress appears below, and you can keep using the rest of ormek-top "
                               "meanwhile.",
                               *name));
    } else {
      ai_post(tab, "Cancelled. Nothing was downloaded.");
    }
    return;
  }
  // The commands come before the test for a model, so they work on a machine that has none yet.
  if (auto cmd = claude_ai::parse_command(text)) {
    ai_claude_command(tab, *cmd);
    return;
  }
  if (auto cmd = vesk_moe::parse_model_command(text, vesk_moe::mythos_alias)) {
    ai_model_command_run(tab, *cmd);
    return;
  }
  if (vesk_moe::is_privacy_command(text)) {
    ai_post(tab, vesk_moe::privacy_report());
    return;
  }
  if (vesk_moe::is_setup_command(text)) {
    if (v.setup_running) {
      ai_post(tab, "Auto-setup is already running — progress is above.");
    } else {
      ai_post(tab, "Re-running auto-setup…");
      ai_setup_start(tab);
    }
    return;
  }
  if (!v.model) {
    // The question is not kept for later, which is why the text asks the user to repeat it.
    if (v.setup_running) {
      ai_post(tab, "Your local AI is still being set up — progress is above. Ask again when it says ✓ ready.");
    } else {
      ai_post(tab, ai_setup_explanation());
      ai_setup_start(tab);
    }
    return;
  }
  ai_start_turn(tab, text);
}

}  // namespace

void ai_submit(AiTab& tab) { ai_submit_line(tab, false); }

// Joins pasted lines into one and submits if the paste ended in a line break: "a\r\nb\n" leaves "a
// b" in the input and sends it. A paste of only "\n" submits what was already typed.
void ai_paste(AiTab& tab, std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  std::string& input = tab.view.input;
  bool line_break = false;
  for (size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      line_break = true;
      continue;
    }
    // Drops control bytes such as ESC, while tabs become spaces below. Bytes from 0x80 up pass, so
    // UTF-8 text stays whole.
    if (c < 0x20 && c != '\t') continue;
    if (c == 0x7f) continue;
    // The space is added only when more text follows, so a run of breaks gives one space, and none
    // is added at the start of the input or after an existing space.
    if (line_break && !input.empty() && input.back() != ' ') input += ' ';
    line_break = false;
    input += c == '\t' ? ' ' : static_cast<char>(c);
  }
  if (end < text.size()) ai_submit(tab);
}

// 120 tokens in 4,000,000,000 ns give 30.0 tok/s. Without a token count the number of text pieces
// stands in, the speed is 0 and the shorter form is used; a zero duration also avoids the
// division.
std::string ai_stats_line(double total, const vesk_moe::EvDone& done, uint64_t text_pieces) {
  const uint64_t tokens = done.eval_count != 0 ? done.eval_count : text_pieces;
  const double speed =
      done.eval_duration != 0 ? static_cast<double>(done.eval_count) / (static_cast<double>(done.eval_duration) / 1e9)
                              : 0.0;
  if (speed > 0)
    return fmt::format("{} tok · {:.1f} tok/s · {:.1f} s total · prompt {} tok", tokens, speed, total,
                       done.prompt_eval_count);
  return fmt::format("{} tok · {:.1f} s total", tokens, total);
}

namespace {

void ai_reply_intake(AiTab& tab) {
  auto& v = tab.view;
  // The reply's own line when its index is still in range, else the last line. With no lines at
  // all the target is out of range, which has_target catches before each write.
  size_t target = (v.reply_index && *v.reply_index < v.lines.size()) ? *v.reply_index
                                                                     : (v.lines.empty() ? 0 : v.lines.size() - 1);
  auto has_target = [&] { return target < v.lines.size(); };
  // The receiver is moved out for the drain and put back only if the answer goes on. A queued
  // question submitted below can then install its own receiver in the tab.
  vesk_moe::StreamReceiver rx = std::move(*tab.reply);
  tab.reply.reset();
  bool finished = false;
  while (!finished) {
    auto ev = rx.try_recv();
    if (!ev) {
      // Nothing waiting on an open channel just ends this drain; the next intake continues.
      if (!rx.closed()) break;
      // The worker ended without a finishing event.
      if (has_target()) v.lines[target].second = std::string(kAiStoppedText);
      v.stats_line.clear();
      finished = true;
      break;
    }
    std::visit(
        [&](auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, vesk_moe::EvThinking>) {
            // Only the length of the thinking is kept; its text is not added to the reply.
            v.thinking_chars += ai_code_points(e.text);
          } else if constexpr (std::is_same_v<T, vesk_moe::EvText>) {
            if (!v.first_token_at) v.first_token_at = tab.workers.now();
            ++v.text_pieces;
            if (has_target()) v.lines[target].second += e.text;
          } else if constexpr (std::is_same_v<T, vesk_moe::EvDone>) {
            if (has_target()) {
              // Done on the finished text, since a think block can be spread over several pieces.
              std::string msg = vesk_moe::strip_think_blocks(v.lines[target].second);
              if (e.reason == "interrupted") msg += "\n\n⚠ the connection to the model dropped mid-answer.";
              v.lines[target].second = std::move(msg);
            }
            const double total =
                v.asked_at ? std::chrono::duration<double>(tab.workers.now() - *v.asked_at).count() : 0.0;
            v.stats_line = ai_stats_line(total, e, v.text_pieces);
            const uint64_t tokens = e.eval_count != 0 ? e.eval_count : v.text_pieces;
            if (tokens > 0) {
              // A moving average that leans on the past: 100 before and 200 now give 0.7 × 100 +
              // 0.3 × 200 = 130. Zero means no answer was measured yet, so the first count is
              // taken as it is.
              v.usual_answer_tokens = v.usual_answer_tokens == 0 ? static_cast<double>(tokens)
                                                                 : 0.7 * v.usual_answer_tokens + 0.3 * tokens;
            }
            finished = true;
          } else if constexpr (std::is_same_v<T, vesk_moe::EvToolCalls>) {
          } else if constexpr (std::is_same_v<T, vesk_moe::EvNotice>) {
            // The notice goes in front of the reply, which moves down one: with the reply at 4,
            // the notice takes 4 and the reply becomes 5. Target and reply_index must both follow,
            // or later text would be added to the notice.
            const size_t at = std::min(target, v.lines.size());
            v.lines.insert(v.lines.begin() + static_cast<std::ptrdiff_t>(at), {"tool", e.text});
            target = at + 1;
            v.reply_index = target;
          } else if constexpr (std::is_same_v<T, vesk_moe::EvAction>) {
            if (has_target()) {
              auto& msg = v.lines[target].second;
              if (!ai_blank(msg)) msg += "\n\n";
              msg += fmt::format("⚠ I'd like to {}. Type yes to allow — anything else cancels.", e.summary);
            }
            // Asking ends the turn. The action waits here, and ai_submit_line runs it only on a
            // yes.
            tab.pending_action = PendingAction{e.tool, e.summary, e.args_json};
            finished = true;
          } else {
            // The event's text replaces whatever part of the answer had arrived.
            if (has_target()) v.lines[target].second = e.text;
            v.stats_line.clear();
            finished = true;
          }
        },
        *ev);
  }
  if (!finished) {
    tab.reply.emplace(std::move(rx));
    return;
  }
  // Must come before the queued line is submitted, or ai_submit_line would put it straight back
  // into the queue.
  v.busy = false;
  ai_end_reply(tab);
  if (!v.queue.empty()) {
    // ai_submit_line reads its text from the input, so the queued line goes through there. One
    // queued line is taken per finished answer.
    v.input = std::move(v.queue.front());
    v.queue.pop_front();
    ai_submit_line(tab, true);
    return;
  }
  if (has_target() && ai_blank(v.lines[target].second) && !tab.pending_action)
    v.lines[target].second = "(the model returned no text — ask again, or try ORMEK_OLLAMA_THINK=0)";
  v.reply_index.reset();
}

void ai_setup_intake(AiTab& tab) {
  auto& v = tab.view;
  bool finished = false;
  while (!finished) {
    auto ev = tab.setup_events->try_recv();
    if (!ev) {
      // Asked only after a receive came back empty, so events sent before the worker ended are
      // still handled.
      if (tab.setup_events->closed()) {
        // The setup worker ended without saying how.
        ai_post(tab, "⚠ auto-setup stopped: its worker ended without a result\n  press F5 to retry");
        finished = true;
      }
      break;
    }
    switch (ev->kind) {
      case ai_setup::SetupEvent::Kind::Line: ai_post(tab, std::move(ev->text)); break;
      case ai_setup::SetupEvent::Kind::Done:
        // The run may have added a model, so the list is read again before the ready message.
        ai_refresh_installed(tab);
        v.model = ev->text;
        if (auto note = vesk_moe::reconcile_saved_model(ev->text)) ai_post(tab, *note);
        ai_post(tab, fmt::format("✓ vesk-moe ready on {} — ask me about mining, the wallet, the Vuzozu, or the node",
                                 ev->text));
        finished = true;
        break;
      case ai_setup::SetupEvent::Kind::Failed:
        ai_post(tab, fmt::format("⚠ auto-setup stopped: {}\n  press F5 to retry", ev->text));
        finished = true;
        break;
    }
  }
  // Released only after the loop, which reads through this receiver. Clearing the flag lets
  // ai_setup_start begin another run.
  if (finished) {
    tab.setup_events.reset();
    v.setup_running = false;
  }
}

}  // namespace

// Takes in what the workers have delivered so far and returns; each receiver is present only while
// its job runs, so an idle tab skips it. The reply goes first, so a queued question is submitted
// before setup news is posted.
void ai_intake(AiTab& tab) {
  if (tab.reply) ai_reply_intake(tab);
  if (tab.setup_events) ai_setup_intake(tab);
  if (tab.skills_slot) ai_skills_intake(tab);
  if (auto note = claude_ai::take_key_check()) ai_post(tab, std::move(*note));
}

}  // namespace ormek_top::tui_loop
