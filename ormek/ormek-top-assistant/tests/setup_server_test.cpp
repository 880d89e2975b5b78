// The model server runtime against a fake server: a small shell script the runtime finds in
// ~/.local/bin, starts and watches. What it does is chosen by a file beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "ormek_top_assistant/setup.hpp"
#include "stand_in.hpp"

namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ScopedEnv;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& text,
                fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

constexpr fs::perms kExec = fs::perms::owner_all;

// The fake server. Its modes: "taken" prints like a server whose port is in use and exits 1;
// "up" answers (the `up` file stands for its API) and runs on; "silent" never answers and
// notes when it is asked to stop. Every start appends a line to `starts`.
constexpr const char* kFakeServer = R"(#!/bin/sh
d=$(dirname "$0")
[ "$1" = "--version" ] && { echo "ollama version is 0.12.3"; exit 0; }
echo start >> "$d/starts"
env > "$d/env.seen"
case $(cat "$d/mode") in
  taken) echo "time=2026 level=INFO source=routes.go msg=\"server config\""
         echo "Error: listen tcp 127.0.0.1:11434: bind: address already in use" >&2
         echo "   "; echo; exit 1;;
  up) echo "Listening on 127.0.0.1:11434"; echo $$ >> "$d/pids"; : > "$d/up"; exec sleep 600;;
  silent) trap 'echo stopped > "$d/stopped"; exit 0' TERM; echo "loading"; sleep 600 & wait;;
esac
)";

class ServerRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ormek-ai-server-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    bin_ = root_ / "home" / ".local" / "bin";
    write_file(bin_ / "ollama", kFakeServer, kExec);
    home_.emplace("HOME", (root_ / "home").c_str());
    models_.emplace("ORMEK_OLLAMA_MODELS", (root_ / "models").c_str());
    Seams s;
    s.ollama_reachable = [up = bin_ / "up"] { return fs::exists(up); };
    // Time stands still: only the server's exit or its answer ends the wait.
    s.now = [] { return std::chrono::steady_clock::time_point{}; };
    s.sleep = [](milliseconds) { std::this_thread::sleep_for(milliseconds(5)); };
    set_seams(s);
  }
  void TearDown() override {
    set_seams({});
    // The servers that came up run on by design: the test ends them.
    std::ifstream pids(bin_ / "pids");
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
    fs::remove_all(root_);
  }
  void mode(const std::string& m) { write_file(bin_ / "mode", m); }
  std::string log_path() const { return (root_ / "home" / ".vesk" / "ormek-top-ollama-serve.log").string(); }

  fs::path root_, bin_;
  std::optional<ScopedEnv> home_, models_;
};

std::vector<std::string> lines_of(SetupReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(e->text);
  return out;
}

TEST_F(ServerRuntime, FoundInLocalBinBeforeTheFixedPlacesThenOnTheSearchPath) {
  const fs::path fixed = root_ / "usr-bin" / "ollama";
  write_file(fixed, "#!/bin/sh\nexit 0\n", kExec);
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvFn {
    return [vars](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  const std::string home = (root_ / "home").string();
  EXPECT_EQ(find_server(env_of({{"HOME", home}}), {fixed}), (bin_ / "ollama").string());
  EXPECT_EQ(find_server(env_of({}), {fixed}), fixed.string());

  // On the search path: empty and relative entries are never searched; the first program
  // found must answer --version with 0.
  const fs::path rel = root_ / "rel", good = root_ / "good", bad = root_ / "bad", plain = root_ / "plain";
  write_file(good / "ollama", "#!/bin/sh\nexit 0\n", kExec);
  write_file(bad / "ollama", "#!/bin/sh\nexit 1\n", kExec);
  write_file(plain / "ollama", "not a program\n");  // not executable: passed over
  std::error_code ec;
  fs::current_path(root_, ec);
  ASSERT_FALSE(ec);
  write_file(rel / "ollama", "#!/bin/sh\nexit 0\n", kExec);
  EXPECT_EQ(find_server(env_of({{"PATH", "::rel:" + plain.string() + ":" + good.string()}}), {}),
            (good / "ollama").string());
  EXPECT_EQ(find_server(env_of({{"PATH", bad.string() + ":" + good.string()}}), {}), std::nullopt);
  EXPECT_EQ(find_server(env_of({{"PATH", "rel"}}), {}), std::nullopt);
  EXPECT_EQ(find_server(env_of({}), {}), std::nullopt);
  fs::current_path(fs::temp_directory_path());
}

TEST_F(ServerRuntime, AServerThatExitsAtOnceIsExplainedByItsLog) {
  ScopedEnv seed("ORMEK_MINE_SEED", std::string(64, 'a').c_str());
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test");
  mode("taken");
  auto [tx, rx] = setup_channel();
  const std::string exe = (bin_ / "ollama").string();
  auto got = start_ollama(exe, tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "ollama exited immediately (exit code: 1).\n"
            "      time=2026 level=INFO source=routes.go msg=\"server config\"\n"
            "      Error: listen tcp 127.0.0.1:11434: bind: address already in use\n"
            "  Full log: " +
                log_path() +
                "\n  Most often :11434 is already taken by another ollama — check with `curl "
                "http://localhost:11434/api/version`.");
  EXPECT_EQ(lines_of(rx), (std::vector<std::string>{"  ▶ starting ollama (" + exe + ")"}));
  // The child saw no secret and no dashboard setting; its model directory is the chosen one.
  const std::string env = slurp(bin_ / "env.seen");
  EXPECT_EQ(env.find("ORMEK_"), std::string::npos) << env;
  EXPECT_EQ(env.find("sk-ant-test"), std::string::npos);
  EXPECT_NE(env.find("OLLAMA_MODELS=" + (root_ / "models").string() + "\n"), std::string::npos) << env;
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "home" / ".vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServerRuntime, AServerSilentFor45SecondsIsStopped) {
  mode("silent");
  std::mutex mu;
  auto t = std::chrono::steady_clock::time_point{};
  Seams s = seams();
  s.now = [&] {
    std::lock_guard lk(mu);
    return t;
  };
  // The wait's pauses move the test clock, once the child has set its trap and said so.
  s.sleep = [&](milliseconds d) {
    while (slurp(log_path()).find("loading") == std::string::npos) std::this_thread::sleep_for(milliseconds(5));
    std::lock_guard lk(mu);
    t += d;
  };
  set_seams(s);
  auto [tx, rx] = setup_channel();
  auto got = start_ollama((bin_ / "ollama").string(), tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "ollama started but never answered on http://localhost:11434 within 45 s.\n"
            "      loading\n"
            "  Full log: " +
                log_path() + "\n  Try `ollama serve` in a terminal to see what it says.");
  EXPECT_EQ(slurp(bin_ / "stopped"), "stopped\n");  // asked to stop, and it did before the answer
}

TEST_F(ServerRuntime, UpWhenItAnswersAndLeftRunning) {
  mode("up");
  auto [tx, rx] = setup_channel();
  const std::string exe = (bin_ / "ollama").string();
  ASSERT_TRUE(start_ollama(exe, tx));
  EXPECT_EQ(lines_of(rx),
            (std::vector<std::string>{"  ▶ starting ollama (" + exe + ")", "  ✓ ollama is up on :11434"}));
  std::ifstream pids(bin_ / "pids");
  pid_t pid = 0;
  ASSERT_TRUE(pids >> pid);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running
  EXPECT_EQ(slurp(log_path()), "Listening on 127.0.0.1:11434\n");
}

TEST_F(ServerRuntime, AProgramThatCannotStartAndALogThatIsALink) {
  const fs::path not_exec = root_ / "noexec" / "ollama";
  write_file(not_exec, "#!/bin/sh\nexit 0\n");
  auto [tx, rx] = setup_channel();
  auto got = start_ollama(not_exec.string(), tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not start ollama: Permission denied\n  The binary is at " + not_exec.string() +
                             " — check it is executable, or start it yourself with `ollama serve`.");

  // A link where the log belongs is neither followed nor read: the output is discarded.
  const fs::path target = root_ / "elsewhere";
  write_file(target, "keep me\n");
  fs::remove(log_path());
  fs::create_symlink(target, log_path());
  mode("taken");
  got = start_ollama((bin_ / "ollama").string(), tx);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("(exit code: 1).\n      (no output captured)\n  Full log: "), std::string::npos)
      << got.error();
  EXPECT_EQ(slurp(target), "keep me\n");
}

TEST_F(ServerRuntime, EnsureRunningStartsOnceForOverlappingCallers) {
  mode("up");
  std::vector<std::thread> callers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { yes += ensure_running() ? 1 : 0; });
  for (auto& c : callers) c.join();
  EXPECT_EQ(yes, 3);
  EXPECT_EQ(slurp(bin_ / "starts"), "start\n");
  EXPECT_TRUE(ensure_running());  // answers: nothing more is started
  EXPECT_EQ(slurp(bin_ / "starts"), "start\n");
}

TEST_F(ServerRuntime, EnsureRunningLeavesOtherServersAndMissingProgramsAlone) {
  mode("up");
  Seams s = seams();
  s.ollama_is_local = [] { return false; };
  set_seams(s);
  EXPECT_FALSE(ensure_running());
  EXPECT_FALSE(fs::exists(bin_ / "starts"));
  s.ollama_is_local = [] { return true; };
  set_seams(s);
  fs::remove(bin_ / "ollama");
  ScopedEnv path("PATH", root_.c_str());
  if (fs::exists("/usr/local/bin/ollama") || fs::exists("/usr/bin/ollama"))
    GTEST_SKIP() << "a real server is installed";
  EXPECT_FALSE(ensure_running());
}

}  // namespace
}  // namespace ormek_top::ai_setup
