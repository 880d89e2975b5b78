// The AI setup's channel, its manifest records, the log tail, the installed-model test, the
// server's environment and model directory, and the smoke test with its ticker on a test clock.
#include "ormek_top_assistant/setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_top_assistant/skills_manifest.hpp"

namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = SetupEvent::Kind;

std::vector<SetupEvent> drain(SetupReceiver& rx) {
  std::vector<SetupEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> texts(const std::vector<SetupEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text);
  return out;
}

// Puts the default seams back after each case.
class Seamed : public ::testing::Test {
 protected:
  void TearDown() override { set_seams({}); }
};

TEST(SetupChannel, SendersCloseItAndAGoneReceiverDropsSendsQuietly) {
  int woken = 0;
  auto [tx, rx] = setup_channel([&] { ++woken; });
  {
    SetupSender other = tx;
    emit(other, "  · one");
    EXPECT_TRUE(other.send({Kind::Done, "qwen3:4b"}));
  }
  EXPECT_EQ(drain(rx), (std::vector<SetupEvent>{{Kind::Line, "  · one"}, {Kind::Done, "qwen3:4b"}}));
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(rx.closed());  // `tx` still lives

  auto [tx2, rx2] = setup_channel();
  { SetupReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send({Kind::Line, "nobody reads this"}));
  emit(tx2, "nor this");  // ignored: the work goes on
}

TEST(SetupChannel, ClosedAfterEverySenderEnded) {
  std::optional<SetupReceiver> rx;
  {
    auto ch = setup_channel();
    rx.emplace(std::move(ch.second));
    emit(ch.first, "last words");
  }
  EXPECT_FALSE(rx->closed());
  EXPECT_EQ(rx->recv_for(seconds(30))->text, "last words");
  EXPECT_TRUE(rx->closed());
  EXPECT_FALSE(rx->recv_for(seconds(30)));  // returns at once: closed
}

TEST(HaveModel, CaseAndTheLatestTag) {
  const std::vector<std::string> installed{"Qwen3:latest"};
  EXPECT_TRUE(have_model(installed, "qwen3"));
  EXPECT_TRUE(have_model(installed, "QWEN3:LATEST"));
  EXPECT_FALSE(have_model(installed, "qwen3:4b"));
  EXPECT_FALSE(have_model({"qwen3"}, "qwen3:latest"));  // a tag is compared in full
  EXPECT_TRUE(have_model({"llama3.2:3b", "qwen3"}, "qwen3"));
  EXPECT_FALSE(have_model({}, "qwen3"));
}

TEST(LogTail, LastSixNonBlankLinesCutAndIndented) {
  std::string log;
  for (int i = 1; i <= 8; ++i) log += "line " + std::to_string(i) + "\r\n   \n\n";
  EXPECT_EQ(log_tail_of(log), "      line 3\n      line 4\n      line 5\n      line 6\n      line 7\n      line 8");
  // 200 characters, not bytes: each "é" is two bytes.
  std::string wide = std::string(150, 'a');
  std::string expected = "      " + wide;
  for (int i = 0; i < 350; ++i) wide += "é";
  for (int i = 0; i < 50; ++i) expected += "é";
  EXPECT_EQ(log_tail_of(wide), expected);
  EXPECT_EQ(log_tail_of(std::string(500, 'z') + "\n"), "      " + std::string(200, 'z'));
  EXPECT_EQ(log_tail_of(""), "");
  EXPECT_EQ(log_tail_of(" \n\t\n"), "");
  EXPECT_EQ(log_tail_of("good\n\xff bad\n"), "");  // not UTF-8: no tail
}

TEST(ExitStatus, CodesSignalsAndTheTopBit) {
  EXPECT_EQ(exit_status_text(1, std::nullopt), "exit code: 1");
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u), std::nullopt), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(std::nullopt, 9), "signal: 9");
}

TEST(ServerEnvironment, NoSettingsOrSecretsAndTheChosenModelDirectory) {
  const std::vector<std::string> parent{"PATH=/usr/bin",          "ORMEK_MINE_SEED=00ff",  "ANTHROPIC_API_KEY=sk-x",
                                        "VESK_SECRET=1",          "OLLAMA_HOST=127.0.0.1", "OLLAMA_MODELS=/old",
                                        "ORMEK_OLLAMA_MODELS=/b", "HOME=/home/u"};
  EXPECT_EQ(server_environment(parent, std::nullopt),
            (std::vector<std::string>{"PATH=/usr/bin", "OLLAMA_HOST=127.0.0.1", "OLLAMA_MODELS=/old", "HOME=/home/u"}));
  EXPECT_EQ(
      server_environment(parent, "/big/disk"),
      (std::vector<std::string>{"PATH=/usr/bin", "OLLAMA_HOST=127.0.0.1", "HOME=/home/u", "OLLAMA_MODELS=/big/disk"}));
}

class ModelsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ormek-ai-models-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "extra-parent");
  }
  void TearDown() override { fs::remove_all(root_); }

  EnvFn env(std::map<std::string, std::string> vars) const {
    return [vars](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  }
  // Free bytes by the first matching path prefix.
  FreeFn free(std::vector<std::pair<fs::path, uint64_t>> table) const {
    return [table](const fs::path& p) -> std::optional<uint64_t> {
      for (const auto& [prefix, n] : table)
        if (p.string().starts_with(prefix.string())) return n;
      return std::nullopt;
    };
  }
  fs::path root_;
};

constexpr uint64_t kG = uint64_t{1} << 30;

TEST_F(ModelsDir, SettingsFirstThenTheHomeDriveThenTheFallbacks) {
  const fs::path home = root_ / "home";
  const fs::path extra = root_ / "extra-parent" / "models";  // missing, its parent exists
  const fs::path last = root_ / "no-parent" / "models";
  const std::vector<fs::path> fixed{extra, last};
  const auto any_free = free({{root_, 50 * kG}});
  // A blank ORMEK_OLLAMA_MODELS does not count; OLLAMA_MODELS is kept unchanged.
  EXPECT_EQ(server_models_dir(env({{"ORMEK_OLLAMA_MODELS", "   "}, {"OLLAMA_MODELS", " /m "}}), any_free, fixed),
            " /m ");
  EXPECT_EQ(server_models_dir(env({{"ORMEK_OLLAMA_MODELS", "/o"}, {"OLLAMA_MODELS", "/m"}}), any_free, fixed), "/o");
  // The home drive has room: nothing is set, whatever the fallbacks hold.
  EXPECT_EQ(server_models_dir(env({{"HOME", home.string()}}), free({{home, 20 * kG}, {root_, 50 * kG}}), fixed),
            std::nullopt);
  EXPECT_EQ(server_models_dir(env({{"HOME", home.string()}}), free({{home, 12 * kG}, {root_, 50 * kG}}), fixed),
            std::nullopt);
  // Unmeasurable: nothing either.
  EXPECT_EQ(server_models_dir(env({{"HOME", home.string()}}), free({}), fixed), std::nullopt);
  // Short: the first fallback that has room on its nearest existing level, created.
  EXPECT_EQ(server_models_dir(env({{"HOME", home.string()}}), free({{home, 5 * kG}, {root_, 50 * kG}}), fixed),
            extra.string());
  EXPECT_TRUE(fs::is_directory(extra));
  fs::remove_all(extra);
  EXPECT_EQ(server_models_dir(env({{"HOME", home.string()}}),
                              free({{home, 5 * kG}, {root_ / "extra-parent", 12 * kG - 1}, {root_, 50 * kG}}), fixed),
            std::nullopt);  // the second's parent does not exist
  EXPECT_FALSE(fs::exists(extra));
}

// ---- manifests

AiManifest manifest_of(std::string default_model) {
  AiManifest m;
  m.default_model = std::move(default_model);
  return m;
}

TEST(AiManifestRecord, DefaultsNullsAndMissingFields) {
  auto only = decode_ai_manifest(R"({"default_model":"qwen3:4b"})");
  ASSERT_TRUE(only) << only.error();
  EXPECT_EQ(only.value(), (manifest_of("qwen3:4b")));

  auto full = decode_ai_manifest(R"({"future":{"x":[1,2]},"ollama_version":"0.12.3","default_model":"a",
    "fallback_model":null,"small_model":"s","models":["m1","m2"],
    "installers":{"linux-x64":{"url":"https://x/i","sha256":"ab","size_bytes":18446744073709551615,"extra":1},
                  "b":{"url":"u","sha256":"s","size_bytes":1,"args":["/S"]},
                  "b":{"url":"u2","sha256":"s2","size_bytes":2}}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full.value().ollama_version, "0.12.3");
  EXPECT_EQ(full.value().fallback_model, std::nullopt);
  EXPECT_EQ(full.value().small_model, "s");
  EXPECT_EQ(full.value().models, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(full.value().installers.size(), 2u);
  EXPECT_EQ(full.value().installers.at("linux-x64").size_bytes, UINT64_MAX);
  EXPECT_EQ(full.value().installers.at("b"), (Installer{"u2", "s2", 2, {}}));  // the later duplicate key wins
}

TEST(AiManifestRecord, EveryRefusalText) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"models":[]})", "missing field `default_model` at line 1 column 13"},
      {R"({"default_model":"a","default_model":"b"})", "duplicate field `default_model` at line 1 column 36"},
      {R"("text")", "invalid type: string \"text\", expected struct AiManifest at line 1 column 6"},
      {"[]", "invalid length 1, expected struct AiManifest with 6 elements at line 1 column 2"},
      {R"(["0.1"])", "invalid length 1, expected struct AiManifest with 6 elements at line 1 column 7"},
      {R"({"default_model":"a","models":"m"})", "invalid type: string \"m\", expected a sequence at line 1 column 33"},
      {R"({"default_model":"a","installers":{"k":{"url":"u","size_bytes":1}}})",
       "missing field `sha256` at line 1 column 65"},
  };
  for (const auto& c : cases) {
    auto got = decode_ai_manifest(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error(), c.error) << c.json;
  }
  // Arrays: every field in order; missing trailing defaults are taken.
  auto arr = decode_ai_manifest(R"(["0.2","qwen3",null,"small",["x"],{}])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr.value(), (AiManifest{"0.2", "qwen3", std::nullopt, "small", {"x"}, {}}));
  auto short_arr = decode_ai_manifest(R"(["0.2","qwen3"])");
  ASSERT_TRUE(short_arr) << short_arr.error();
  EXPECT_EQ(short_arr.value().default_model, "qwen3");
  EXPECT_FALSE(decode_ai_manifest(R"(["0.2","qwen3",null,null,[],{},"extra"])"));
}

TEST(InstallerRecord, SizesArgsAndArrays) {
  const std::string sha = std::string(64, 'a');
  for (const char* bad_size : {"-1", "1.5", "1e3", "\"5\"", "18446744073709551616"}) {
    auto got = decode_installer(std::string(R"({"url":"https://x","sha256":"s","size_bytes":)") + bad_size + "}");
    EXPECT_FALSE(got) << bad_size;
  }
  auto no_args = decode_installer(R"({"url":"https://x","sha256":"s","size_bytes":0})");
  ASSERT_TRUE(no_args) << no_args.error();
  EXPECT_TRUE(no_args.value().args.empty());
  EXPECT_EQ(decode_installer(R"({"url":"https://x","size_bytes":3})").error(),
            "missing field `sha256` at line 1 column 34");
  EXPECT_EQ(decode_installer(R"(["https://x","s"])").error(),
            "invalid length 2, expected struct Installer with 4 elements at line 1 column 17");
  auto arr = decode_installer(R"(["https://x","s",7,["--quiet"]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr.value(), (Installer{"https://x", "s", 7, {"--quiet"}}));
}

TEST(AiManifestChecks, EachRefusalInOrder) {
  const Installer good{"https://dl.example/ollama.tgz", std::string(32, 'a') + std::string(32, 'F'), 10, {}};
  auto with = [&](Installer i) {
    AiManifest m = manifest_of("qwen3:4b");
    m.installers = {{"a-ok", good}, {"linux-x64", std::move(i)}};
    return m;
  };
  const std::string f = "ormek-ai-latest.json";
  EXPECT_TRUE(check_ai_manifest(with(good), f));
  EXPECT_EQ(check_ai_manifest(manifest_of(" \t"), f).error(), "ormek-ai-latest.json: default_model is empty");
  Installer i = good;
  i.sha256.pop_back();
  EXPECT_EQ(check_ai_manifest(with(i), f).error(), "ormek-ai-latest.json: installer linux-x64 has a malformed sha256");
  i.sha256 = std::string(63, 'a') + "g";
  i.size_bytes = 0;
  i.url = "http://x";
  EXPECT_EQ(check_ai_manifest(with(i), f).error(), "ormek-ai-latest.json: installer linux-x64 has a malformed sha256");
  i.sha256 = good.sha256;
  EXPECT_EQ(check_ai_manifest(with(i), f).error(), "ormek-ai-latest.json: installer linux-x64 has size 0");
  i.size_bytes = 1;
  EXPECT_EQ(check_ai_manifest(with(i), f).error(), "ormek-ai-latest.json: installer linux-x64 url is not https");
  i.url = "HTTPS://x";  // the scheme's case counts
  EXPECT_FALSE(check_ai_manifest(with(i), f));
}

TEST(SkillsManifestRecord, EntriesDefaultsAndDuplicates) {
  auto empty = skills::decode_skills_manifest("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty.value().skills.empty());
  EXPECT_TRUE(skills::decode_skills_manifest("[]").value().skills.empty());
  auto one = skills::decode_skills_manifest(
      R"({"skills":[{"name":"pay","blake3_hex":"ab","skill_md":"# Pay","future_field":{"a":1}}]})");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one.value().skills, (std::vector<skills::SkillEntry>{{"pay", "", "", "ab", "# Pay", ""}}));
  EXPECT_EQ(skills::decode_skill_entry(R"({"name":"a","name":"b"})").error(),
            "duplicate field `name` at line 1 column 18");
  EXPECT_EQ(skills::decode_skill_entry(R"(["a"])").error(),
            "invalid length 3, expected struct SkillEntry with 6 elements at line 1 column 5");
  EXPECT_EQ(skills::decode_skill_entry(R"({"name":"a","skill_md":"b"})").error(),
            "missing field `blake3_hex` at line 1 column 27");
}

TEST(VersionNumbers, RunsOfDigits) {
  EXPECT_EQ(version_numbers("0.12.3"), (std::vector<uint64_t>{0, 12, 3}));
  EXPECT_EQ(version_numbers("1.2.3-rc4"), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(version_numbers(""), std::vector<uint64_t>{});
  EXPECT_EQ(version_numbers("1." + std::string(25, '9') + ".2"), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(version_numbers("18446744073709551615 18446744073709551616"), (std::vector<uint64_t>{UINT64_MAX}));
  EXPECT_EQ(version_numbers("v007"), (std::vector<uint64_t>{7}));
}

// A model server whose pull answer never settles (statuses that take turns, progress that
// goes back and forth) gets a bounded number of conversation lines from one pull, each of
// bounded length, and the ready line still ends it.
TEST(PullProgressLines, AnAnswerThatNeverSettlesGetsABoundedNumberOfLines) {
  struct Case {
    const char* name;
    std::string (*line)(size_t);
  };
  const Case cases[] = {
      {"statuses taking turns", [](size_t i) { return std::string(R"({"status":")") + (i % 2 ? "a" : "b") + "\"}"; }},
      {"progress back and forth",
       [](size_t i) { return std::string(R"({"status":"pulling","total":20,"completed":)") + (i % 2 ? "1" : "2") + "}"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullProgress p("qwen3:4b");
    std::vector<std::string> all, out;
    std::string error;
    for (size_t i = 0; i < kMaxPullLines * 3; ++i) {
      out.clear();
      ASSERT_EQ(p.feed(c.line(i), out, error), PullProgress::Step::kMore);
      all.insert(all.end(), out.begin(), out.end());
    }
    out.clear();
    ASSERT_EQ(p.feed(R"({"status":"success"})", out, error), PullProgress::Step::kSuccess);
    all.insert(all.end(), out.begin(), out.end());
    ASSERT_EQ(all.size(), kMaxPullLines + 2);
    EXPECT_EQ(all[kMaxPullLines], "  · (the model server sent more than 2000 status lines; the rest are not shown)");
    EXPECT_EQ(all.back(), "  ✓ model qwen3:4b ready");
  }

  // A status as long as a line may be is shown by its first characters only.
  const std::string huge(size_t{1} << 20, 'x');
  for (const std::string& line : {R"({"status":")" + huge + "\"}",
                                  R"({"status":")" + huge + R"(","total":20,"completed":1})"}) {
    PullProgress p("qwen3:4b");
    std::vector<std::string> out;
    std::string error;
    ASSERT_EQ(p.feed(line, out, error), PullProgress::Step::kMore);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(std::string(kPullStatusChars, 'x')), std::string::npos);
    EXPECT_EQ(out[0].find(std::string(kPullStatusChars + 1, 'x')), std::string::npos);
  }
}

// ---- the ticker and the smoke test on a test clock

// A clock that moves only when someone sleeps on it. Past `hold` a sleeper waits until
// release(); after release() time stands still, so nothing more is reported.
class TestClock {
 public:
  explicit TestClock(std::chrono::milliseconds hold) : hold_(hold) {}
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point(t_);
  }
  void sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    if (released_) {
      lk.unlock();
      std::this_thread::sleep_for(milliseconds(1));
      return;
    }
    if (t_ >= hold_) {
      cv_.wait(lk, [&] { return released_; });
      return;
    }
    t_ += d;
    cv_.notify_all();
  }
  // Waits until the clock has reached `hold`.
  void wait_held() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return t_ >= hold_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Seams seams() {
    Seams s;
    s.now = [this] { return now(); };
    s.sleep = [this](milliseconds d) { sleep(d); };
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::duration t_{0};
  const std::chrono::milliseconds hold_;
  bool released_ = false;
};

class Ticker : public Seamed {};

TEST_F(Ticker, LinesAtEachFifteenSecondsUntilStopped) {
  for (const auto& [secs, lines] : std::vector<std::pair<int, std::vector<std::string>>>{
           {14, {}},
           {31, {"    … still loading qwen3:4b (15s)", "    … still loading qwen3:4b (30s)"}},
           {50,
            {"    … still loading qwen3:4b (15s)", "    … still loading qwen3:4b (30s)",
             "    … still loading qwen3:4b (45s)"}}}) {
    TestClock clock{seconds(secs)};
    set_seams(clock.seams());
    auto [tx, rx] = setup_channel();
    std::atomic<bool> stop{false};
    std::thread t(loading_ticker, std::cref(stop), tx, std::string("qwen3:4b"));
    clock.wait_held();
    stop = true;
    clock.release();
    t.join();
    EXPECT_EQ(texts(drain(rx)), lines) << secs << " s";
  }
}

TEST_F(Ticker, SmokeTestShowsTheLoadingLinesThenTheShortenedReply) {
  TestClock clock{seconds(31)};
  Seams s = clock.seams();
  std::vector<std::string> asked;
  s.chat = [&](const std::string& model, const Seams::History& history, const std::string& user,
               const std::string& extra) -> vesk_core::Result<std::string, std::string> {
    EXPECT_TRUE(history.empty());
    EXPECT_TRUE(extra.empty());
    asked = {model, user};
    clock.wait_held();  // the model takes 31 s to load
    clock.release();
    return std::string("READY\nREADY ") + std::string(100, '!');
  };
  set_seams(s);
  auto [tx, rx] = setup_channel();
  ASSERT_TRUE(smoke_test("qwen3:4b", tx));
  EXPECT_EQ(asked, (std::vector<std::string>{"qwen3:4b", "Reply with the single word: READY"}));
  EXPECT_EQ(texts(drain(rx)),
            (std::vector<std::string>{
                "  · loading qwen3:4b to prove it runs here (first load reads several GB — can take a few minutes)",
                "    … still loading qwen3:4b (15s)", "    … still loading qwen3:4b (30s)",
                "  ✓ qwen3:4b answered in 31s — \"READY READY " + std::string(48, '!') + "\""}));
}

TEST_F(Ticker, AFailedChatIsTheSmokeTestsErrorAndNoTickerLineFollows) {
  TestClock clock{seconds(14)};
  Seams s = clock.seams();
  s.chat = [&](const std::string&, const Seams::History&, const std::string&,
               const std::string&) -> vesk_core::Result<std::string, std::string> {
    clock.wait_held();
    clock.release();
    return vesk_core::Err(std::string("model 'x' not found"));
  };
  set_seams(s);
  auto [tx, rx] = setup_channel();
  auto got = smoke_test("x", tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "model 'x' not found");
  EXPECT_EQ(drain(rx).size(), 1u);  // the loading line only
}

TEST_F(Seamed, TheSetupThreadRunsTheBootstrapWithItsBaseAndSender) {
  Seams s;
  std::string seen;
  s.bootstrap = [&](const std::string& base, const SetupSender& events) {
    seen = base;
    emit(events, "  · working");
    (void)events.send({Kind::Done, "qwen3:4b"});
  };
  set_seams(s);
  auto [tx, rx] = setup_channel();
  std::thread t(setup_thread_main, std::string("https://dl.example/ormek-top"), tx);
  t.join();
  EXPECT_EQ(seen, "https://dl.example/ormek-top");
  EXPECT_EQ(drain(rx), (std::vector<SetupEvent>{{Kind::Line, "  · working"}, {Kind::Done, "qwen3:4b"}}));
}

}  // namespace
}  // namespace ormek_top::ai_setup
