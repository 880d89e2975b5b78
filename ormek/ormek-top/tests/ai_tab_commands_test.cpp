// The AI tab's command loop and intake with workers that only keep the channels' senders:
// the test sends each event itself, so no thread races the checks.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ormek_top/ai_setup.hpp"
#include "ormek_top/ai_tab.hpp"
#include "ormek_top/ai_tab_wiring.hpp"
#include "ormek_top_term/backend.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

namespace tl = ormek_top::tui_loop;
namespace vm = ormek_top::vesk_moe;
namespace as = ormek_top::ai_setup;
namespace term = ormek_top_term;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the tab's command loop and event intake on the test's own thread, with fake workers that
// start nothing. A Rig records what the tab asked its workers for; a test types a line with
// type(), sends events through the recorded senders, and calls ai_intake, which moves the waiting
// events into the view that the checks read. Time stands still unless a test moves the Rig's
// clock. Model choice and automatic setup also depend on environment variables, which belong to
// the whole process, so Env sets them before the tab is built and clears them after it is gone.
const Clock::time_point kT0 = Clock::time_point{} + 100000s;

// Gives one Rig an empty program home and a known environment. The directory name holds just the
// process id, so two live Env objects would share it, and building the second would wipe the first
// one's files: one Rig must end before the next begins.
struct Env {
  std::filesystem::path home;
  Env() {
    // The process id keeps test programs that run at the same time out of each other's directory.
    home = std::filesystem::temp_directory_path() / ("ai-tab-test-" + std::to_string(::getpid()));
    // Process ids are reused, so an interrupted earlier run may have left files under this name. A
    // path that doesn't exist is no error here.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    ::setenv("ORMEK_TOP_HOME", home.c_str(), 1);
    ::unsetenv("ORMEK_AI_MODEL");
    ::unsetenv("ORMEK_AI_AUTOSETUP");
    // Nothing in these tests may reach a model server: the privacy line names this one.
    ::setenv("ORMEK_OLLAMA", "http://127.0.0.1:9", 1);
  }
  // The variables are unset, not put back to what they were before. This also clears
  // ORMEK_AI_MODEL for the test that sets it in its body, so the next Rig starts without a forced
  // model.
  ~Env() {
    ::unsetenv("ORMEK_TOP_HOME");
    ::unsetenv("ORMEK_AI_MODEL");
    ::unsetenv("ORMEK_OLLAMA");
    std::filesystem::remove_all(home);
  }
};

// A tab whose workers park their senders here.
struct Rig {
  // Must stay the first member: members are built in declaration order and destroyed in reverse,
  // so the environment is ready before the tab exists and outlives it.
  Env env;
  // The tab's clock. It moves when a test assigns it, which makes durations in the statistics
  // exact.
  Clock::time_point now = kT0;
  // What list_models answers. It is read at the time of the call, so a test can change it after
  // the Rig is built.
  std::vector<std::string> installed = {"qwen3:8b"};
  std::vector<std::string> setup_bases;
  // One sender for each setup the tab started. Clearing this vector drops the senders, which is
  // how a test plays a worker that died without a result.
  std::vector<as::SetupSender> setups;
  // Each started turn with the sender for its answer, in starting order. As with setups, clearing
  // it plays a lost worker.
  std::vector<std::pair<tl::AiTurn, vm::StreamSender>> turns;
  int wakes = 0;
  // Must stay the last member: the callbacks it is built from use the members above, which have to
  // exist before the tab can call them.
  tl::AiTab tab{workers()};

  // The callbacks capture `this`, so a Rig has to stay where it was built. A copy's tab would
  // still write into the first object's vectors.
  tl::AiWorkers workers() {
    tl::AiWorkers w;
    w.now = [this] { return now; };
    w.start_setup = [this](std::string base, as::SetupSender tx) {
      setup_bases.push_back(std::move(base));
      setups.push_back(tx);
    };
    // Returns without answering. The turn stays open until the test sends a finishing event or
    // drops the sender.
    w.start_turn = [this](tl::AiTurn turn, vm::StreamSender tx) { turns.emplace_back(std::move(turn), tx); };
    w.list_models = [this] { return installed; };
    w.download_base = [] { return std::string("https://downloads.test/downloads"); };
    // A fixed format in place of the real list: with one installed model and qwen3:8b in use it
    // gives "LIST 1 qwen3:8b", so a case can check both arguments in one text.
    w.model_list_text = [](const std::vector<std::string>& in, const std::optional<std::string>& cur) {
      return "LIST " + std::to_string(in.size()) + " " + cur.value_or("-");
    };
    w.wake = [this] { ++wakes; };
    return w;
  }
  // Replaces the whole input line and submits it, so text left there by an earlier step is lost.
  void type(const std::string& line) {
    tab.view.input = line;
    tl::ai_submit(tab);
  }
  // Needs at least one line in the view, as back() on an empty vector is undefined.
  const std::string& last() const { return tab.view.lines.back().second; }
  // Sends to the newest turn, so a turn must have been started. The view changes at the next
  // ai_intake, not here. A failed ASSERT_TRUE leaves just this helper, and the calling test goes
  // on.
  void send(vm::StreamEv ev) { ASSERT_TRUE(turns.back().second.send(std::move(ev))); }
};

// Matches at any position, so a case can give a piece from the middle of a reply, such as "is
// already in use."
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs a line against two pieces of state, the model in use and whether setup is running. While
// setup runs, `setup` and `model auto` are turned down instead of starting a second one, but the
// plain `model` list still works.
TEST(AiTabCommands, Lines) {
  struct Case {
    const char* what;
    std::optional<std::string> model;
    bool setup_running;
    const char* line;
    const char* reply;  // the last line's start; nullptr: no reply
    size_t setups_started;
  };
  const Case cases[] = {
      {"setup while it runs", "qwen3:8b", true, "setup", "Auto-setup is already running — progress is above.", 0},
      {"setup", "qwen3:8b", false, " /setup ", "Re-running auto-setup…", 1},
      {"no model, setup runs", std::nullopt, true, "hello",
       "Your local AI is still being set up — progress is above. Ask again when it says ✓ ready.", 0},
      {"no model", std::nullopt, false, "hello",
       "No local model yet — vesk-moe is setting itself up now (progress appears above):\n1. installs ollama", 1},
      {"list while setup runs", "qwen3:8b", true, "model", "LIST 1 qwen3:8b", 0},
      {"auto while setup runs", "qwen3:8b", true, "model auto",
       "Setup is still running, progress is above. Try again when it finishes.", 0},
      {"auto", "qwen3:8b", false, "model auto", "Back to automatic: ormek-top picks the model that fits this machine.",
       1},
      {"the model in use, other case", "qwen3:8b", false, "model QWEN3:8B", "is already in use.", 0},
  };
  for (const Case& c : cases) {
    Rig r;
    // The state is written straight into the view, without ai_boot, so a setup counted below can
    // come just from the typed line.
    r.tab.view.model = c.model;
    r.tab.view.setup_running = c.setup_running;
    // Starts scrolled, so that the check below shows that submitting a line goes back to the
    // newest text.
    r.tab.view.scroll = 3;
    r.type(c.line);
    EXPECT_TRUE(r.tab.view.input.empty()) << c.what;
    EXPECT_FALSE(r.tab.view.scroll) << c.what;
    // The typed line and at least one reply. It is an ASSERT because front() and last() are read
    // next.
    ASSERT_GE(r.tab.view.lines.size(), 2u) << c.what;
    const std::string line = c.line;
    // Works out the echo the tab should show: for " /setup " from is 1 and to is 6, so six
    // characters remain, "/setup". The slash stays in the echo. A blank line would break this sum,
    // so the table has none.
    const size_t from = line.find_first_not_of(' '), to = line.find_last_not_of(' ');
    EXPECT_EQ(r.tab.view.lines.front(), std::make_pair(std::string("user"), line.substr(from, to - from + 1))) << c.what;
    EXPECT_TRUE(has(r.last(), c.reply)) << c.what << ": " << r.last();
    EXPECT_EQ(r.setups.size(), c.setups_started) << c.what;
    // No case may reach a model, including the plain question "hello", which has no model to go
    // to.
    EXPECT_TRUE(r.turns.empty()) << c.what;
    if (c.setups_started) {
      EXPECT_EQ(r.setup_bases.back(), "https://downloads.test/downloads");
    }
  }
}

// A blank line is no submission: nothing is echoed and the spaces stay on the input line, unlike a
// command, which empties it. A model forced by the environment then turns down both ways of
// choosing another one.
TEST(AiTabCommands, BlankLineAndEnvironmentChoice) {
  Rig r;
  r.type("   ");
  EXPECT_EQ(r.tab.view.input, "   ");
  EXPECT_TRUE(r.tab.view.lines.empty());

  ::setenv("ORMEK_AI_MODEL", "qwen3:4b", 1);
  for (const char* line : {"model auto", "model qwen3:1.7b"}) {
    r.type(line);
    EXPECT_EQ(r.last(), "ORMEK_AI_MODEL=qwen3:4b is set in this program's environment and wins. Remove it to choose here.");
  }
  EXPECT_TRUE(r.setups.empty());
}

// While pending_download is set, the next line is taken as the answer to it and not as a command
// or question. Either answer clears it; a yes also saves the model and starts the setup that pulls
// it.
TEST(AiTabCommands, DownloadQuestionIsAnsweredOnce) {
  Rig r;
  r.tab.view.model = "qwen3:8b";
  r.installed = {"qwen3:8b"};
  r.tab.pending_download = "qwen3:4b";
  r.type("no");
  EXPECT_EQ(r.last(), "Cancelled. Nothing was downloaded.");
  EXPECT_FALSE(r.tab.pending_download);

  // Asked anew, because the "no" above has cleared the question.
  r.tab.pending_download = "qwen3:4b";
  // Spaces around the word and its letter case don't matter.
  r.type(" Yes ");
  EXPECT_EQ(r.last(),
            "Downloading qwen3:4b. Progress appears below, and you can keep using the rest of ormek-top meanwhile.");
  // Counts both answers together, so it also shows that "no" started nothing.
  EXPECT_EQ(r.setups.size(), 1u);
  EXPECT_EQ(vm::saved_model(), "qwen3:4b");
  // The next line is a question again (here: no model answers while setup runs).
  r.tab.view.model.reset();
  // No event has ended the setup that the yes began, so plain text gets the setup notice. If the
  // question were still open, this line would be taken as its answer.
  r.type("yes");
  EXPECT_TRUE(has(r.last(), "still being set up"));
}

// Choosing a cloud model works without a key and tells the user how to add one. The second half
// runs the worker's turn itself, with an empty home directory and no key in the environment, so
// that no key can be found.
TEST(AiTabCommands, CloudModelIsChosenButNotReachedWithoutAKey) {
  Rig r;
  r.tab.view.model = "qwen3:8b";
  r.type("model claude");
  ASSERT_TRUE(r.tab.view.model);
  EXPECT_TRUE(r.tab.view.model->starts_with("claude-")) << *r.tab.view.model;
  EXPECT_TRUE(has(r.last(), "but there is no key yet: type `claude key` and paste one")) << r.last();

  // Without a key the cloud turn ends with its one text and sends nothing.
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("ormek-tab-nokey-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after the setenv and
  // unsetenv calls below. The old pointer then just tells whether the variable was set.
  const std::string saved_home = old_home != nullptr ? old_home : "";
  const char* old_key = std::getenv("ANTHROPIC_API_KEY");
  const std::string saved_key = old_key != nullptr ? old_key : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  auto [tx, rx] = vm::stream_channel();
  // Called directly on this thread: the reads below don't wait, so its events must be in the
  // channel when it returns.
  tl::run_turn(tl::AiTurn{*r.tab.view.model, {}, "hi", ""}, tx);
  // Put back before the first ASSERT, since a failing one leaves the test and later tests would
  // run with the changed HOME.
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
  if (old_key != nullptr) ::setenv("ANTHROPIC_API_KEY", saved_key.c_str(), 1);
  std::filesystem::remove_all(home);
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, vm::StreamEv(vm::EvError{
                     "No Anthropic key on this computer yet. Type `claude key` and paste it (Claude Console → API "
                     "keys). It is saved owner-only and never shown again."}));
  // The error must be the turn's one event, with no second ending after it.
  EXPECT_FALSE(rx.try_recv());
}

// The history takes finished user and assistant texts. The tool line and the empty assistant line
// are left out, and so is the new question, which travels in its own field.
TEST(AiTabCommands, TurnGetsTheEarlierConversationOnly) {
  Rig r;
  r.tab.view.model = "qwen3:8b";
  r.tab.view.lines = {{"user", "one"}, {"tool", "pools: 3"}, {"assistant", "first"}, {"assistant", ""}};
  r.type("two?");
  ASSERT_EQ(r.turns.size(), 1u);
  const tl::AiTurn& t = r.turns[0].first;
  EXPECT_EQ(t.model, "qwen3:8b");
  EXPECT_EQ(t.question, "two?");
  EXPECT_EQ(t.history, (vm::History{{"user", "one"}, {"assistant", "first"}}));
  EXPECT_TRUE(r.tab.view.busy);
  EXPECT_EQ(r.tab.view.reply_index, 5u);
  EXPECT_EQ(r.tab.view.lines[5], std::make_pair(std::string("assistant"), std::string()));
  ASSERT_TRUE(r.tab.reply_stop);

  // A line typed meanwhile waits in the queue and is no user line yet.
  r.type("three?");
  EXPECT_EQ(r.tab.view.queue, std::deque<std::string>{"three?"});
  // Still six: the waiting question is shown from the queue and becomes a line when its turn
  // starts.
  EXPECT_EQ(r.tab.view.lines.size(), 6u);
}

// A paste (or typing faster than the key reader takes keys one by one) is text on the
// input line; only line breaks at its end send it.
TEST(AiTabCommands, PasteIsTyped) {
  struct Case {
    const char* what;
    std::string before, paste;
    const char* input;     // the input line afterwards
    const char* question;  // the question sent; nullptr: none
  };
  // A named object outside the table, because one case keeps a pointer to its characters.
  const std::string long_line(300, 'x');
  // A run of line breaks inside the text becomes one space, and so does a tab, while control bytes
  // vanish: of the escape sequence at the end just "[d" is left. The literal is split after \x01
  // because the following c would otherwise be read as another hex digit. Line breaks alone send
  // nothing, as the line they would send is blank.
  const Case cases[] = {
      {"plain", "", "what is the block time of this devnet?", "what is the block time of this devnet?", nullptr},
      {"after typed text", "so ", "why?", "so why?", nullptr},
      {"ends with Enter", "", "how many pools are there?\r", "", "how many pools are there?"},
      {"CRLF at the end", "", "tip?\r\n", "", "tip?"},
      {"lines join", "", "first line\r\nsecond\n\nthird", "first line second third", nullptr},
      {"tabs and controls", "", "a\tb\x01" "c\x7f\x1b[d", "a bc[d", nullptr},
      {"long", "", long_line, long_line.c_str(), nullptr},
      {"only line breaks", "", "\r\n", "", nullptr},
  };
  for (const Case& c : cases) {
    Rig r;
    r.tab.view.model = "qwen3:8b";
    r.tab.view.input = c.before;
    tl::ai_paste(r.tab, c.paste);
    EXPECT_EQ(r.tab.view.input, c.input) << c.what;
    // An ASSERT, because turns[0] is read next.
    ASSERT_EQ(r.turns.size(), c.question ? 1u : 0u) << c.what;
    if (c.question) {
      EXPECT_EQ(r.turns[0].first.question, c.question) << c.what;
    }
  }
}

// At the dashboard's start: the first installed model is in use, or setup starts; "tab"
// and the off words leave everything to the tab.
TEST(AiTabCommands, Boot) {
  struct Case {
    const char* autosetup;  // nullptr: unset
    std::vector<std::string> installed;
    std::optional<std::string> model;
    size_t setups;
    const char* trace;  // nullptr: none
  };
  // An empty value counts as unset. The other words are compared without surrounding spaces or
  // letter case, and with them boot doesn't even take up an installed model: the "0" case has one
  // and the view still names none.
  const Case cases[] = {
      {nullptr, {"qwen3:8b", "qwen3:4b"}, "qwen3:8b", 0, "AI: model already present, no setup needed"},
      {nullptr, {}, std::nullopt, 1, "AI: autosetup at boot — installing/starting ollama and pulling the model"},
      {"", {}, std::nullopt, 1, "AI: autosetup at boot — installing/starting ollama and pulling the model"},
      {" Tab ", {}, std::nullopt, 0, nullptr},
      {"OFF", {}, std::nullopt, 0, nullptr},
      {"0", {"qwen3:8b"}, std::nullopt, 0, nullptr},
  };
  for (const Case& c : cases) {
    Rig r;
    // Set after the Rig is built, because Env's constructor unsets this variable. Its destructor
    // does not, so the variable is removed right after the boot call.
    if (c.autosetup) ::setenv("ORMEK_AI_AUTOSETUP", c.autosetup, 1);
    r.installed = c.installed;
    std::vector<std::string> traces;
    tl::ai_boot(r.tab, [&](const std::string& line) { traces.push_back(line); });
    ::unsetenv("ORMEK_AI_AUTOSETUP");
    const std::string what = c.autosetup ? c.autosetup : "unset";
    EXPECT_EQ(r.tab.view.model, c.model) << what;
    EXPECT_EQ(r.setups.size(), c.setups) << what;
    EXPECT_EQ(r.tab.view.setup_running, c.setups != 0) << what;
    EXPECT_EQ(traces, c.trace ? std::vector<std::string>{c.trace} : std::vector<std::string>{}) << what;
    // The list is compared just where boot looked at the models. With the off words it leaves them
    // to the tab.
    if (c.trace) {
      EXPECT_EQ(r.tab.installed, c.installed) << what;
    }
  }
}

TEST(AiTabIntake, StreamedAnswerAndItsStatistics) {
  struct Case {
    const char* what;
    vm::EvDone done;
    const char* text;
    const char* stats;
  };
  // In the timed case 40 tokens in 2,000,000,000 ns make 20.0 tok/s, while the 2.5 s total comes
  // from the Rig's clock. Without counts from the server the tab counts the text events it got,
  // three here, and leaves out the rate and the prompt size.
  const Case cases[] = {
      {"timed", {"stop", 40, 2'000'000'000, 7}, "Hello world", "40 tok · 20.0 tok/s · 2.5 s total · prompt 7 tok"},
      {"untimed", {"stop", 0, 0, 0}, "Hello world", "3 tok · 2.5 s total"},
      {"interrupted", {"interrupted", 0, 0, 0}, "Hello world\n\n⚠ the connection to the model dropped mid-answer.",
       "3 tok · 2.5 s total"},
  };
  for (const Case& c : cases) {
    Rig r;
    r.tab.view.model = "qwen3:8b";
    r.type("hi");
    // A second owner of the flag, so it can be read after the turn has ended, whatever the tab
    // does with its own pointer.
    const std::shared_ptr<std::atomic<bool>> stop = r.tab.reply_stop;
    r.send(vm::EvNotice{"🔧 looked up pools"});
    r.send(vm::EvThinking{"hmm…"});
    // The tagged part must not show in the answer, which ends up as "Hello world".
    r.send(vm::EvText{"<think>x</think>Hello"});
    tl::ai_intake(r.tab);
    EXPECT_TRUE(r.tab.view.busy);
    EXPECT_EQ(r.tab.view.lines[1], std::make_pair(std::string("tool"), std::string("🔧 looked up pools"))) << c.what;
    // The reply line began at 1. The notice was put in before it, so the index had to move to 2,
    // or the text would go into the tool line.
    EXPECT_EQ(r.tab.view.reply_index, 2u);
    // Characters, not bytes: "hmm…" has four characters in six bytes. The x inside the think tags
    // is not counted here.
    EXPECT_EQ(r.tab.view.thinking_chars, 4u);
    EXPECT_EQ(r.tab.view.first_token_at, kT0);
    // Moved after the first intake, so the first token keeps the time kT0 and the finished turn
    // measures 2.5 s.
    r.now = kT0 + 2500ms;
    r.send(vm::EvText{" "});
    r.send(vm::EvText{"world"});
    r.send(c.done);
    tl::ai_intake(r.tab);
    EXPECT_FALSE(r.tab.view.busy) << c.what;
    EXPECT_EQ(r.tab.view.lines[2].second, c.text) << c.what;
    EXPECT_EQ(r.tab.view.stats_line, c.stats) << c.what;
    EXPECT_FALSE(r.tab.view.reply_index);
    EXPECT_FALSE(r.tab.reply);
    EXPECT_TRUE(stop->load()) << c.what;
    // Six events were sent, and each has to wake the screen loop, or it would sit unseen until
    // something else did.
    EXPECT_GE(r.wakes, 6);
  }
}

TEST(AiTabIntake, EndingsWithoutText) {
  {
    Rig r;  // an empty answer
    r.tab.view.model = "m:1b";
    r.type("hi");
    r.send(vm::EvDone{"stop", 0, 0, 0});
    tl::ai_intake(r.tab);
    EXPECT_EQ(r.last(), "(the model returned no text — ask again, or try ORMEK_OLLAMA_THINK=0)");
  }
  {
    Rig r;  // an error replaces the partial text and the old statistics
    r.tab.view.model = "m:1b";
    // Left over from an earlier answer; it must not stand beside the error as if it belonged to
    // it.
    r.tab.view.stats_line = "old";
    r.type("hi");
    r.send(vm::EvText{"par"});
    r.send(vm::EvError{"model server unreachable"});
    tl::ai_intake(r.tab);
    EXPECT_EQ(r.last(), "model server unreachable");
    EXPECT_EQ(r.tab.view.stats_line, "");
  }
  {
    Rig r;  // the worker went away without a finishing event
    r.tab.view.model = "m:1b";
    r.type("hi");
    r.send(vm::EvText{"par"});
    tl::ai_intake(r.tab);
    // The sender is still alive, so the partial text is just an answer in progress.
    EXPECT_TRUE(r.tab.view.busy);
    // Drops the last sender, which closes the channel. The next intake sees the closed channel
    // with no finishing event and has to end the turn itself, or the tab would stay busy.
    r.turns.clear();
    tl::ai_intake(r.tab);
    EXPECT_FALSE(r.tab.view.busy);
    EXPECT_EQ(r.last(), "⚠ the answer stopped: its worker ended without a result.");
    EXPECT_FALSE(r.tab.reply);
  }
}

// A finished answer lets one queued question go. Its history is put together when it is sent, not
// when it was typed, which is why q1 goes out with the answer a0.
TEST(AiTabIntake, QueuedQuestionsGoOneAtATime) {
  Rig r;
  r.tab.view.model = "m:1b";
  r.type("q0");
  r.type("q1");
  r.type("q2");
  r.send(vm::EvText{"a0"});
  r.send(vm::EvDone{"stop", 0, 0, 0});
  tl::ai_intake(r.tab);
  ASSERT_EQ(r.turns.size(), 2u);
  EXPECT_EQ(r.turns[1].first.question, "q1");
  EXPECT_EQ(r.turns[1].first.history, (vm::History{{"user", "q0"}, {"assistant", "a0"}}));
  EXPECT_EQ(r.tab.view.queue, std::deque<std::string>{"q2"});
  EXPECT_TRUE(r.tab.view.busy);
}

TEST(AiTabIntake, QueuedLineIsNeverTheAnswerToALaterQuestion) {
  Rig r;
  r.tab.view.model = "m:1b";
  r.type("stop mining");
  r.type("yes");  // typed before any question was asked
  r.send(vm::EvText{"Sure."});
  // An action request ends the turn as EvDone does, with no EvDone after it. The same intake
  // therefore sends the queued line.
  r.send(vm::EvAction{"ormek_stop_mining", "stop mining", "{}"});
  tl::ai_intake(r.tab);
  EXPECT_EQ(r.tab.view.lines[1].second, "Sure.\n\n⚠ I'd like to stop mining. Type yes to allow — anything else cancels.");
  // The queued "yes" went out as a question; the action still waits for a fresh answer.
  ASSERT_EQ(r.turns.size(), 2u);
  EXPECT_EQ(r.turns[1].first.question, "yes");
  ASSERT_TRUE(r.tab.pending_action);
  r.send(vm::EvText{"ok"});
  r.send(vm::EvDone{"stop", 0, 0, 0});
  tl::ai_intake(r.tab);
  // Typed while no turn is running and the action is pending, so this line is the answer. The
  // cancel text names the action by its tool, not by the wording that came with the event.
  r.type("no thanks");
  EXPECT_EQ(r.last(), "Cancelled — I did not STOP mining on this node.");
  EXPECT_FALSE(r.tab.pending_action);
  EXPECT_EQ(r.turns.size(), 2u);
}

TEST(AiTabCommands, ConfirmedMiningActionsUseTheMiningSwitch) {
  struct Case {
    const char* tool;
    bool mining, wallet;
    const char* reply;
    int toggles;
  };
  // The switch can just toggle, so the current state has to be checked first: a stop while not
  // mining would otherwise start it. Hence no toggle in the two cases where the wish is already
  // met, nor without a wallet.
  const Case cases[] = {
      {"ormek_stop_mining", true, true, "✓ Mining stopped.", 1},
      {"ormek_stop_mining", false, true, "Not mining right now.", 0},
      {"ormek_start_mining", true, true, "Already mining — see tab 3.", 0},
      {"ormek_start_mining", false, false,
       "There is no wallet on this node to mine to yet. Say \"make me a wallet\" first, then ask me to start mining.",
       0},
      {"ormek_start_mining", false, true, "✓ Mining started — see tab 3.", 1},
  };
  for (const Case& c : cases) {
    Rig r;
    bool mining = c.mining;
    int toggles = 0;
    r.tab.mining.mining = [&] { return mining; };
    r.tab.mining.has_wallet = [&] { return c.wallet; };
    // Flips the state too, so mining() gives the new state after the switch was used.
    r.tab.mining.toggle = [&] {
      ++toggles;
      mining = !mining;
    };
    r.tab.pending_action = tl::PendingAction{c.tool, "", "{}"};
    r.type(" YES ");
    EXPECT_EQ(r.last(), c.reply) << c.tool << " mining " << c.mining;
    EXPECT_EQ(toggles, c.toggles) << c.tool << " mining " << c.mining;
    EXPECT_FALSE(r.tab.pending_action);
    EXPECT_TRUE(r.turns.empty());
  }
  // Anything but a yes leaves mining alone.
  Rig r;
  int toggles = 0;
  r.tab.mining.mining = [] { return true; };
  r.tab.mining.has_wallet = [] { return true; };
  r.tab.mining.toggle = [&] { ++toggles; };
  r.tab.pending_action = tl::PendingAction{"ormek_stop_mining", "", "{}"};
  // The whole line has to be a yes; one that merely begins with it cancels.
  r.type("yes please");
  EXPECT_EQ(r.last(), "Cancelled — I did not STOP mining on this node.");
  EXPECT_EQ(toggles, 0);
}

TEST(AiTabIntake, Setup) {
  struct Case {
    const char* what;
    std::vector<as::SetupEvent> events;
    bool close;
    std::vector<std::string> lines;
    std::optional<std::string> model;
  };
  using K = as::SetupEvent::Kind;
  const Case cases[] = {
      {"ready",
       {{K::Line, "pulling qwen3:8b 35%"}, {K::Done, "qwen3:8b"}},
       false,
       {"pulling qwen3:8b 35%",
        "✓ vesk-moe ready on qwen3:8b — ask me about mining, the wallet, the Vuzozu, or the node"},
       "qwen3:8b"},
      {"stopped", {{K::Failed, "no disk room"}}, false, {"⚠ auto-setup stopped: no disk room\n  press F5 to retry"},
       std::nullopt},
      {"worker gone", {{K::Line, "starting"}}, true,
       {"starting", "⚠ auto-setup stopped: its worker ended without a result\n  press F5 to retry"}, std::nullopt},
  };
  for (const Case& c : cases) {
    Rig r;
    tl::ai_setup_start(r.tab);
    tl::ai_setup_start(r.tab);  // one setup at a time
    ASSERT_EQ(r.setups.size(), 1u);
    // Nothing has been sent yet: an empty but open channel must not count as the end of the setup.
    tl::ai_intake(r.tab);
    EXPECT_TRUE(r.tab.view.setup_running);
    for (const auto& e : c.events) r.setups[0].send(e);
    // Sent events remain readable after their sender is gone, so the "starting" line must still
    // appear before the message about the lost worker.
    if (c.close) r.setups.clear();
    tl::ai_intake(r.tab);
    std::vector<std::string> got;
    for (const auto& [role, text] : r.tab.view.lines) got.push_back(text);
    EXPECT_EQ(got, c.lines) << c.what;
    EXPECT_EQ(r.tab.view.model, c.model) << c.what;
    EXPECT_FALSE(r.tab.view.setup_running) << c.what;
    // The receiver is given up after any ending, so that F5 can begin a new setup. In the first
    // two cases the sender still exists, so the finishing event alone must do this.
    EXPECT_FALSE(r.tab.setup_events) << c.what;
  }
}

TEST(AiTabIntake, FirstEntryStartsSetupOnlyWhenNoModelAnswers) {
  {
    Rig r;  // the server holds a model: it is used, nothing is set up
    tl::ai_enter_tab(r.tab);
    EXPECT_EQ(r.tab.view.model, "qwen3:8b");
    EXPECT_TRUE(r.setups.empty());
  }
  {
    Rig r;  // nothing installed: setup starts, once
    r.installed.clear();
    tl::ai_enter_tab(r.tab);
    // Coming back while the first setup is still running must not start another one.
    tl::ai_enter_tab(r.tab);
    EXPECT_FALSE(r.tab.view.model);
    EXPECT_EQ(r.setups.size(), 1u);
  }
}

TEST(AiTabWake, DescriptorSignalsUntilDrained) {
  const int fd = tl::ai_wake_fd();
  ASSERT_GE(fd, 0);
  // The descriptor belongs to the whole process, so a signal from before this test has to be
  // cleared first.
  tl::ai_wake_drain();
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 makes poll answer at once, so the check for "not readable" doesn't block.
    return ::poll(&p, 1, 0) == 1;
  };
  EXPECT_FALSE(readable());
  // Two wakes and then one drain: signals don't add up, so the loop needs one drain however many
  // events came in.
  tl::ai_wake();
  tl::ai_wake();
  EXPECT_TRUE(readable());
  tl::ai_wake_drain();
  EXPECT_FALSE(readable());
}

}  // namespace
