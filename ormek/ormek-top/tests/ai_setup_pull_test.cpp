// Model pulls against a stand-in model server on 127.0.0.1: progress lines, the answer's
// failures, the disk check at its boundary, deletes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "stand_in.hpp"

namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::Scripted;
using testing::Seen;
using testing::StandIn;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Drains what is queued now and does not wait, so it is called after pull_model has returned.
// Lines taken once are gone: a test that looks at them twice keeps the vector.
std::vector<std::string> lines_of(SetupReceiver& rx) {
  std::vector<std::string> out;
  while (auto e = rx.try_recv()) out.push_back(e->text);
  return out;
}

// One progress object ending in a newline, the form in which the stream is split into lines. The
// receipt lines show the status text, not the digest, so a report for 740 of 2000 MiB reads
// "pulling 6a0746a1ec1a  740 / 2000 MB".
std::string report(uint64_t completed, uint64_t total) {
  return R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a07","total":)" + std::to_string(total) +
         R"(,"completed":)" + std::to_string(completed) + "}\n";
}

// Gives each test its own HOME and a fake disk probe, so results depend neither on the machine's
// model store nor on its real free space. The seams and the probe are process-wide, which is why
// TearDown puts both back.
class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test binaries running at the same time out of each other's
    // directories.
    home_dir_ = fs::temp_directory_path() / ("ormek-ai-pull-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(home_dir_);
    home_.emplace("HOME", home_dir_.c_str());
    // An OLLAMA_MODELS from the developer's shell would be a further store candidate and would
    // change the paths the disk tests expect.
    models_.emplace("OLLAMA_MODELS", nullptr);
    // The probe records each path it is asked about and answers with free_. It captures this, so
    // it must be uninstalled before the fixture is destroyed.
    disk_guard::set_free_bytes_for_tests([this](const fs::path& p) -> std::optional<uint64_t> {
      std::lock_guard lk(mu_);
      probed_.push_back(p);
      return free_;
    });
  }
  void TearDown() override {
    set_seams({});
    disk_guard::set_free_bytes_for_tests(nullptr);
    fs::remove_all(home_dir_);
  }
  // Seams pointing at `base`, with the model list and the size table given.
  void use(const std::string& base, std::vector<std::string> listed = {}, std::optional<uint64_t> size = {}) {
    // The lambdas hold copies because pull_model runs after use() has returned and its arguments
    // are gone. With the default size of nullopt the disk check is skipped.
    Seams s;
    s.ollama_base = [base] { return base; };
    s.list_models = [listed] { return listed; };
    s.approx_model_bytes = [size](std::string_view) { return size; };
    set_seams(s);
  }

  fs::path home_dir_;
  // Optional because the values are known only in SetUp, once home_dir_ has been made.
  std::optional<ScopedEnv> home_, models_;
  std::mutex mu_;
  // The probe's answer in bytes; empty stands for a probe that could not tell.
  std::optional<uint64_t> free_;
  std::vector<fs::path> probed_;
};

TEST_F(Pull, ProgressInFivePercentStepsAndStatusLinesOncePerStatus) {
  const uint64_t total = 2000 * kMiB;
  // The blank line and the one that is not JSON are passed over, and the repeated "pulling
  // manifest" prints once. 37% rounds down to the 35% step, 38% falls in the same step and prints
  // nothing, 41% opens the 40% step. A zero total, a negative count or a fractional total makes
  // the object a plain status line. Reading stops at "success", so the line after it leaves no
  // trace.
  const std::string body = std::string("{\"status\":\"pulling manifest\"}\n") + "\n" + "not json\n" +
                           R"({"status":"pulling manifest"})" + "\n" + report(total * 37 / 100, total) +
                           report(total * 38 / 100, total) + report(total * 41 / 100, total) + report(total, total) +
                           R"({"status":"verifying sha256 digest","total":0,"completed":5})" + "\n" +
                           R"({"status":"writing manifest","completed":-1,"total":1.5})" + "\n" +
                           R"({"status":"success"})" + "\n" + R"({"status":"never read"})" + "\n";
  StandIn server([&](const Seen&) { return Scripted{200, "application/x-ndjson", body}; });
  use(server.base());
  auto [tx, rx] = setup_channel();
  ASSERT_TRUE(pull_model("qwen3:4b", tx));
  EXPECT_EQ(lines_of(rx), (std::vector<std::string>{
                              "  ⬇ pulling model qwen3:4b (this is a multi-GB download; progress below)",
                              "  · pulling manifest",
                              "  ⬇ pulling 6a0746a1ec1a  740 / 2000 MB  (35%)",
                              "  ⬇ pulling 6a0746a1ec1a  820 / 2000 MB  (40%)",
                              "  ⬇ pulling 6a0746a1ec1a  2000 / 2000 MB  (100%)",
                              "  · verifying sha256 digest",
                              "  · writing manifest",
                              "  · success",
                              "  ✓ model qwen3:4b ready",
                          }));
  ASSERT_EQ(server.count(), 1u);
  const Seen req = server.seen()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/pull");
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_EQ(req.body, R"({"name":"qwen3:4b","stream":true})");
  EXPECT_NE(req.head.find("User-Agent: ormek-top/"), std::string::npos);
  EXPECT_TRUE(probed_.empty());  // no size known: no disk check
}

TEST_F(Pull, TheAnswersFailures) {
  // Each case is one server answer, the names the model list then reports, and the exact error
  // text. A stream that ends without "success" is settled by that list: a listed model counts as
  // pulled, and "Qwen3:4B" matches "qwen3:4b" because case is ignored.
  struct Case {
    const char* what;
    Scripted answer;
    std::vector<std::string> listed;
    std::string result;  // empty: success
  } cases[] = {
      {"an error line",
       {200, "application/x-ndjson", "{\"status\":\"pulling manifest\"}\n{\"error\":\"file does not exist\"}\n"},
       {},
       "ollama pull error: file does not exist"},
      {"an error status",
       {404, "application/json", "\n  " + std::string(1000, 'x') + "  \n"},
       {},
       "ollama pull 404 Not Found: " + std::string(300, 'x')},
      {"a status without a standard reason", {599, "text/plain", "odd"}, {}, "ollama pull 599: odd"},
      {"the stream ends, the model is not listed",
       {200, "application/x-ndjson", "{\"status\":\"pulling\"}\n"},
       {},
       "pull stream ended before ollama reported success"},
      {"the stream ends, the model is listed", {200, "application/x-ndjson", ""}, {"Qwen3:4B"}, ""},
  };
  for (const auto& c : cases) {
    StandIn server([&](const Seen&) { return c.answer; });
    use(server.base(), c.listed);
    auto [tx, rx] = setup_channel();
    auto got = pull_model("qwen3:4b", tx);
    if (c.result.empty()) {
      EXPECT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(lines_of(rx).back(), "  ✓ model qwen3:4b ready") << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.result) << c.what;
    }
  }
}

// One connection answered with `raw` bytes as they are, then closed.
class RawServer {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads it back for base(). The
  // socket is already listening when the constructor returns, so a client may connect before the
  // thread reaches accept.
  explicit RawServer(std::string raw) : raw_(std::move(raw)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, raw_.data(), raw_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept when no client ever came; without it the
  // join could wait forever.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string raw_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread t_;
};

TEST_F(Pull, ACutStreamAndNoServer) {
  {
    // The header promises 1000 bytes but 21 follow before the close, so the transfer breaks off in
    // the body. The error prefix is then "pull stream: ", unlike the "pull request failed: " of a
    // server that never answers.
    RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n{\"status\":\"pulling\"}\n");
    use(cut.base());
    auto [tx, rx] = setup_channel();
    auto got = pull_model("qwen3:4b", tx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("pull stream: ")) << got.error();
  }
  // Bound but never put into listen, so connecting is refused. The descriptor stays open until the
  // pull is over, which keeps another process from being given the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // a port nobody listens on
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  use("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto [tx, rx] = setup_channel();
  auto got = pull_model("qwen3:4b", tx);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("pull request failed: ")) << got.error();
}

TEST_F(Pull, ALocalServerIsReachedOnLoopbackOnly) {
  // The name resolves elsewhere (a hosts file, say): nothing is sent there.
  StandIn server([](const Seen&) { return Scripted{200, "application/x-ndjson", "{\"status\":\"success\"}\n"}; });
  vesk_http_client::set_resolve_for_tests({"models.test:" + std::to_string(server.port()) + ":192.0.2.7"});
  use("http://models.test:" + std::to_string(server.port()));
  auto [tx, rx] = setup_channel();
  auto got = pull_model("qwen3:4b", tx);
  // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
  // override in place for later tests.
  vesk_http_client::set_resolve_for_tests({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "pull request failed: " + std::string(vesk_http_client::kNotLoopbackPeer));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(Pull, TheDiskCheckAtItsBoundary) {
  const uint64_t need = 6'700'148'981;
  StandIn server([](const Seen&) { return Scripted{200, "application/x-ndjson", "{\"status\":\"success\"}\n"}; });
  const std::string store = (home_dir_ / ".ollama" / "models").string();
  // The pull needs the model's size plus 2 GiB of headroom, here 6,700,148,981 + 2,147,483,648 =
  // 8,847,632,629 bytes. Exactly that much passes and one byte less is refused. Both print as 8.2
  // GB, as the figures are in units of 2^30 bytes.
  for (const uint64_t free : {need + (uint64_t{1} << 31), need + (uint64_t{1} << 31) - 1}) {
    free_ = free;
    probed_.clear();
    use(server.base(), {}, need);
    auto [tx, rx] = setup_channel();
    auto got = pull_model("qwen3:8b", tx);
    const auto lines = lines_of(rx);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "  · model store " + store + " — 8.2 GB free, qwen3:8b needs about 6.2 GB");
    // HOME and the store under it are one candidate: measured once, on its nearest existing level.
    EXPECT_EQ(probed_, std::vector<fs::path>{home_dir_});
    if (free == need + (uint64_t{1} << 31)) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                "not enough disk for qwen3:8b: 8.2 GB free at " + store +
                    ", need ~6.2 GB plus headroom.\n"
                    "  Either free space there, or point ollama at a bigger disk: set OLLAMA_MODELS=/path/with/room, "
                    "restart ollama, press F5.\n"
                    "  Or choose a smaller model: ORMEK_AI_MODEL=qwen3:0.6b then press F5.");
      // The refusal comes after the store line and before the "pulling model" line.
      EXPECT_EQ(lines.size(), 1u);
    }
  }
  EXPECT_EQ(server.count(), 1u);  // the refused pull asked nothing

  // No answer from the probe: the pull goes ahead without a disk line.
  free_.reset();
  // The seams from the last round still stand, so the model's size is known and just the free
  // space is missing.
  auto [tx, rx] = setup_channel();
  EXPECT_TRUE(pull_model("qwen3:8b", tx));
  EXPECT_EQ(lines_of(rx)[0], "  ⬇ pulling model qwen3:8b (this is a multi-GB download; progress below)");
}

TEST_F(Pull, StoreCandidates) {
  auto env_of = [](std::map<std::string, std::string> vars) -> EnvFn {
    // The map is captured by value, as the returned function outlives env_of's argument.
    return [vars](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  };
  const fs::path tmp = fs::temp_directory_path();
  EXPECT_EQ(model_store_candidates(env_of({{"HOME", "/home/u"}})), (std::vector<fs::path>{"/home/u/.ollama/models"}));
  // Compared by components: the same directory written twice is one candidate.
  EXPECT_EQ(model_store_candidates(env_of({{"OLLAMA_MODELS", "/home/u//.ollama/models"}, {"HOME", "/home/u"}})),
            (std::vector<fs::path>{"/home/u//.ollama/models"}));
  // With no variables set, the temp directory takes the place of the home directory and /root is
  // tried as well.
  EXPECT_EQ(model_store_candidates(env_of({})),
            (std::vector<fs::path>{tmp / ".ollama/models", "/root/.ollama/models"}));
  // The trailing blank is part of a legal path and is kept. USERPROFILE serves as home when HOME
  // is missing.
  EXPECT_EQ(model_store_candidates(env_of({{"OLLAMA_MODELS", "/big/m "}, {"USERPROFILE", "/p"}})),
            (std::vector<fs::path>{"/big/m ", "/p/.ollama/models"}));
  // A value of blanks counts as unset. A HOME that is not valid UTF-8 loses first place to
  // USERPROFILE but stays on the list, its bytes unchanged.
  EXPECT_EQ(model_store_candidates(env_of({{"OLLAMA_MODELS", "  "}, {"HOME", "/h\xff"}, {"USERPROFILE", "/p"}})),
            (std::vector<fs::path>{"/p/.ollama/models", "/h\xff/.ollama/models"}));
}

TEST_F(Pull, FreeSpaceIsMeasuredOnTheNearestExistingLevel) {
  free_ = 42;
  const fs::path quoted = home_dir_ / "it's here";
  fs::create_directories(quoted);
  EXPECT_EQ(free_disk_bytes(quoted / "not" / "yet"), 42u);
  EXPECT_EQ(free_disk_bytes("relative/missing"), 42u);
  // The missing levels "not" and "yet" are climbed to the quoted directory. A relative path with
  // nothing existing above it falls back to the temp directory.
  EXPECT_EQ(probed_, (std::vector<fs::path>{quoted, fs::temp_directory_path()}));
  free_.reset();
  EXPECT_EQ(free_disk_bytes(quoted), std::nullopt);
}

TEST_F(Pull, TheCommunityTagIsBuiltNotPulled) {
  StandIn server([](const Seen&) { return Scripted{200, "application/x-ndjson", "{\"status\":\"success\"}\n"}; });
  use(server.base());
  // Starts from the seams use() has just set, so the server address stays and one hook is added.
  Seams s = seams();
  std::vector<std::string> built;
  s.community_build = [&](const std::string& name, const SetupSender&) -> vesk_core::Result<void, std::string> {
    built.push_back(name);
    return vesk_core::Err(std::string("built elsewhere"));
  };
  set_seams(s);
  auto [tx, rx] = setup_channel();
  // The tag is matched without regard to case, yet the builder receives the name as typed, and its
  // error comes back unchanged. A repository path that merely contains the same words is pulled
  // from the server as usual.
  EXPECT_EQ(pull_model("QWYTHOS-9B:Vesk", tx).error(), "built elsewhere");
  EXPECT_TRUE(pull_model("hf.co/someone/qwythos-9b-gguf:Q4_K_M", tx));
  EXPECT_EQ(built, std::vector<std::string>{"QWYTHOS-9B:Vesk"});
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(Pull, Deletes) {
  StandIn server([](const Seen& s) {
    // The quotes in the search make it match the whole model name in the JSON body, not a part of
    // a longer one.
    return Scripted{s.body.find("\"gone\"") != std::string::npos ? 404 : 200, "", ""};
  });
  auto http = client(30, true);
  EXPECT_TRUE(delete_model(http, server.base(), "qwen3:4b"));
  EXPECT_EQ(delete_model(http, server.base(), "gone").error(), "ollama answered 404 Not Found");
  ASSERT_EQ(server.count(), 2u);
  EXPECT_EQ(server.seen()[0].method, "DELETE");
  EXPECT_EQ(server.seen()[0].target, "/api/delete");
  EXPECT_EQ(server.seen()[0].body, R"({"model":"qwen3:4b"})");
  EXPECT_FALSE(delete_model(http, "http://127.0.0.1:1", "x").error().empty());
}

TEST(PullProgressLines, SizesThatAreNotWholeNumbersCountAsAbsent) {
  PullProgress p("m");
  std::vector<std::string> out;
  std::string error;
  // One PullProgress is fed throughout, so each line depends on those before it. A string "1" and
  // the float 1e0 are not whole numbers, so those objects are status lines. An empty status still
  // prints progress, 1 of 4 being 25%. For 2^64-1 of 1 the percentage is that number times 100,
  // which does not fit 64 bits and must not wrap. An error that is not a string is ignored and the
  // status beside it is used.
  for (const char* line : {R"({"status":"a","completed":1,"total":0})", R"({"status":"a","completed":"1","total":4})",
                           R"({"status":"b","completed":1e0,"total":4})", R"({"status":"b","total":4})",
                           R"({"status":"","completed":1,"total":4})", R"({"status":"c","completed":4,"total":4})",
                           R"({"status":"c","completed":18446744073709551615,"total":1})", R"([1,2])", R"("x")",
                           R"({"error":5,"status":"d"})"})
    EXPECT_EQ(p.feed(line, out, error), PullProgress::Step::kMore) << line;
  EXPECT_EQ(out, (std::vector<std::string>{"  · a", "  · b", "  ⬇   0 / 0 MB  (25%)", "  ⬇ c  0 / 0 MB  (100%)",
                                           "  ⬇ c  17592186044415 / 0 MB  (1844674407370955161500%)", "  · d"}));
  out.clear();
  // When one object holds both, the error wins over "success" and no line is added.
  EXPECT_EQ(p.feed(R"({"error":"disk full","status":"success"})", out, error), PullProgress::Step::kError);
  EXPECT_EQ(error, "disk full");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ormek_top::ai_setup
