// Release announcements from gossip: every stage's line byte for byte, the order of the
// stages (nothing after a failure), the download cap, the swap with its backup, and a
// replay that is skipped because the executable already is the release.
#include <sys/stat.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ormek_node/arms/releases.hpp"
#include "ormek_updater/announcement.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_node {
namespace {

namespace fs = std::filesystem;
using ormek_updater::announcement::ReleaseAnnouncement;

struct FakeFetcher final : ormek_updater::transport::BinaryFetcher {
  vesk_core::Result<vesk_core::Bytes, std::string> answer = vesk_core::Bytes{};
  std::vector<std::pair<std::string, uint64_t>> calls;
  vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view url, uint64_t max_bytes) override {
    calls.emplace_back(std::string(url), max_bytes);
    return answer;
  }
};

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormek-node-releases-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / "ormek-node";
    write(exe_, "old executable", 0750);
    ports_.current_exe = [this]() -> vesk_core::Result<fs::path, std::string> {
      ++exe_calls_;
      if (exe_error_) return vesk_core::Err(*exe_error_);
      return exe_;
    };
    ports_.trusted_keys = [this] {
      ++key_reads_;
      return keys_env_;
    };
    ports_.fetcher = fetcher_;
    ports_.err = err_;
    keys_env_ = vesk_core::hex_encode(key_.public_key);
  }
  void TearDown() override {
    std::fclose(err_);
    fs::remove_all(dir_);
  }
  static void write(const fs::path& p, const std::string& body, mode_t mode) {
    std::ofstream(p, std::ios::binary) << body;
    ::chmod(p.c_str(), mode);
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Everything written to the error stream since the last call.
  std::string lines() {
    std::fflush(err_);
    std::string s;
    std::rewind(err_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    std::fclose(err_);
    err_ = std::tmpfile();
    ports_.err = err_;
    return s;
  }
  ReleaseAnnouncement announce(const std::string& binary, const std::string& version) {
    ReleaseAnnouncement a;
    a.product = "ormek-node";
    a.version = version;
    a.binary_url = "https://releases.example/ormek-node-" + version;
    a.binary_blake3 = vesk_blake3::hash(binary);
    a.binary_size_bytes = binary.size();
    a.min_consensus_version = 2;
    a.activation_height = 77'000;
    a.note = "n";
    a.sqisign_pubkey = key_.public_key;
    a.sqisign_sig = *vesk_sqisign::sign(*a.signing_bytes(), key_.secret_key.span(), key_.public_key);
    return a;
  }
  void receive(const ReleaseAnnouncement& a) { receive(ormek_updater::announcement::encode(a)); }
  void receive(const vesk_core::Bytes& payload) { arms::on_release_announcement(payload, kPeer, ports_); }

  const std::string kPeer = "12D3KooWReleasePeer";
  const std::string new_bin_ = "#!/bin/sh\necho ormek 5.2.0\n";
  vesk_sqisign::SqiKeyPair key_ = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{42});
  fs::path dir_, exe_;
  std::FILE* err_ = std::tmpfile();
  std::shared_ptr<FakeFetcher> fetcher_ = std::make_shared<FakeFetcher>();
  arms::ReleasePorts ports_;
  std::optional<std::string> keys_env_;
  std::optional<std::string> exe_error_;
  int exe_calls_ = 0, key_reads_ = 0;
};

TEST_F(Releases, UnresolvableExecutableStopsBeforeTheKeys) {
  exe_error_ = "No such file or directory";
  receive(vesk_core::to_bytes("not even json"));
  EXPECT_EQ(lines(), "\u26a0 RELEASE from 12D3KooWReleasePeer: cannot resolve current_exe \u2014 No such file or directory\n");
  EXPECT_EQ(key_reads_, 0);
}

TEST_F(Releases, PinnedKeySettingReadings) {
  const std::string off =
      "\U0001f512 RELEASE from 12D3KooWReleasePeer: auto-update is OFF (no pinned release keys); set "
      "TRUSTED_RELEASE_KEYS_HEX or ORMEK_TRUSTED_RELEASE_KEYS to enable. Ignoring.\n";
  const std::string key_hex = vesk_core::hex_encode(key_.public_key);
  std::string upper = key_hex;
  for (auto& c : upper) c = char(std::toupper(uint8_t(c)));
  struct Row {
    std::optional<std::string> env;
    std::string out;  // before the decode line (garbage payload) or the off line
    bool off;
  };
  const Row rows[] = {
      {std::nullopt, "", true},
      {"", "", true},
      {",,zz", "\u26a0 ORMEK_TRUSTED_RELEASE_KEYS: skipping invalid hex 'zz': Invalid character 'z' at position 0\n", true},
      {" abc ,\t", "\u26a0 ORMEK_TRUSTED_RELEASE_KEYS: skipping invalid hex 'abc': Odd number of digits\n", true},
      // Not UTF-8: the whole value counts as unset, nothing is reported.
      {"\xff" + key_hex, "", true},
      {" " + upper + " ,zz", "\u26a0 ORMEK_TRUSTED_RELEASE_KEYS: skipping invalid hex 'zz': Invalid character 'z' at position 0\n",
       false},
      {"00," + key_hex, "", false},
  };
  for (const auto& row : rows) {
    keys_env_ = row.env;
    receive(vesk_core::to_bytes("{"));
    const std::string decode_line =
        "\u26a0 RELEASE from 12D3KooWReleasePeer: not a parseable announcement \u2014 json: EOF while parsing an object at "
        "line 1 column 1\n";
    EXPECT_EQ(lines(), row.out + (row.off ? off : decode_line)) << row.env.value_or("(unset)");
  }
  EXPECT_TRUE(fetcher_->calls.empty());
}

TEST_F(Releases, StageFailuresEachEndWithTheirLine) {
  const std::string p = "12D3KooWReleasePeer";
  auto good = announce(new_bin_, "5.2.0");
  auto two_values = ormek_updater::announcement::encode(good);
  two_values.push_back(' ');
  const auto again = ormek_updater::announcement::encode(good);
  two_values.insert(two_values.end(), again.begin(), again.end());
  auto tampered = good;
  tampered.note = "changed";
  auto stranger = good;
  stranger.sqisign_pubkey[0] ^= 1;
  const auto not_newer = announce(new_bin_, "5.1.1");
  const auto beta = announce(new_bin_, "v5.1.1-beta");

  struct Row {
    const char* name;
    vesk_core::Bytes payload;
    std::string out;
  };
  const Row rows[] = {
      {"second value", two_values,
       "\u26a0 RELEASE from " + p + ": not a parseable announcement \u2014 json: trailing characters at line 1 column " +
           std::to_string(again.size() + 2) + "\n"},
      {"tampered", ormek_updater::announcement::encode(tampered),
       "\U0001f534 RELEASE from " + p + " FAILED VERIFY: SQIsign verification failed\n"},
      {"unpinned", ormek_updater::announcement::encode(stranger),
       "\U0001f534 RELEASE from " + p + " FAILED VERIFY: release signing key is not on the trusted allowlist: " +
           vesk_core::hex_encode(stranger.sqisign_pubkey) + "\n"},
      {"5.1.1", ormek_updater::announcement::encode(not_newer),
       "\u2713 RELEASE from " + p + ": v5.1.1 not newer than v5.1.1 (skipped)\n"},
      {"5.1.1-beta", ormek_updater::announcement::encode(beta),
       "\u2713 RELEASE from " + p + ": vv5.1.1-beta not newer than v5.1.1 (skipped)\n"},
  };
  for (const auto& row : rows) {
    receive(row.payload);
    EXPECT_EQ(lines(), row.out) << row.name;
  }
  EXPECT_TRUE(fetcher_->calls.empty());
  EXPECT_EQ(read(exe_), "old executable");
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak"));
}

TEST_F(Releases, DownloadFailuresLeaveTheExecutableAlone) {
  const std::string p = "12D3KooWReleasePeer";
  const auto a = announce(new_bin_, "5.2.0");
  const std::string url = a.binary_url;
  std::string flipped = new_bin_;
  flipped[0] = '?';
  struct Row {
    const char* name;
    vesk_core::Result<vesk_core::Bytes, std::string> answer;
    std::string out;
  };
  const auto n = std::to_string(new_bin_.size());
  const Row rows[] = {
      {"exit 22", vesk_core::Err(std::string("curl exit 22: curl: (22) The requested URL returned error: 404\n")),
       "\U0001f534 RELEASE from " + p + " fetch failed (" + url +
           "): curl exit 22: curl: (22) The requested URL returned error: 404\n\n"},
      {"one byte more", vesk_core::to_bytes(new_bin_ + "x"),
       "\U0001f534 RELEASE from " + p + " hash mismatch (" + url + "): binary size mismatch: announcement says " + n +
           ", bytes have " + std::to_string(new_bin_.size() + 1) + "\n"},
      {"one byte less", vesk_core::to_bytes(new_bin_.substr(1)),
       "\U0001f534 RELEASE from " + p + " hash mismatch (" + url + "): binary size mismatch: announcement says " + n +
           ", bytes have " + std::to_string(new_bin_.size() - 1) + "\n"},
      {"other bytes", vesk_core::to_bytes(flipped),
       "\U0001f534 RELEASE from " + p + " hash mismatch (" + url + "): binary BLAKE3 mismatch: announcement says " +
           vesk_core::hex_encode(a.binary_blake3) + ", bytes hash to " +
           vesk_core::hex_encode(vesk_blake3::hash(flipped)) + "\n"},
  };
  for (const auto& row : rows) {
    fetcher_->answer = row.answer;
    fetcher_->calls.clear();
    receive(a);
    EXPECT_EQ(lines(), row.out) << row.name;
    ASSERT_EQ(fetcher_->calls.size(), 1u) << row.name;
    // Reading stops one byte past the announced size.
    EXPECT_EQ(fetcher_->calls[0], std::make_pair(url, uint64_t(new_bin_.size() + 1))) << row.name;
    EXPECT_EQ(read(exe_), "old executable") << row.name;
    EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak")) << row.name;
    EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new")) << row.name;
  }
}

TEST_F(Releases, AppliedThenReplaySkippedWithTheBackupKept) {
  const auto a = announce(new_bin_, "v5.2.0");
  fetcher_->answer = vesk_core::to_bytes(new_bin_);
  receive(a);
  EXPECT_EQ(lines(), "\U0001f680 RELEASE from 12D3KooWReleasePeer APPLIED \u2014 ormek-node vv5.2.0 bytes=" +
                         std::to_string(new_bin_.size()) + " \u2192 " + exe_.string() +
                         " (previous backed up: true)\n"
                         "   activation_height=77000, min_consensus_version=2\n"
                         "   \u26a0 binary swapped on disk; respawn deferred to P1 (activation_height enforcement)\n");
  EXPECT_EQ(read(exe_), new_bin_);
  EXPECT_EQ(read(dir_ / "ormek-node.bak"), "old executable");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The same announcement again: no download, the backup still holds the old executable.
  receive(a);
  EXPECT_EQ(lines(), "\u2713 RELEASE from 12D3KooWReleasePeer: vv5.2.0 already applied (skipped)\n");
  EXPECT_EQ(fetcher_->calls.size(), 1u);
  EXPECT_EQ(read(dir_ / "ormek-node.bak"), "old executable");

  // A different newer release still applies, backing up the one applied first.
  const std::string next_bin = "#!/bin/sh\necho ormek 5.3.0\n";
  fetcher_->answer = vesk_core::to_bytes(next_bin);
  receive(announce(next_bin, "5.3.0"));
  EXPECT_NE(lines().find("APPLIED \u2014 ormek-node v5.3.0"), std::string::npos);
  EXPECT_EQ(read(exe_), next_bin);
  EXPECT_EQ(read(dir_ / "ormek-node.bak"), new_bin_);
  EXPECT_EQ(key_reads_, 3);  // the setting is read again for every message
}

// Once a release is swapped in, the process still runs the old version until its restart:
// an older release replayed meanwhile, validly signed and newer than what runs, must not
// replace the one on disk.
TEST_F(Releases, AnOlderReleaseAfterASwapNeverReplacesIt) {
  ports_.applied = std::make_shared<std::string>();
  fetcher_->answer = vesk_core::to_bytes(new_bin_);
  receive(announce(new_bin_, "5.2.0"));
  EXPECT_NE(lines().find("APPLIED \u2014 ormek-node v5.2.0"), std::string::npos);
  const std::string older_bin = "#!/bin/sh\necho ormek 5.1.5\n";
  fetcher_->answer = vesk_core::to_bytes(older_bin);
  for (const char* version : {"5.1.5", "5.2.0"}) {
    receive(announce(older_bin, version));
    EXPECT_EQ(lines(), std::string("\u2713 RELEASE from 12D3KooWReleasePeer: v") + version +
                           " not newer than v5.2.0 (skipped)\n");
  }
  EXPECT_EQ(fetcher_->calls.size(), 1u);
  EXPECT_EQ(read(exe_), new_bin_);
}

TEST_F(Releases, MissingExecutableIsWrittenWithoutBackup) {
  fs::remove(exe_);
  fetcher_->answer = vesk_core::to_bytes(new_bin_);
  receive(announce(new_bin_, "6.x"));
  EXPECT_NE(lines().find(" \u2192 " + exe_.string() + " (previous backed up: false)\n"), std::string::npos);
  EXPECT_EQ(read(exe_), new_bin_);
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.bak"));
}

TEST_F(Releases, ApplyErrorLine) {
  fs::create_directories(dir_ / "ormek-node.bak" / "keep");
  fetcher_->answer = vesk_core::to_bytes(new_bin_);
  receive(announce(new_bin_, "5.2.0"));
  EXPECT_EQ(lines(), "\U0001f534 RELEASE from 12D3KooWReleasePeer apply error: io error: rename " + exe_.string() +
                         ": Is a directory\n");
  EXPECT_EQ(read(exe_), "old executable");
}

// A download that hangs until the test lets it go (a dead URL), then fails; every later
// download fails at once.
struct HeldFetcher final : ormek_updater::transport::BinaryFetcher {
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  std::vector<std::string> urls;
  vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view url, uint64_t) override {
    std::unique_lock lock(mu);
    urls.emplace_back(url);
    cv.notify_all();
    cv.wait(lock, [&] { return let_go; });
    return vesk_core::Err(std::string("curl exit 28: Connection timed out\n"));
  }
  void wait_for_calls(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return urls.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    let_go = true;
    cv.notify_all();
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return urls.size();
  }
};

std::string file_text(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

TEST_F(Releases, ReplayedReleaseWithADeadUrlNeverHoldsTheLoop) {
  auto held = std::make_shared<HeldFetcher>();
  std::FILE* out = std::tmpfile();
  auto now = arms::ReleaseClock::now();
  arms::ReleasePorts ports = ports_;
  ports.fetcher = held;
  ports.err = out;
  ports.now = [&now] { return now; };
  ports.failures = std::make_shared<arms::FailedDownloads>();
  const auto payload = ormek_updater::announcement::encode(announce(new_bin_, "5.2.0"));
  {
    arms::ReleaseWorker worker(ports);
    // The loop posts while the download hangs: each post returns at once (were the
    // download on the loop, the first post would not return before the test lets go).
    EXPECT_TRUE(worker.post(payload, kPeer));
    held->wait_for_calls(1);
    EXPECT_TRUE(worker.post(payload, kPeer));  // waits behind the one in flight
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(worker.post(payload, kPeer));
    EXPECT_EQ(worker.counts().dropped, 100u);
    held->release();
    worker.wait_idle();
    // The waiting replay met the remembered failure: no second download.
    EXPECT_EQ(held->calls(), 1u);
    worker.post(payload, kPeer);
    worker.wait_idle();
    EXPECT_EQ(held->calls(), 1u);
    // Past the back-off the release is tried again; its next back-off is twice as long.
    now += std::chrono::seconds(61);
    worker.post(payload, kPeer);
    worker.wait_idle();
    EXPECT_EQ(held->calls(), 2u);
    worker.post(payload, kPeer);
    worker.wait_idle();
    EXPECT_EQ(worker.counts().handled, 5u);
  }
  const std::string log = file_text(out);
  std::fclose(out);
  const std::string url = announce(new_bin_, "5.2.0").binary_url;
  EXPECT_EQ(count(log, "\U0001f534 RELEASE from 12D3KooWReleasePeer fetch failed (" + url +
                           "): curl exit 28: Connection timed out\n\n"),
            2u)
      << log;
  EXPECT_EQ(count(log, "\u23f3 RELEASE from 12D3KooWReleasePeer: v5.2.0 from " + url +
                           " failed 1 time(s) (curl exit 28: Connection timed out); next try in 60 s (skipped)\n"),
            2u)
      << log;
  EXPECT_EQ(count(log, "failed 2 time(s) (curl exit 28: Connection timed out); next try in 120 s (skipped)\n"), 1u)
      << log;
  EXPECT_EQ(read(exe_), "old executable");
  EXPECT_FALSE(fs::exists(dir_ / "ormek-node.new"));
}

TEST_F(Releases, ANewerVersionReplacesTheWaitingJobAndOthersAreDropped) {
  auto held = std::make_shared<HeldFetcher>();
  std::FILE* out = std::tmpfile();
  arms::ReleasePorts ports = ports_;
  ports.fetcher = held;
  ports.err = out;
  auto enc = [&](const char* v) { return ormek_updater::announcement::encode(announce(new_bin_, v)); };
  {
    arms::ReleaseWorker worker(ports);
    EXPECT_TRUE(worker.post(enc("5.2.0"), kPeer));
    held->wait_for_calls(1);
    EXPECT_TRUE(worker.post(enc("5.3.0"), kPeer));
    EXPECT_FALSE(worker.post(enc("5.2.5"), kPeer));  // older than the waiting one
    EXPECT_FALSE(worker.post(enc("5.3.0"), kPeer));  // the same version again
    EXPECT_FALSE(worker.post(vesk_core::to_bytes("not json"), kPeer));
    EXPECT_TRUE(worker.post(enc("5.4.0"), kPeer));   // supersedes 5.3.0
    held->release();
    worker.wait_idle();
    const auto c = worker.counts();
    EXPECT_EQ(c.superseded, 1u);
    EXPECT_EQ(c.handled, 2u);
  }
  std::fclose(out);
  EXPECT_EQ(held->urls, (std::vector<std::string>{announce(new_bin_, "5.2.0").binary_url,
                                                   announce(new_bin_, "5.4.0").binary_url}));
}

// Streams into the file it is given and records that file's mode.
struct StreamingFetcher final : ormek_updater::transport::BinaryFetcher {
  std::string body;
  mode_t mode = 0;
  vesk_core::Result<vesk_core::Bytes, std::string> fetch(std::string_view, uint64_t) override {
    return vesk_core::Err(std::string("fetch_to expected"));
  }
  vesk_core::Result<uint64_t, std::string> fetch_to(std::string_view, uint64_t max_bytes, int fd) override {
    struct stat st {};
    ::fstat(fd, &st);
    mode = st.st_mode & 07777;
    for (size_t i = 0; i < body.size() && i < max_bytes; ++i)
      if (::write(fd, &body[i], 1) != 1) return vesk_core::Err(std::string("write"));
    return uint64_t(std::min<uint64_t>(body.size(), max_bytes));
  }
};

TEST_F(Releases, DownloadStreamsIntoAPrivateFileAndTakesTheOldMode) {
  auto f = std::make_shared<StreamingFetcher>();
  f->body = new_bin_;
  ports_.fetcher = f;
  receive(announce(new_bin_, "5.2.0"));
  EXPECT_NE(lines().find("APPLIED"), std::string::npos);
  EXPECT_EQ(f->mode, 0700u);  // no one else reads a half-downloaded executable
  EXPECT_EQ(read(exe_), new_bin_);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(ReleasePorts, ProcessExecutableIsThisTestProgram) {
  auto ports = arms::process_release_ports(stderr);
  auto exe = ports.current_exe();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->filename(), "ormek-node-tests");
}

}  // namespace
}  // namespace ormek_node
