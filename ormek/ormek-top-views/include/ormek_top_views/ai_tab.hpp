// The AI tab's command loop and reply intake: what a submitted line does (questions,
// model and privacy commands, setup, answers to a pending yes/no question), and the
// per-frame intake that turns the answering and setup workers' events into conversation
// lines. Workers never touch this state; they send over channels that the frame loop
// drains without waiting. Main thread only; the workers are started through `AiWorkers`
// so that tests feed the channels themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_views/ai_tab_ui.hpp"
#include "ormek_top_assistant/skills.hpp"
#include "ormek_top_views/claude_ai_keybox.hpp"
#include "ormek_top_assistant/runtime.hpp"

namespace ormek_top::ai_setup {
class SetupSender;
class SetupReceiver;
}  // namespace ormek_top::ai_setup

namespace ormek_top::tui_loop {

// One question for an answering worker.
struct AiTurn {
  std::string model;
  vesk_moe::History history;  // earlier (role, text) pairs, oldest first
  std::string question;
  std::string extra_system;
};

// How the tab starts its workers and what it asks of the machine.
struct AiWorkers {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs the setup with the release download base and the channel's sender.
  std::function<void(std::string base, ai_setup::SetupSender events)> start_setup;
  // Runs one answer; the sender going away ends the turn's channel.
  std::function<void(AiTurn turn, vesk_moe::StreamSender events)> start_turn;
  // The installed models of the local model server.
  std::function<std::vector<std::string>()> list_models;
  // The release download base that the setup uses.
  std::function<std::string()> download_base;
  // The model list of the `model` command (blocks on the model server).
  std::function<std::string(const std::vector<std::string>& installed, const std::optional<std::string>& current)>
      model_list_text;
  // Wakes the frame loop's input wait (runs on the sending thread; may be empty).
  std::function<void()> wake;
  // Loads the signed skills from the release base off the frame and hands the result to
  // `done` on the loading thread (may be empty: no skills are loaded).
  std::function<void(std::string base, std::function<void(vesk_core::Result<skills::SkillLoad, std::string>)> done)>
      load_skills;
  // The real ones: detached threads, the model server, the release bases.
  static AiWorkers production();
};

// The dashboard's own mining switch (tab 3's), as a confirmed action reaches it.
struct AiMiningSwitch {
  std::function<bool()> mining;      // whether mining runs now
  std::function<bool()> has_wallet;  // a wallet is set up to mine to
  std::function<void()> toggle;      // starts or stops mining as tab 3 does
};

// A tool call the model proposed, waiting for a yes.
struct PendingAction {
  std::string tool;
  std::string summary;
  std::string args_json;
};

// The AI tab: the view's state plus the channels and questions it waits on.
struct AiTab {
  explicit AiTab(AiWorkers workers);
  ~AiTab();
  AiTab(const AiTab&) = delete;
  AiTab& operator=(const AiTab&) = delete;

  tabs_ui::AiTabState view;
  tabs_ui::AiTabScroll scroll_out;  // the view's last scroll range, for the scroll keys
  bool entered = false;
  std::vector<std::string> installed;
  std::optional<PendingAction> pending_action;
  std::optional<std::string> pending_download;
  std::optional<vesk_moe::StreamReceiver> reply;
  std::unique_ptr<ai_setup::SetupReceiver> setup_events;
  std::shared_ptr<std::atomic<bool>> reply_stop;
  std::optional<std::size_t> web_reply;  // the open web answer line of `view.lines`
  // The newest skill load's result, filled by its thread; older loads' results are dropped.
  struct SkillsSlot {
    std::mutex mu;
    std::optional<vesk_core::Result<skills::SkillLoad, std::string>> result;
  };
  std::shared_ptr<SkillsSlot> skills_slot;
  std::vector<skills::LoadedSkill> skills;  // handed to every question as its prompt block
  std::optional<claude_ai::KeyUi> key_box;  // open while present; the frame loop hands it keys
  AiMiningSwitch mining;  // empty: this tab cannot switch mining
  AiWorkers workers;
};

// Appends ("assistant", text).
void ai_post(AiTab& tab, std::string text);
// At the dashboard's start, unless autosetup at boot is off: the installed models, the
// first of them in use; none installed starts setup. `trace` gets the one line saying which.
void ai_boot(AiTab& tab, const std::function<void(const std::string&)>& trace);
// The first showing of the tab: the installed models, the model in use, setup when needed.
void ai_enter_tab(AiTab& tab);
// Enter on the tab's input line.
void ai_submit(AiTab& tab);
// Pasted text (or a fast burst of typing) on the input line: line breaks inside it join
// as one space, tabs become spaces, other control characters are dropped; line breaks at
// its end stand for Enter.
void ai_paste(AiTab& tab, std::string_view text);
// Starts the setup worker unless one runs.
void ai_setup_start(AiTab& tab);
// Saves a local model choice, posts the notice and starts setup.
void ai_model_use(AiTab& tab, const std::string& name, const std::string& notice);
// Every frame: the running answer's events, then the setup's. Never waits.
void ai_intake(AiTab& tab);
// Starts a skill load (entering the tab, F6); shows "loading…" until its result arrives.
void ai_skills_start(AiTab& tab);
// Takes a finished load's result into the tab (part of ai_intake).
void ai_skills_intake(AiTab& tab);

// The text of an answer's statistics line.
std::string ai_stats_line(double total_secs, const vesk_moe::EvDone& done, uint64_t text_pieces);

}  // namespace ormek_top::tui_loop
