// The assistant on tab 5 as a new user meets it beside a real devnet: `ormek-top --tui`
// (the test build, which trusts the test key and the test's own HTTPS release host on the
// test channel's port) in tmux at 200 x 60, join.env sourced, an empty home. With nothing
// installed the dashboard sets up at start: the signed AI manifest, the installer checked
// and run (the stand-in installer writes an `ollama` that serves ormek-top-modelsrv), the
// server started, the model that fits the stand-in GPU pulled and proven, then a question
// answered while it streams. The faults: a tampered and an oversize installer (nothing
// runs), a server that exits at once, a cut answer, a model the server does not have (no
// pull), and a model server named off this machine (refused; the stand-in sees nothing).
// The community model (`model mythos`) is built from a synthetic upload the stand-in serves:
// a changed upload is refused and removed, the tested one is repaired, handed over,
// registered and answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "exe_support.hpp"
#include "gguf_writer.hpp"
#include "modelsrv_child.hpp"
#include "release_fixture.hpp"
#include "tls_host.hpp"
#include "tmux_pane.hpp"
#include "views_net.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
namespace fs = std::filesystem;
using ormek_top::testing::ModelSrvChild;
using ormek_top::testing::TlsReleaseHost;
using ormek_top::testing::Tmux;
using ormek_top::testing::TmuxProgram;
using ormek_top::testing::ViewsNet;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return vesk_core::hex_encode(vesk_core::ByteSpan(md, len));
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The community upload the test builds name (CMake: ORMEK_TOP_TEST_COMMUNITY_UPLOAD_REF).
constexpr const char* kTestUploadRef = ORMEK_TOP_TEST_COMMUNITY_UPLOAD_REF;

struct InstallerEntry {
  std::string file;  // its name on the release host
  std::string sha256;
  uint64_t size = 0;
  std::vector<std::string> args;
};

// The AI manifest: the ladder (a model too big for 8 GiB first) and the one installer.
std::string manifest(const std::string& base, const InstallerEntry& i) {
  std::string args;
  for (const auto& a : i.args) args += (args.empty() ? "" : ", ") + quoted(a);
  return fmt::format(R"({{"ollama_version": "0.12.6", "models": ["qwen3:32b"], "default_model": "qwen3:8b",
  "fallback_model": "qwen3:4b", "small_model": null,
  "installers": {{"linux-x64": {{"url": "{}/{}", "sha256": "{}", "size_bytes": {}, "args": [{}]}}}}}})",
                     base, i.file, i.sha256, i.size, args);
}

class AiLocalDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new TlsReleaseHost(18480, "/rel");
    if (!host_->listening()) return;
    net_ = new ViewsNet("ormek-top-ai");
  }
  static void TearDownTestSuite() {
    delete net_;
    delete host_;
    net_ = nullptr;
    host_ = nullptr;
  }
  void SetUp() override {
    if (!ormek_top::testing::has_tmux()) GTEST_SKIP() << "tmux not installed";
    if (!host_->listening()) GTEST_SKIP() << "127.0.0.1:18480 (the test builds' release channel) is taken";
    ASSERT_TRUE(net_->ok()) << net_->error();
    work_ = fs::temp_directory_path() / ("ormek-top-ai-local-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work_);
    // The stand-in GPU (8 GiB) on the dashboard's PATH.
    fs::create_directories(work_ / "gpu");
    fs::copy_file(std::string(ORMEK_TOP_MODELSRV_DIR) + "/nvidia-smi", work_ / "gpu" / "nvidia-smi");
    installer_ = ModelSrvChild::read(std::string(ORMEK_TOP_MODELSRV_DIR) + "/install-ollama");
    ASSERT_FALSE(installer_.empty());
    std::mt19937 rng(std::random_device{}());
    port_ = dt::free_base(1, rng);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    // The server the dashboard started detached outlives it: it goes with the test.
    const std::string pid = ModelSrvChild::read(work_ / "serve.pid");
    if (const int p = std::atoi(pid.c_str()); p > 1) ::kill(p, SIGTERM);
    if (!HasFailure()) fs::remove_all(work_);
  }

  // The new user's dashboard (test build) with the stand-in GPU, the given model server
  // address and any further settings.
  TmuxProgram user(const std::string& name, const std::string& ollama,
                   const std::map<std::string, std::string>& more = {}) {
    TmuxProgram p = net_->dashboard(name);
    p.argv[0] = ORMEK_TOP_TEST_EXE;
    p.env["ORMEK_TOP_TEST_CA_FILE"] = host_->ca_file();
    // The machine's real free space is not the subject here.
    p.env["ORMEK_TOP_TEST_FREE_BYTES"] = "1000000000000";
    p.env["PATH"] = (work_ / "gpu").string() + ":/usr/bin:/bin";
    p.env["ORMEK_OLLAMA"] = ollama;
    // The release host is the test build's stand-in, not the node join.env names for it.
    p.env["ORMEK_TOP_RELEASE_BASE"] = "";
    for (const auto& [k, v] : more) p.env[k] = v;
    home_ = p.env.at("HOME");
    return p;
  }
  // The installer's arguments: the `ollama` it writes serves the stand-in on our port.
  std::vector<std::string> installer_args(const std::string& script) const {
    EXPECT_FALSE(home_.empty()) << "user() first: the installer writes into the user's home";
    return {"--bin-dir",  (home_ / ".local" / "bin").string(), "--modelsrv", ORMEK_TOP_MODELSRV_EXE,
            "--script",   script,
            "--record",   (work_ / "serve.jsonl").string(),
            "--pid-file", (work_ / "serve.pid").string(),
            "--port",     std::to_string(port_)};
  }
  void publish(const InstallerEntry& i) {
    const std::string m = manifest(host_->base(), i);
    ormek_top::testing::put_signed(*host_, "ormek-ai-latest.json", m, ormek_top::testing::test_build_key());
  }
  std::string ollama_here() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static bool shows(Tmux& t, const std::string& text, std::chrono::seconds limit = 120s) {
    return dt::poll_until(limit, [&] { return t.screen().find(text) != std::string::npos; });
  }
  // Esc to the Node tab, then [Q]: true when the dashboard ends with status 0.
  static bool quit(Tmux& t) {
    if (!t.keys("Escape")) return false;
    if (!dt::poll_until(60s, [&] { return ormek_top::testing::active_tab(t.styled()) == 1; })) return false;
    if (!t.keys("q")) return false;
    return dt::poll_until(60s, [&] { return t.rc().has_value(); }) && t.rc() == 0;
  }

  static inline TlsReleaseHost* host_ = nullptr;
  static inline ViewsNet* net_ = nullptr;
  fs::path work_, home_;
  std::string installer_;
  uint16_t port_ = 0;
};

TEST_F(AiLocalDevnet, SetsItselfUpFromNothingAndAnswersLive) {
  // The server pulls qwen3:8b with progress; the first chat is setup's proof, the second
  // the user's question, answered piece by piece.
  std::ofstream(work_ / "srv.json") << R"({"version": "0.12.6",
    "library": {"qwen3:8b": {"size": 5200000000, "capabilities": ["completion"], "delay_ms": 100}},
    "routes": {"POST /api/chat": [{"tokens": ["READY"]},
      {"tokens": ["Blocks on this devnet ", "come about ", "twice a second."], "delay_ms": 3000}]}})";
  // Autosetup on, as for a new user who never set it.
  TmuxProgram p = user("setup", ollama_here(), {{"ORMEK_AI_AUTOSETUP", ""}});
  host_->put("install-ollama", installer_);
  publish({"install-ollama", sha256_hex(installer_), installer_.size(), installer_args((work_ / "srv.json").string())});
  {
    Tmux t(p);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
    ASSERT_TRUE(t.keys("5"));
    ASSERT_TRUE(shows(t, "🧠 vesk-moe auto-setup — checking your local AI…")) << t.screen();
    EXPECT_TRUE(shows(t, "✓ SHA-256 and size match the vesk-signed manifest")) << t.screen();
    EXPECT_TRUE(shows(t, "✓ ollama installed")) << t.screen();
    EXPECT_TRUE(shows(t, "model choice: qwen3:8b — 8 GB VRAM fits it")) << t.screen();
    ASSERT_TRUE(shows(t, "✓ vesk-moe ready on qwen3:8b", 180s)) << t.screen();
    EXPECT_NE(t.screen().find("answered in"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("\"READY\""), std::string::npos) << t.screen();
    EXPECT_TRUE(fs::exists(home_ / ".local" / "bin" / "ollama"));
    EXPECT_EQ(ModelSrvChild::read(home_ / ".ormek-top" / "installer" / "install-ollama"), installer_);
    const std::string served = ModelSrvChild::read(work_ / "serve.jsonl");
    EXPECT_NE(served.find("\"/api/pull\""), std::string::npos) << served;
    EXPECT_NE(served.find("qwen3:8b"), std::string::npos) << served;

    ASSERT_TRUE(t.keys("-l 'how fast does this devnet make blocks?'"));
    ASSERT_TRUE(t.keys("Enter"));
    ASSERT_TRUE(shows(t, "Blocks on this devnet", 60s)) << t.screen();
    EXPECT_EQ(t.screen().find("twice a second."), std::string::npos) << t.screen();
    EXPECT_TRUE(shows(t, "Blocks on this devnet come about twice a second.", 60s)) << t.screen();
    EXPECT_TRUE(quit(t)) << t.screen();
  }
  const std::string served = ModelSrvChild::read(work_ / "serve.jsonl");
  EXPECT_NE(served.find("how fast does this devnet make blocks?"), std::string::npos) << served;
}

TEST_F(AiLocalDevnet, NothingUnverifiedRunsAndAServerThatExitsStopsSetup) {
  std::ofstream(work_ / "srv.json") << R"({"version": "0.12.6"})";
  TmuxProgram p = user("faults", ollama_here(), {{"ORMEK_AI_AUTOSETUP", ""}});
  const auto args = installer_args((work_ / "srv.json").string());
  const std::string sha = sha256_hex(installer_);
  std::string tampered = installer_;
  tampered[tampered.size() / 2] ^= 1;
  host_->put("tampered-installer", tampered);
  host_->put("longer-installer", installer_ + "echo more\n");
  host_->put("install-ollama", installer_);
  const fs::path bin = home_ / ".local" / "bin" / "ollama";
  const fs::path cache = home_ / ".ormek-top" / "installer";
  publish({"tampered-installer", sha, installer_.size(), args});
  Tmux t(p);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
  ASSERT_TRUE(t.keys("5"));
  ASSERT_TRUE(shows(t, "SHA-256 MISMATCH — refusing to run the installer")) << t.screen();
  EXPECT_TRUE(shows(t, "nothing was executed")) << t.screen();
  EXPECT_TRUE(shows(t, "press F5 to retry")) << t.screen();
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_TRUE(fs::is_empty(cache));

  publish({"longer-installer", sha, installer_.size(), args});
  ASSERT_TRUE(t.keys("F5"));
  ASSERT_TRUE(shows(t, "installer is LARGER than the signed manifest says — refusing")) << t.screen();
  EXPECT_FALSE(fs::exists(bin));
  EXPECT_TRUE(fs::is_empty(cache));

  // A verified installer whose server fails at once (as with a taken port).
  auto exits = args;
  exits.insert(exits.end(), {"--serve-exit", "1"});
  publish({"install-ollama", sha, installer_.size(), exits});
  ASSERT_TRUE(t.keys("F5"));
  EXPECT_TRUE(shows(t, "✓ ollama installed")) << t.screen();
  ASSERT_TRUE(shows(t, "ollama exited immediately", 180s)) << t.screen();
  EXPECT_EQ(t.screen().find("✓ vesk-moe ready"), std::string::npos) << t.screen();
  EXPECT_TRUE(fs::exists(bin));
  EXPECT_EQ(ModelSrvChild::read(work_ / "serve.jsonl"), "");
  EXPECT_TRUE(quit(t)) << t.screen();
}

TEST_F(AiLocalDevnet, ACutAnswerAndAModelTheServerLacksSayWhatHappened) {
  ModelSrvChild srv(work_ / "srv", R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion"]}],
    "routes": {"POST /api/chat": [
      {"tokens": ["Blocks come ", "about every ", "two seconds."], "delay_ms": 500, "cut_after": 1},
      {"status": 404, "json": {"error": "model \"qwen3:8b\" not found, try pulling it first"}}]}})");
  ASSERT_FALSE(srv.port().empty());
  Tmux t(user("answers", "http://127.0.0.1:" + srv.port()));
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
  ASSERT_TRUE(t.keys("5"));
  ASSERT_TRUE(shows(t, "local model: qwen3:8b")) << t.screen();
  ASSERT_TRUE(t.keys("-l 'blocks?'"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "the connection to the model dropped mid-answer.", 60s)) << t.screen();
  EXPECT_NE(t.screen().find("Blocks come"), std::string::npos) << t.screen();
  EXPECT_EQ(t.screen().find("two seconds."), std::string::npos) << t.screen();
  ASSERT_TRUE(t.keys("-l 'again?'"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "the model `qwen3:8b` is not pulled on this machine.", 60s)) << t.screen();
  EXPECT_TRUE(quit(t)) << t.screen();
  const std::string record = srv.record();
  EXPECT_NE(record.find("\"/api/chat\""), std::string::npos) << record;
  EXPECT_EQ(record.find("\"/api/pull\""), std::string::npos) << record;
}

TEST_F(AiLocalDevnet, ModelMythosIsBuiltHereFromTheTestedUploadOnly) {
  namespace gguf = ormek_top::testing::gguf;
  const auto write = [](const fs::path& p, const gguf::Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const gguf::Bytes upload = gguf::community_upload();
  const gguf::Bytes repaired = gguf::community_repaired();
  gguf::Bytes changed = upload;
  changed[changed.size() - 3] ^= 1;  // one weight byte: same header, another file
  fs::create_directories(work_);
  const fs::path published = work_ / "upload.gguf";
  write(published, changed);
  // No model yet: a refused build has nothing to fall back on, so its reason is what setup
  // stops with. The stand-in copies the upload into its store when it is pulled.
  ModelSrvChild srv(work_ / "srv", fmt::format(R"({{"models": [],
    "library": {{"{}": {{"size": {}, "capabilities": ["completion"], "blob_file": "{}"}}}},
    "create_capabilities": ["completion", "tools", "thinking"],
    "routes": {{"POST /api/chat": [{{"model": "qwythos-9b:vesk", "tokens": ["READY"]}},
      {{"model": "qwythos-9b:vesk", "tokens": ["Mythos here: ", "a block ", "every half second."], "delay_ms": 2000}}]}}}})",
                                               kTestUploadRef, upload.size(), published.string()));
  ASSERT_FALSE(srv.port().empty());
  TmuxProgram p = user("mythos", "http://127.0.0.1:" + srv.port());
  // The signed manifest names the ladder; the server is already up, so no installer runs.
  host_->put("install-ollama", installer_);
  publish({"install-ollama", sha256_hex(installer_), installer_.size(), installer_args((work_ / "none.json").string())});
  const fs::path blobs = work_ / "srv" / "store" / "blobs";
  Tmux t(p);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
  ASSERT_TRUE(t.keys("5"));

  // The uploader changed the file: refused before any repair, the download removed.
  ASSERT_TRUE(t.keys("-l 'model mythos'"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "Type yes to download it.", 60s)) << t.screen();
  ASSERT_TRUE(t.keys("-l yes"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "is not the file this ormek-top was tested with", 180s)) << t.screen();
  EXPECT_TRUE(shows(t, "press F5 to retry")) << t.screen();
  std::string record = srv.record();
  EXPECT_NE(record.find(kTestUploadRef), std::string::npos) << record;
  EXPECT_EQ(record.find("\"/api/create\""), std::string::npos) << record;
  EXPECT_EQ(record.find("\"/api/blobs/"), std::string::npos) << record;
  EXPECT_NE(record.find("\"/api/delete\""), std::string::npos) << record;

  // The tested upload: pulled, proven, repaired, handed over, registered; then it answers.
  write(published, upload);
  ASSERT_TRUE(t.keys("-l 'model mythos'"));
  ASSERT_TRUE(t.keys("Enter"));
  // The new question, not the first one still on the screen.
  ASSERT_TRUE(dt::poll_until(60s, [&] {
    const std::string screen = t.screen();
    const size_t question = screen.rfind("Type yes to download it."), stopped = screen.rfind("press F5 to retry");
    return question != std::string::npos && (stopped == std::string::npos || question > stopped);
  })) << t.screen();
  ASSERT_TRUE(t.keys("-l yes"));
  ASSERT_TRUE(t.keys("Enter"));
  EXPECT_TRUE(shows(t, "✓ the upload is the tested file (sha256 59e9ebe4baf2…)", 180s)) << t.screen();
  EXPECT_TRUE(shows(t, "copying it without blk.40 (2 tensors)")) << t.screen();
  EXPECT_TRUE(shows(t, "⬆ 100% handed to ollama")) << t.screen();
  ASSERT_TRUE(shows(t, "✓ model qwythos-9b:vesk ready · tools ✓ · thinking ✓", 180s)) << t.screen();
  ASSERT_TRUE(shows(t, "✓ vesk-moe ready on qwythos-9b:vesk", 120s)) << t.screen();
  // The server holds the repaired file byte for byte, registered under the blob's name.
  EXPECT_EQ(ModelSrvChild::read(blobs / ("sha256-" + sha256_hex(std::string(repaired.begin(), repaired.end())))),
            std::string(repaired.begin(), repaired.end()));
  record = srv.record();
  EXPECT_NE(record.find("\"/api/create\""), std::string::npos) << record;
  EXPECT_NE(record.find("qwythos-9b-nomtp.gguf"), std::string::npos) << record;

  ASSERT_TRUE(t.keys("-l 'how fast are blocks here?'"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "Mythos here:", 60s)) << t.screen();
  EXPECT_TRUE(shows(t, "Mythos here: a block every half second.", 60s)) << t.screen();
  EXPECT_TRUE(quit(t)) << t.screen();
  EXPECT_NE(srv.record().find("how fast are blocks here?"), std::string::npos);
}

TEST_F(AiLocalDevnet, AModelServerOffThisMachineIsRefused) {
  ModelSrvChild srv(work_ / "srv", R"({"models": [{"name": "qwen3:8b", "modified_at": "2026-01-01T00:00:00Z",
      "size": 5200000000, "capabilities": ["completion"]}]})");
  ASSERT_FALSE(srv.port().empty());
  // 127.1 reaches this machine's stand-in, but the text names no loopback host: refused,
  // the default local address is used instead.
  Tmux t(user("remote", "http://127.1:" + srv.port(), {{"ORMEK_AI_AUTOSETUP", "0"}}));
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(shows(t, "Tab cycles")) << t.screen();
  ASSERT_TRUE(t.keys("5"));
  ASSERT_TRUE(t.keys("-l 'privacy'"));
  ASSERT_TRUE(t.keys("Enter"));
  ASSERT_TRUE(shows(t, "Your model runs ON THIS DEVICE (http://localhost:11434)", 60s)) << t.screen();
  EXPECT_EQ(t.screen().find("local model: qwen3:8b"), std::string::npos) << t.screen();
  EXPECT_TRUE(quit(t)) << t.screen();
  EXPECT_EQ(srv.record(), "");
}

}  // namespace
