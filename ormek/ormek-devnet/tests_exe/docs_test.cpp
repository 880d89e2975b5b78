// The documentation runs: every command of the top-level README, of each component's
// README and of the devnet's docs pages (the blocks doc_commands.hpp reads) is run in
// order on a fresh devnet, as a reader would in a checkout with a built tree, and must
// exit 0 and print what the page shows. The sections of a page run once in the page's
// order and once in reverse, each on a fresh devnet: none may rely on another's state.
//
// The commands run in bash from a directory standing in for the checkout (`build/release`
// is this build tree, `scripts` the source's), with a fresh HOME, in a network namespace
// of its own (the pages name the devnet's default ports). The devnet block's `scripts/run`
// would set up and build; the test starts what it then runs, the built `ormek-devnet`
// with scripts/run's arguments, and checks the shown lines against its output.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "doc_commands.hpp"
#include "exe_support.hpp"
#include "fmt/format.h"

namespace ormek_devnet::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What scripts/run ends with, once its set-up and build are done.
constexpr const char* kDevnetCommand =
    "build/release/ormek/ormek-devnet/ormek-devnet --nodes 3 --node-exe build/release/ormek/ormek-node/ormek-node";

// The pages, in the order a reader meets them: the top-level README, the components'
// READMEs, then the docs pages.
std::vector<fs::path> doc_pages(const fs::path& src) {
  std::vector<fs::path> readmes, docs;
  for (const char* top : {"vesk", "ormek"})
    for (auto it = fs::recursive_directory_iterator(src / top); it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "build" || name[0] == '.')) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || it->path().extension() != ".md") continue;
      if (name == "README.md") readmes.push_back(it->path());
      else if (it->path().parent_path().filename() == "docs") docs.push_back(it->path());
    }
  std::sort(readmes.begin(), readmes.end());
  std::sort(docs.begin(), docs.end());
  std::vector<fs::path> out = {src / "README.md"};
  out.insert(out.end(), readmes.begin(), readmes.end());
  out.insert(out.end(), docs.begin(), docs.end());
  return out;
}

struct Background {
  pid_t pid = -1;
  std::string what;
  fs::path log;
};

class DocRun {
 public:
  explicit DocRun(const fs::path& work) : work_(work), home_(work / "home") {
    fs::create_directories(home_);
    fs::create_directories(work_ / "build");
    fs::create_symlink(ORMEK_DOCS_BUILD_DIR, work_ / "build" / "release");
    fs::create_symlink(fs::path(ORMEK_DOCS_SOURCE_DIR) / "scripts", work_ / "scripts");
  }
  ~DocRun() {
    for (auto* set : {&section_bg_, &devnet_})
      for (auto& b : *set) kill_group(b.pid);
    for (const auto& t : terminals_) tmux(t.server, "kill-server");
  }

  void page(const fs::path& path, bool reversed) {
    const std::string rel = fs::relative(path, ORMEK_DOCS_SOURCE_DIR).string();
    DocPage p = parse_doc(slurp(path));
    for (const auto& pr : p.problems) ADD_FAILURE() << rel << " " << pr;
    vars_.clear();
    if (reversed && p.sections.size() > 2) std::reverse(p.sections.begin() + 1, p.sections.end());
    for (const auto& s : p.sections) {
      for (const auto& b : s.blocks) {
        for (const auto& c : b.commands) {
          const std::string where = fmt::format("{}:{} ({})", rel, c.line, s.title.empty() ? "opening" : s.title);
          SCOPED_TRACE(where);
          ++counted_;
          if (b.mode == DocMode::Skip) {
            skipped_.push_back(fmt::format("{}: {} — {}", where, c.text, b.note));
            continue;
          }
          const auto began = std::chrono::steady_clock::now();
          if (b.mode == DocMode::Run) run(c);
          else if (b.mode == DocMode::Devnet) start(std::string("exec ") + kDevnetCommand, c, where, true);
          else if (b.mode == DocMode::Interactive) start_in_terminal(c, b.note, where);
          else start(c.text, c, where, false);
          std::printf("%6.1f s  %s  $ %.100s\n",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), where.c_str(),
                      c.text.c_str());
          std::fflush(stdout);
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
      stop(section_bg_);
      stop_terminals();
    }
  }

  void stop_devnet() { stop(devnet_); }
  size_t counted() const { return counted_; }
  const std::vector<std::string>& skipped() const { return skipped_; }
  std::string devnet_logs() const {
    std::string s;
    for (int i = 0; i < 3; ++i) {
      const fs::path log = home_ / "ormek-data/devnet" / fmt::format("node-{}", i) / "node.log";
      if (fs::exists(log)) s += fmt::format("\n---- node {} (last 2500 bytes)\n{}", i, tail(slurp(log), 2500));
    }
    return s;
  }

 private:
  static std::string tail(const std::string& s, size_t n) { return s.size() > n ? "…" + s.substr(s.size() - n) : s; }

  ChildEnv env() const {
    ChildEnv e = vars_;
    e["HOME"] = home_.string();
    return e;
  }
  std::vector<std::string> bash(const std::string& command, const std::string& after = "") const {
    return {"/bin/bash", "-c", fmt::format("cd '{}' || exit 97\n{}\n{}", work_.string(), command, after)};
  }

  void run(const DocCommand& c) {
    const fs::path log = work_ / fmt::format("cmd-{}.log", ++runs_);
    const std::string name = assigned_name(c.text);
    const fs::path value = work_ / "assigned";
    const std::string after =
        name.empty() ? "" : fmt::format("rc=$?; printf '%s' \"${}\" > '{}'; exit $rc", name, value.string());
    const auto r = run_logged(bash(c.text, after), env(), log, std::chrono::seconds(600));
    EXPECT_EQ(r.code, 0) << "$ " << c.text << "\n" << tail(r.out, 6000) << devnet_logs();
    const std::string missing = first_missing(c.shown, r.out);
    EXPECT_EQ(missing, "") << "$ " << c.text << "\ndoes not print the line the page shows; it printed:\n"
                           << tail(r.out, 6000);
    if (!name.empty() && r.code == 0) vars_[name] = slurp(value);
  }

  // A long-running command: started, and its shown lines awaited in its output.
  void start(const std::string& command, const DocCommand& c, const std::string& where, bool devnet) {
    Background b{-1, command, work_ / fmt::format("bg-{}.log", ++runs_)};
    b.pid = spawn_logged(bash(command), env(), b.log);
    ASSERT_GT(b.pid, 0) << command;
    (devnet ? devnet_ : section_bg_).push_back(b);
    std::optional<int> ended;
    const bool shown = poll_until(std::chrono::seconds(300), [&] {
      if (first_missing(c.shown, slurp(b.log)).empty()) return true;
      if (!ended) ended = wait_for(b.pid, 0ms);
      return ended.has_value();
    });
    ASSERT_TRUE(shown && first_missing(c.shown, slurp(b.log)).empty())
        << where << " $ " << command << "\n"
        << (ended ? fmt::format("ended with {}", *ended) : std::string("still running"))
        << ", without the line the page shows: " << first_missing(c.shown, slurp(b.log)) << "\n"
        << tail(slurp(b.log), 6000) << devnet_logs();
    if (ended) (devnet ? devnet_ : section_bg_).pop_back();
  }

  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // One tmux command on a server of the test's own; its standard output.
  static std::string tmux(const std::string& server, const std::string& args) {
    std::string out;
    if (FILE* p = ::popen(("tmux -L " + server + " " + args + " 2>/dev/null").c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // An interactive command in a terminal of its own (tmux): the environment the other
  // commands get, its exit status written where the test reads it once it ends.
  void start_in_terminal(const DocCommand& c, const std::string& keys, const std::string& where) {
    Terminal t{fmt::format("ormek-docs-{}-{}", ::getpid(), ++runs_), keys, c.text,
               work_ / fmt::format("tty-{}.rc", runs_)};
    const fs::path script = work_ / fmt::format("tty-{}.sh", runs_);
    {
      std::ofstream sh(script);
      sh << "for v in $(compgen -e); do case $v in ORMEK_*) unset \"$v\";; esac; done\n";
      for (const auto& [k, v] : env()) sh << "export " << k << "=" << quoted(v) << "\n";
      sh << "export TERM=xterm-256color\ncd " << quoted(work_.string()) << " || exit 97\n"
         << c.text << "\necho $? > " << quoted(t.rc.string() + ".tmp") << "; mv " << quoted(t.rc.string() + ".tmp")
         << " " << quoted(t.rc.string()) << "\nsleep 600\n";
    }
    const int started = std::system(("tmux -L " + t.server + " new-session -d -s doc -x 120 -y 40 " +
                                     quoted("bash " + script.string()))
                                        .c_str());
    ASSERT_EQ(started, 0) << "tmux did not start: " << c.text;
    terminals_.push_back(t);
    std::string screen;
    const bool shown = poll_until(std::chrono::seconds(300), [&] {
      screen = tmux(t.server, "capture-pane -p -S - -t doc");
      return first_missing(c.shown, screen).empty() || fs::exists(t.rc);
    });
    ASSERT_TRUE(shown && first_missing(c.shown, screen).empty())
        << where << " $ " << c.text << "\n"
        << (fs::exists(t.rc) ? "ended with " + slurp(t.rc) : std::string("still running"))
        << ", without the line the page shows: " << first_missing(c.shown, screen) << "\n"
        << screen;
  }

  // The keys its reader quits with: each must then end with status 0.
  void stop_terminals() {
    for (const auto& t : terminals_) {
      if (!fs::exists(t.rc)) (void)tmux(t.server, "send-keys -t doc " + t.keys);
      const bool ended = poll_until(std::chrono::seconds(120), [&] { return fs::exists(t.rc); });
      const std::string screen = tmux(t.server, "capture-pane -p -S - -t doc");
      EXPECT_TRUE(ended && slurp(t.rc) == "0\n")
          << "after " << t.keys << ": $ " << t.what << "\n"
          << (ended ? "ended with " + slurp(t.rc) : std::string("still running")) << "\n"
          << screen;
      (void)tmux(t.server, "kill-server");
    }
    terminals_.clear();
  }

  // Ctrl-C, as the reader stops it: each must then end with status 0.
  void stop(std::vector<Background>& set) {
    for (auto it = set.rbegin(); it != set.rend(); ++it) {
      ::kill(-it->pid, SIGINT);
      auto code = wait_for(it->pid, 180s);
      if (!code) kill_group(it->pid);
      EXPECT_EQ(code, std::optional<int>(0)) << "after Ctrl-C: $ " << it->what << "\n" << tail(slurp(it->log), 6000);
    }
    set.clear();
  }

  fs::path work_, home_;
  ChildEnv vars_;
  struct Terminal {
    std::string server, keys, what;
    fs::path rc;
  };
  std::vector<Background> section_bg_, devnet_;
  std::vector<Terminal> terminals_;
  std::vector<std::string> skipped_;
  size_t counted_ = 0, runs_ = 0;
};

void run_every_page(const char* prefix, bool reversed) {
  // The pages name the devnet's default ports: nothing else may hold them.
  for (uint16_t p : {18710, 18711, 18712, 19710, 19711, 19712})
    ASSERT_TRUE(port_free(p)) << "port " << p << " is taken (run this test in a network namespace of its own)";
  std::string tmpl = fmt::format("/tmp/{}-XXXXXX", prefix);
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path work = tmpl;
  {
    DocRun run(work);
    for (const auto& page : doc_pages(ORMEK_DOCS_SOURCE_DIR)) {
      run.page(page, reversed);
      if (::testing::Test::HasFatalFailure()) return;
    }
    run.stop_devnet();
    EXPECT_GT(run.counted(), 20u) << "the pages' blocks were not found";
    for (const auto& s : run.skipped()) std::printf("skipped %s\n", s.c_str());
    if (::testing::Test::HasFailure()) std::printf("left for a look: %s\n", work.c_str());
  }
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(work, ec);
}

TEST(DocsRun, EveryCommandInThePagesOrder) { run_every_page("ormek-docs-run", false); }

TEST(DocsRun, EveryCommandWithTheSectionsReversed) { run_every_page("ormek-docs-reversed", true); }

// The runner itself on a page of its own (no devnet): a variable carried, shown lines
// matched, a background command awaited and stopped with Ctrl-C, an interactive one quit
// with its key; a failing command and a missing line are failures.
TEST(DocCommands, RunsAPageAsItsReaderWould) {
  std::string tmpl = "/tmp/ormek-docs-self-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path work = tmpl, page = work / "page.md";
  auto write = [&](const std::string& text) { std::ofstream(page, std::ios::trunc) << text; };
  {
    DocRun run(work / "ok");
    write("# Fixture\n```sh\nX=hello\n```\n## One\n```console\n$ echo \"$X world\"; echo \"$HOME\" \\\n"
          "> ; echo second\nhello \u2026\n\u2026/home\nsecond\n```\n"
          "<!-- doc-test: background -->\n```console\n"
          "$ trap 'echo stopped; exit 0' INT; echo ready; while :; do sleep 0.1; done\nready\n```\n"
          "<!-- doc-test: interactive q -->\n```console\n"
          "$ read -r -n1 -p 'press q: ' k; echo; [ \"$k\" = q ]\npress q:\n```\n");
    run.page(page, false);
    EXPECT_EQ(run.counted(), 4u);
  }
  {
    DocRun run(work / "bad");
    write("```console\n$ false\n```\n");
    EXPECT_NONFATAL_FAILURE(run.page(page, false), "$ false");
    write("```console\n$ echo a\nb\n```\n");
    EXPECT_NONFATAL_FAILURE(run.page(page, false), "does not print the line the page shows");
  }
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(work, ec);
}

// How a page is read: blocks, markers, shown lines, sections and the problems named.
TEST(DocCommands, ReadsBlocksMarkersAndShownLines) {
  const std::string page =
      "# T\n"
      "Start it:\n"
      "<!-- doc-test: devnet -->\n"
      "```console\n"
      "$ scripts/run\n"
      "  node 0 (producer): API http://127.0.0.1:18710 \u2026 log \u2026\n"
      "```\n"
      "```sh\n"
      "# a comment\n"
      "D=$HOME/d\n"
      "echo a \\\n"
      "  b\n"
      "```\n"
      "## Walk\n"
      "```json\n"
      "{\"not\": \"a command\"}\n"
      "```\n"
      "<!-- doc-test: background -->\n"
      "```console\n"
      "$ (set -a; \\\n"
      "> serve)\n"
      "listening\n"
      "```\n"
      "<!-- doc-test: skip needs a GPU -->\n"
      "```sh\n"
      "gpu-run\n"
      "```\n"
      "Then `curl -s http://127.0.0.1:18710/v1/x` by hand.\n"
      "<!-- doc-test: later -->\n"
      "```sh\n"
      "x\n"
      "```\n"
      "<!-- doc-test: skip -->\n"
      "```sh\n"
      "y\n"
      "```\n"
      "<!-- doc-test: interactive -->\n"
      "```sh\n"
      "top\n"
      "```\n"
      "<!-- doc-test: interactive q -->\n"
      "```sh\n"
      "top\n"
      "```\n";
  const DocPage p = parse_doc(page);
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[1].title, "Walk");
  const auto& open = p.sections[0].blocks;
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].mode, DocMode::Devnet);
  ASSERT_EQ(open[0].commands.size(), 1u);
  EXPECT_EQ(open[0].commands[0].text, "scripts/run");
  EXPECT_EQ(open[0].commands[0].line, 5);
  ASSERT_EQ(open[0].commands[0].shown.size(), 1u);
  ASSERT_EQ(open[1].commands.size(), 2u);
  EXPECT_EQ(open[1].mode, DocMode::Run);
  EXPECT_EQ(open[1].commands[0].text, "D=$HOME/d");
  EXPECT_EQ(open[1].commands[1].text, "echo a \\\nb");
  const auto& walk = p.sections[1].blocks;
  ASSERT_EQ(walk.size(), 6u);  // the json block is no command
  EXPECT_EQ(walk[4].mode, DocMode::Interactive);
  EXPECT_EQ(walk[4].note, "C-c");
  EXPECT_EQ(walk[5].note, "q");
  EXPECT_EQ(walk[0].mode, DocMode::Background);
  EXPECT_EQ(walk[0].commands[0].text, "(set -a; \\\nserve)");
  EXPECT_EQ(walk[0].commands[0].shown, std::vector<std::string>{"listening"});
  EXPECT_EQ(walk[1].mode, DocMode::Skip);
  EXPECT_EQ(walk[1].note, "needs a GPU");
  EXPECT_EQ(walk[2].mode, DocMode::Run);  // an unknown marker runs it, and is named
  EXPECT_EQ(p.problems, (std::vector<std::string>{"line 28: a command outside a shell block: "
                                                  "`curl -s http://127.0.0.1:18710/v1/x`",
                                                  "line 29: unknown doc-test marker: later",
                                                  "line 33: a skip says why"}));
  EXPECT_EQ(parse_doc("```sh\nx\n").problems, std::vector<std::string>{"line 1: a block never closed"});
}

TEST(DocCommands, MatchesShownLinesInOrderWithGaps) {
  const std::string out = "{\"applied_height\":12,\"finalized_height\":9}\nnoise\nwalk done: every check held\n";
  struct Case {
    std::vector<std::string> shown;
    std::string missing;
  } cases[] = {
      {{"{\"applied_height\":\u2026,\"finalized_height\":\u2026}"}, ""},
      {{"\u2026finalized_height\u2026", "walk done: every check held"}, ""},
      {{"{\"applied_height\":...finalized"}, ""},
      {{"walk done", "applied_height"}, "applied_height"},  // order matters
      {{"finalized_height\u2026applied_height"}, "finalized_height\u2026applied_height"},
      {{"every check held", "every check held"}, "every check held"},  // one output line each
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_missing(c.shown, out), c.missing) << ::testing::PrintToString(c.shown);
  EXPECT_EQ(assigned_name("D=$HOME/x"), "D");
  EXPECT_EQ(assigned_name("S=$($B/ormek-devnet sign x)"), "S");
  EXPECT_EQ(assigned_name("curl -s x=1"), "");
  EXPECT_EQ(assigned_name("1X=2"), "");
  EXPECT_EQ(assigned_name("(set -a; . $D/join.env)"), "");
}

}  // namespace
}  // namespace ormek_devnet::test
