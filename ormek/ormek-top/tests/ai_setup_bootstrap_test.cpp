// The AI setup run and the community model build against the model-server stand-in
// (ormek-top-modelsrv) and its fake installer as real processes: a signed manifest served
// by a local release host, an installer served over HTTPS by a local host, and a GGUF file
// written by the test (a small GGUF version 3 writer of its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "modelsrv_child.hpp"
#include "ormek_top_assistant/runtime.hpp"
#include "release_fixture.hpp"
#include "tls_host.hpp"
#include "vesk_platform/spawn.hpp"

namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
  return out;
}

std::vector<SetupEvent> drain(SetupReceiver& rx) {
  std::vector<SetupEvent> out;
  while (auto e = rx.try_recv()) out.push_back(*e);
  return out;
}
std::vector<std::string> lines_of(const std::vector<SetupEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.kind == SetupEvent::Kind::Line) out.push_back(e.text);
  return out;
}
bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

const testing::TestKey& key() {
  static testing::TestKey k(9);
  return k;
}

// A temporary home of its own for every case.
struct Home {
  fs::path dir;
  std::optional<ScopedEnv> home, model, ollama;
  Home() {
    std::string t = (fs::temp_directory_path() / "ormek-ai-boot-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    home.emplace("HOME", dir.c_str());
    model.emplace("ORMEK_AI_MODEL", nullptr);
    // Nothing listens here unless a case starts the stand-in.
    ollama.emplace("ORMEK_OLLAMA", "http://127.0.0.1:9");
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The stand-in model server on a free port with `script`.
class ModelSrv : public testing::ModelSrvChild {
 public:
  ModelSrv(const fs::path& dir, const std::string& script) : ModelSrvChild(dir, script) {
    if (port().empty()) ADD_FAILURE() << "the model-server stand-in did not start";
  }
  std::string base() const { return "http://127.0.0.1:" + port(); }
};

// Seams on the real model-server functions, pointed at `base`.
void use_server(const std::string& base) {
  Seams s;
  s.ollama_base = [base] { return base; };
  s.ollama_reachable = [] { return vesk_moe::ollama_reachable(); };
  s.list_models = [] { return vesk_moe::list_models(); };
  s.chat = [](const std::string& m, const Seams::History& h, const std::string& q, const std::string& x) {
    return vesk_moe::chat(m, h, q, x);
  };
  set_seams(s);
}

TEST(AiBootstrapParts, NamesLadderVersionsAndBlobDigests) {
  const fs::path d = "/c";
  struct {
    std::string url, file, part;
  } names[] = {
      {"https://h/x/Setup.exe?sig=1#f", "Setup.exe", "Setup.part"},
      {"https://h/x/", "ollama-installer", "ollama-installer.part"},
      {"https://h/x/..", "ollama-installer", "ollama-installer.part"},
      {"https://h/x/a\\b.sh", "ollama-installer", "ollama-installer.part"},
      {"https://h/install.sh", "install.sh", "install.part"},
      {"https://h/x.part", "x.part", "x.part.part"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(installer_path(d, c.url), d / c.file) << c.url;
    EXPECT_EQ(partial_path(installer_path(d, c.url)), d / c.part) << c.url;
  }

  AiManifest m;
  m.models = {"a", "  a ", "", "b", "../etc", "/abs"};
  m.default_model = "b";
  EXPECT_EQ(manifest_ladder(m), (std::vector<std::string>{"a", "b"}));
  m.fallback_model = " c";
  m.small_model = "a";
  EXPECT_EQ(manifest_ladder(m), (std::vector<std::string>{"a", "b", "c"}));

  struct {
    std::string running, manifest;
    bool warns;
  } versions[] = {{"v0.12.3", "0.12.10", true}, {"0.12", "0.12.0", false}, {"0.13.0-rc1", "0.13.0", false},
                  {"0.11.99", "0.12", true},   {"1.0", "0.99.99", false}};
  for (const auto& v : versions) EXPECT_EQ(version_warning(v.running, v.manifest).has_value(), v.warns) << v.running;
  EXPECT_EQ(*version_warning("v0.12.3", "0.12.10"),
            "  ⚠ your ollama (v0.12.3) predates the manifest's (0.12.10). Newer model tags may fail to pull or load. "
            "Upgrade from https://ollama.com/download if a model refuses to run.");

  const std::string hex(64, 'A');
  EXPECT_EQ(digest_of_blob_path("/s/blobs/sha256-" + hex), std::string(64, 'a'));
  for (const std::string& bad : {"/s/sha256-" + hex + "0", "/s/SHA256-" + hex, "/s/sha256-" + std::string(63, 'a') + "g",
                                std::string("sha256-")})
    EXPECT_EQ(digest_of_blob_path(bad), std::nullopt) << bad;
}

TEST(AiBootstrapParts, TheWalkDownSkipsTheChoiceAndGivesAdvice) {
  Home home;
  use_server("http://127.0.0.1:9");
  auto [tx, rx] = setup_channel();
  // The last rung leaves nothing to try; nothing installed: straight to the advice.
  auto r = walk_down({"a", "b"}, "b", {}, tx, "model requires more system memory");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("model requires more system memory\n  This machine ran out of memory")) << r.error();
  auto r2 = walk_down({"a"}, "a", {}, tx, "could not start the program");  // "program" holds "ram"
  EXPECT_TRUE(r2.error().find("ran out of memory") != std::string::npos) << r2.error();
  auto r3 = walk_down({"a"}, "a", {}, tx, "it broke");
  EXPECT_EQ(r3.error(), "it broke\n  Nothing on the ladder ran here. Try a small model by hand: `ollama pull "
                        "qwen3.5:0.8b`, then ORMEK_AI_MODEL=qwen3.5:0.8b and type `setup` in the AI tab.");
  EXPECT_TRUE(lines_of(drain(rx)).empty());
  set_seams({});
}

// The installer over HTTPS: what is served decides what may run.
class Installing : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = home_.dir / "bin";
    script_ = home_.dir / "srv.json";
    std::ofstream(script_) << R"({"version": "0.12.6"})";
    installer_ = slurp(std::string(ORMEK_TOP_MODELSRV_DIR) + "/install-ollama");
    ASSERT_FALSE(installer_.empty());
    vesk_http_client::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    o.ca_file = host_.ca_file();
    o.allow_private = true;
    http_.emplace(vesk_http_client::Client::create(o).value());
  }
  Installer inst(const std::string& name) const {
    return Installer{host_.base() + "/" + name, sha256_hex(installer_), installer_.size(),
                     {"--bin-dir", bin_.string(), "--modelsrv", ORMEK_TOP_MODELSRV_EXE, "--script", script_.string()}};
  }
  fs::path dir() const { return home_.dir / ".ormek-top" / "installer"; }

  Home home_;
  testing::TlsReleaseHost host_;
  std::optional<vesk_http_client::Client> http_;
  fs::path bin_, script_;
  std::string installer_;
};

TEST_F(Installing, ATamperedOrLongerInstallerNeverRuns) {
  std::string tampered = installer_;
  tampered[tampered.size() / 2] ^= 1;
  host_.put("same-size.sh", tampered);
  host_.put("longer.sh", installer_ + "echo more\n");
  host_.put("shorter.sh", installer_.substr(0, installer_.size() - 1));
  struct {
    std::string name, error_start;
  } cases[] = {
      {"same-size.sh", "SHA-256 MISMATCH — refusing to run the installer\n  manifest " + sha256_hex(installer_) +
                           "\n  download " + sha256_hex(tampered)},
      {"longer.sh", "installer is LARGER than the signed manifest says — refusing"},
      {"shorter.sh", "size mismatch: got " + std::to_string(installer_.size() - 1) + " bytes, manifest says " +
                         std::to_string(installer_.size()) + " — refusing"},
      {"missing.sh", "download failed: HTTP status 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = setup_channel();
    auto r = install_server(*http_, inst(c.name), dir(), tx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(bin_)) << c.name;  // nothing ran
    EXPECT_TRUE(fs::is_empty(dir())) << c.name;  // neither the partial file nor the installer stays
    EXPECT_FALSE(has_line(lines_of(drain(rx)), "  ▶ running the verified Ollama installer silently — this takes a minute…"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Installing, AVerifiedInstallerRunsAndIsReusedFromTheCache) {
  host_.put("install.sh", installer_);
  // A stale partial file that is a link pointing elsewhere is replaced, never written through.
  fs::create_directories(dir());
  const fs::path victim = home_.dir / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir() / "install.part");
  Installer i = inst("install.sh");
  for (char& c : i.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case
  auto [tx, rx] = setup_channel();
  ASSERT_TRUE(install_server(*http_, i, dir(), tx));
  const auto first = lines_of(drain(rx));
  EXPECT_TRUE(has_line(first, "  ✓ SHA-256 and size match the vesk-signed manifest"));
  EXPECT_EQ(first.back(), "  ✓ ollama installed");
  EXPECT_TRUE(fs::exists(bin_ / "ollama"));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(dir() / "install.part"));
  EXPECT_EQ(slurp(dir() / "install.sh"), installer_);

  // Again: the cached copy is re-verified and runs without a download.
  host_.remove("install.sh");
  fs::remove_all(bin_);
  ASSERT_TRUE(install_server(*http_, i, dir(), tx));
  const auto second = lines_of(drain(rx));
  EXPECT_EQ(second.front(), "  · installer already on disk — re-verifying its SHA-256…");
  EXPECT_TRUE(has_line(second, "  ✓ installer verified (cached)"));
  EXPECT_TRUE(fs::exists(bin_ / "ollama"));

  // An installer that fails is reported with its exit status.
  host_.put("failing.sh", installer_);
  Installer f = inst("failing.sh");
  f.args = {"--exit", "3"};
  auto r = install_server(*http_, f, dir(), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "installer exited with exit code: 3");
}

TEST_F(Installing, TooLittleDiskFailsFirstEvenWithACachedInstaller) {
  fs::create_directories(dir());
  std::ofstream(dir() / "install.sh", std::ios::binary) << installer_;
  const uint64_t size = installer_.size();
  disk_guard::set_free_bytes_for_tests(
      [size](const fs::path&) -> std::optional<uint64_t> { return size + (uint64_t{1} << 30) - 1; });
  auto [tx, rx] = setup_channel();
  auto r = install_server(*http_, inst("install.sh"), dir(), tx);
  disk_guard::set_free_bytes_for_tests(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not enough disk to download the ollama installer: 1.0 GB free at " + dir().string() +
                           ", need 0.0 GB.\n  Free some space (or set TMPDIR to a bigger disk) and press F5.");
  EXPECT_TRUE(lines_of(drain(rx)).empty());
  EXPECT_FALSE(fs::exists(bin_));
}

// The whole run, with the manifest signed by the test's key on a local release host.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    build::set_release_settings_for_tests(
        testing::test_settings(release_.base(), release_.base(), release_.base(), key().pk_hex()));
  }
  void TearDown() override { set_seams({}); }
  void publish(const std::string& manifest) {
    release_.put("ormek-ai-latest.json", manifest);
    release_.put("ormek-ai-latest.json.sig2", key().sign_hex(manifest));
  }
  std::vector<SetupEvent> run() {
    auto [tx, rx] = setup_channel();
    bootstrap(release_.base(), tx);
    return drain(rx);
  }

  Home home_;
  testing::ReleaseHost release_;
};

TEST_F(Run, AServerThatExitsAtOnceFailsTheRun) {
  // An ollama in ~/.local/bin whose `serve` fails at once (as with a taken port).
  const fs::path bin = home_.dir / ".local" / "bin";
  std::ofstream(home_.dir / "srv.json") << "{}";
  auto made = vesk_platform::run_process({std::string(ORMEK_TOP_MODELSRV_DIR) + "/install-ollama", "--bin-dir",
                                          bin.string(), "--modelsrv", ORMEK_TOP_MODELSRV_EXE, "--script",
                                          (home_.dir / "srv.json").string(), "--serve-exit", "1"});
  ASSERT_TRUE(made.ok() && made->exit_code == 0);
  publish("not json");
  const auto evs = run();
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.front().text, "🧠 vesk-moe auto-setup — checking your local AI…");
  const auto lines = lines_of(evs);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("  ⚠ AI manifest: ormek-ai-latest.json malformed: ")) << lines[2];
  EXPECT_TRUE(has_line(lines, "  · ollama is installed but not running"));
  EXPECT_EQ(evs.back().kind, SetupEvent::Kind::Failed);
  EXPECT_TRUE(evs.back().text.starts_with("ollama exited immediately (exit code: 1).")) << evs.back().text;
}

TEST_F(Run, NoServerAndNoTrustedManifestInstallsNothing) {
  if (ollama_binary()) GTEST_SKIP() << "a real server is installed";
  const std::string manifest = R"({"default_model":"m:1","installers":{"linux-x64":{"url":"https://x/i.sh",)"
                               R"("sha256":")" + std::string(64, 'a') + R"(","size_bytes":5},)"
                               R"("other":{"url":"https://x/i.sh","sha256":"zz","size_bytes":5}}})";
  publish(manifest);
  const auto evs = run();
  const auto lines = lines_of(evs);
  EXPECT_TRUE(has_line(lines, "  ⚠ AI manifest: ormek-ai-latest.json: installer other has a malformed sha256"));
  ASSERT_EQ(evs.back().kind, SetupEvent::Kind::Failed);
  EXPECT_TRUE(evs.back().text.starts_with("ollama is not installed here, and the signed AI manifest could not be "
                                          "verified"));
  EXPECT_TRUE(evs.back().text.ends_with("Release channel tried: " + release_.base()));
}

TEST_F(Run, TheLadderIsWalkedDownToAModelThatAnswers) {
  // big:1 is pulled but cannot load, mid:1 cannot be pulled, small:1 answers.
  ModelSrv srv(home_.dir / "srv",
               R"({"version": "0.12.3",
                   "library": {"big:1": {"size": 9000000000}, "small:1": {"size": 500000000}},
                   "routes": {"POST /api/chat": [
                     {"model": "big:1", "status": 500, "json": {"error": "model requires more system memory"}},
                     {"model": "small:1", "tokens": ["READY"]}]}})");
  ScopedEnv at("ORMEK_OLLAMA", srv.base().c_str());
  ScopedEnv pick("ORMEK_AI_MODEL", "big:1");
  use_server(srv.base());
  publish(R"({"ollama_version":"0.12.10","models":["big:1","mid:1"],"default_model":"small:1"})");
  const auto evs = run();
  const auto lines = lines_of(evs);
  ASSERT_EQ(evs.back().kind, SetupEvent::Kind::Done) << evs.back().text;
  EXPECT_EQ(evs.back().text, "small:1");
  EXPECT_TRUE(has_line(lines, "  ✓ ollama is running"));
  EXPECT_TRUE(has_line(lines, "  · ollama 0.12.3 (the signed manifest was written against 0.12.10)"));
  const auto at_line = [&](std::string_view t) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].starts_with(t)) return static_cast<int>(i);
    return -1;
  };
  const int big = at_line("  ⚠ big:1 downloaded but would not run: ");
  const int mid = at_line("  · trying the smaller mid:1");
  const int mid_failed = at_line("  ⚠ mid:1: ");
  const int small = at_line("  · trying the smaller small:1");
  const int answered = at_line("  ✓ small:1 answered in ");
  EXPECT_GE(big, 0);
  EXPECT_LT(big, mid);
  EXPECT_LT(mid, mid_failed);
  EXPECT_LT(mid_failed, small);
  EXPECT_LT(small, answered);
  for (const auto& l : lines) EXPECT_EQ(l.find("did not run here either"), std::string::npos) << l;
}

// ---- the community build

namespace gguf {
using Bytes = std::string;
struct W {
  Bytes b;
  W& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  W& str(std::string_view s) {
    le(s.size(), 8);
    b += s;
    return *this;
  }
};
// A GGUF version 3 file of architecture qwen35 with 41 or 40 blocks; with the extra block,
// its tensor comes last in the data.
Bytes file(bool with_mtp) {
  const std::vector<std::pair<std::string, std::string>> tensors = [&] {
    std::vector<std::pair<std::string, std::string>> t{{"token_embd.weight", std::string(40, 'e')},
                                                       {"blk.0.attn_q.weight", std::string(24, 'q')}};
    if (with_mtp) t.push_back({"blk.40.nextn.eh_proj", std::string(16, 'n')});
    return t;
  }();
  W w;
  w.b = "GGUF";
  w.le(3, 4).le(tensors.size(), 8).le(3, 8);
  w.str("general.architecture").le(8, 4).str("qwen35");
  w.str("qwen35.block_count").le(4, 4).le(with_mtp ? 41 : 40, 4);
  w.str("qwen35.nextn_predict_layers").le(4, 4).le(with_mtp ? 1 : 0, 4);
  uint64_t off = 0;
  for (const auto& [name, data] : tensors) {
    w.str(name).le(1, 4).le(data.size(), 8).le(0, 4).le(off, 8);
    off += (data.size() + 31) / 32 * 32;
  }
  w.b.resize((w.b.size() + 31) / 32 * 32, '\0');
  // Every tensor's data is filled to the alignment, the last one's too.
  for (const auto& t : tensors) {
    w.b += t.second;
    w.b.resize((w.b.size() + 31) / 32 * 32, '\0');
  }
  return w.b;
}
}  // namespace gguf

class Community : public ::testing::Test {
 protected:
  void SetUp() override {
    upload_ = gguf::file(true);
    repaired_ = gguf::file(false);
    std::ofstream(home_.dir / "upload.gguf", std::ios::binary) << upload_;
    srv_.emplace(home_.dir / "srv", R"({"library": {"someone/qwythos:latest": {"size": 1000, "blob_file": ")" +
                                        (home_.dir / "upload.gguf").string() + R"("}}})");
    at_.emplace("ORMEK_OLLAMA", srv_->base().c_str());
    use_server(srv_->base());
    // The shared machine's free space is not this test's subject: it cannot be told.
    disk_guard::set_free_bytes_for_tests([](const fs::path&) -> std::optional<uint64_t> { return std::nullopt; });
  }
  void TearDown() override {
    set_seams({});
    disk_guard::set_free_bytes_for_tests(nullptr);
  }
  std::vector<std::string> tags() { return vesk_moe::list_models(); }

  Home home_;
  std::string upload_, repaired_;
  std::optional<ModelSrv> srv_;
  std::optional<ScopedEnv> at_;
};

TEST_F(Community, AnUploadThatIsNotTheTestedFileIsRemovedAgain) {
  auto [tx, rx] = setup_channel();
  const std::string wrong(64, '0');
  auto r = community_build_with("someone/qwythos:latest", wrong, sha256_hex(repaired_), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the upload someone/qwythos:latest is not the file this ormek-top was tested with (sha256 " +
                           sha256_hex(upload_).substr(0, 12) + "… instead of 000000000000…). Its uploader can change it "
                           "at any time, so it was not installed and the download was removed. An updated ormek-top "
                           "will know the new file once it has been checked.");
  EXPECT_TRUE(tags().empty());
  // The build's own settings name no digests here, so it refuses at the same check.
  auto unset = community_build_with("someone/qwythos:latest", "", "", tx);
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().find("(sha256 " + sha256_hex(upload_).substr(0, 12) + "… instead of ?…)") !=
              std::string::npos)
      << unset.error();
  EXPECT_TRUE(tags().empty());
}

TEST_F(Community, TheRepairedCopyIsRegisteredWithToolsAndTheUploadRemoved) {
  auto [tx, rx] = setup_channel();
  auto r = community_build_with("someone/qwythos:latest", sha256_hex(upload_), sha256_hex(repaired_), tx);
  ASSERT_TRUE(r) << r.error();
  const auto lines = lines_of(drain(rx));
  EXPECT_TRUE(has_line(lines, "  ✓ the upload is the tested file (sha256 " + sha256_hex(upload_).substr(0, 12) + "…)"));
  EXPECT_TRUE(has_line(lines, "  · copying it without blk.40 (1 tensors); every other byte unchanged → 0.00 GB"));
  EXPECT_TRUE(has_line(lines, "  · removed the unrepaired upload someone/qwythos:latest (it cannot run here)"));
  EXPECT_EQ(lines.back(), "  ✓ model qwythos-9b:vesk ready · tools ✓ · thinking ✓");
  EXPECT_EQ(tags(), (std::vector<std::string>{"qwythos-9b:vesk"}));
  // The server holds the repaired bytes under their digest (the stand-in checked it on upload).
  EXPECT_EQ(slurp(home_.dir / "srv" / "store" / "blobs" / ("sha256-" + sha256_hex(repaired_))), repaired_);

  // A repaired digest that is not the tested one installs nothing further.
  auto bad = community_build_with("someone/qwythos:latest", sha256_hex(upload_), std::string(64, 'f'), tx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "the repaired copy is not the tested file (sha256 " + sha256_hex(repaired_).substr(0, 12) +
                             "… instead of ffffffffffff…); not installed");
}

TEST_F(Community, AServerOffThisMachineGetsNoRequest) {
  ScopedEnv remote("ORMEK_OLLAMA", "http://192.0.2.1:11434");
  ScopedEnv allow("ORMEK_OLLAMA_ALLOW_REMOTE", "1");
  auto [tx, rx] = setup_channel();
  auto r = community_build_with("someone/qwythos:latest", sha256_hex(upload_), sha256_hex(repaired_), tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "qwythos-9b:vesk is built by repairing a download on the machine that runs ollama, and your "
                       "ollama is not on this machine (http://192.0.2.1:11434). Run ormek-top there, or choose another "
                       "model.");
  EXPECT_EQ(srv_->record(), "");
}

}  // namespace
}  // namespace ormek_top::ai_setup
