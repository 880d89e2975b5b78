// `ormek-top full-sync` as a process on its own swarm, against test peers that serve a
// chain log whose producer the dashboard pins: an honest peer fills and verifies the store
// to the tip; forged and withholding peers store nothing of theirs and time out.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exe_run.hpp"
#include "ormek_header/header.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

namespace fs = std::filesystem;
using ormek_header::OrmekBlockHeaderV0;
using ormek_top::testing::run_exe;
using V = std::vector<std::string>;

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Heights 0..tip signed by one Ed25519 key, each naming the one below.
struct SignedChain {
  std::vector<OrmekBlockHeaderV0> headers;
  std::string producer_hex;
};
SignedChain signed_chain(uint64_t tip) {
  vesk_sqisign::ed25519::Seed seed{};
  seed.fill(0x5a);
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(seed);
  SignedChain c;
  c.producer_hex = vesk_core::hex_encode(vesk_core::ByteSpan(key.public_key.data(), key.public_key.size()));
  vesk_core::Hash32 parent{};
  for (uint64_t height = 0; height <= tip; ++height) {
    OrmekBlockHeaderV0 h;
    h.network_id = ormek_header::kNetworkG3;
    h.height = height;
    h.parent_hash = parent;
    h.timestamp_ms = 1760000000000ull + height * 1000;
    h.nonce_sqisign.bytes = vesk_core::Bytes(ormek_header::kNonceLength, uint8_t(height * 7));
    h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
    h.difficulty = 1000;
    h.shielded_pool_root = vesk_core::Hash32{};
    h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
    std::copy(key.public_key.begin(), key.public_key.end(), h.producer.begin());
    const auto sig = vesk_sqisign::ed25519::sign(key, h.signing_bytes());
    h.producer_sig.bytes.assign(sig.begin(), sig.end());
    parent = h.hash();
    c.headers.push_back(std::move(h));
  }
  return c;
}

// The chain log's frames: u32 little-endian length, then the record.
void write_log(const fs::path& file, const std::vector<OrmekBlockHeaderV0>& chain) {
  std::ofstream out(file, std::ios::binary);
  for (const auto& h : chain) {
    const auto json = h.json_text();
    const std::string rec =
        "{\"header\":" + std::string(json.begin(), json.end()) + ",\"transition\":{},\"events\":[]}";
    const uint32_t n = uint32_t(rec.size());
    const char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    out.write(len, 4);
    out.write(rec.data(), std::streamsize(rec.size()));
  }
}

// One test peer process, ended with SIGTERM when the object goes.
class SyncPeer {
 public:
  SyncPeer(const fs::path& log, const std::string& name, V extra) : port_(free_port()) {
    V args = {ORMEK_TOP_SYNC_PEER, "--log", log.string(), "--listen", "/ip4/127.0.0.1/tcp/" + std::to_string(port_),
              "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    vesk_p2p::network::NetworkConfig c;
    c.node_id = name;
    address_ = "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" +
               vesk_p2p::peer_id_string(vesk_p2p::network::node_identity_seed(c));
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    wait_listening();
  }
  ~SyncPeer() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  const std::string& address() const { return address_; }

 private:
  // The dashboard counts a bootstrap address as connected when any peer on its host is,
  // so a second peer on 127.0.0.1 that refuses the first dial is never tried again: every
  // peer listens before the run starts.
  void wait_listening() const {
    for (int i = 0; i < 600; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port_);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return;
      ::usleep(50'000);
    }
    ADD_FAILURE() << "test peer never listened on port " << port_;
  }

  uint16_t port_;
  std::string address_;
  pid_t pid_ = -1;
};

constexpr uint64_t kTip = 2'600;

class FullSyncExe : public ::testing::Test {
 protected:
  fs::path dir = fs::temp_directory_path() / ("ormek-top-full-sync-" + std::to_string(::getpid()));
  SignedChain chain = signed_chain(kTip);

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_log(dir / "chain.log", chain.headers);
  }
  void TearDown() override { fs::remove_all(dir); }

  V env_for(const std::string& run, const std::vector<const SyncPeer*>& peers) const {
    std::string boot;
    for (const auto* p : peers) boot += (boot.empty() ? "" : ",") + p->address();
    return {"HOME=" + (dir / run).string(),
            "PATH=/usr/bin:/bin",
            "ORMEK_TOP_DB=" + (dir / run / "blocks.db").string(),
            "ORMEK_TOP_HOME=" + (dir / run / "top").string(),
            "ORMEK_TOP_NODE=0",
            "ORMEK_MIN_FREE_GB=0",
            "ORMEK_SYNC_CHUNK=1024",
            "ORMEK_TRUSTED_PRODUCER_ID_HEX=" + chain.producer_hex,
            "ORMEK_BOOTSTRAP_PEERS=" + boot};
  }
  std::string hex_at(uint64_t h) const { return vesk_core::hex_encode(chain.headers[h].hash()); }
  // Every height the store holds is the chain's; returns the synced watermark.
  uint64_t expect_only_the_chain(const V& env) const {
    V args = {"hash-at"};
    for (uint64_t h = 1; h <= kTip; ++h) args.push_back(std::to_string(h));
    const auto r = run_exe(args, env);
    std::istringstream lines(r.out);
    std::string word;
    uint64_t synced = 0;
    lines >> word >> synced;
    EXPECT_EQ(word, "synced_to");
    for (uint64_t h = 1; h <= kTip; ++h) {
      uint64_t got = 0;
      std::string hash;
      lines >> got >> hash;
      EXPECT_EQ(got, h);
      if (hash != "\u2014") {
        EXPECT_EQ(hash, hex_at(h)) << h;
      }
      if (h < synced) {
        EXPECT_NE(hash, "\u2014") << h;
      }
    }
    const auto v = run_exe({"verify-chain", "--json"}, env);
    EXPECT_EQ(v.code, 0) << v.out;
    EXPECT_NE(v.out.find("\"clean\":true,\"break\":null"), std::string::npos) << v.out;
    return synced;
  }
};

TEST_F(FullSyncExe, SyncsFromAnHonestPeerToItsTip) {
  SyncPeer honest(dir / "chain.log", "full-sync-honest", {});
  const auto env = env_for("honest", {&honest});
  const auto r = run_exe({"full-sync", "--target", std::to_string(kTip + 1), "--timeout", "120"}, env);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\u2713 full verifying sync complete \u2014 2,601 blocks verified as one connected spine to "
                       "genesis"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(expect_only_the_chain(env), kTip + 1);
  const auto top = run_exe({"hash-at", std::to_string(kTip), "--json"}, env);
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.out, "{\"synced_to\":2601,\"blocks\":[{\"height\":2600,\"hash\":\"" + hex_at(kTip) + "\"}]}\n");
}

TEST_F(FullSyncExe, ForgedOrWithheldRangesNeverReachTheStore) {
  struct Case {
    const char* fault;
    bool with_honest;  // an honest peer beside the faulty one
    int code;
  };
  for (const Case& c : std::vector<Case>{{"forged", false, 3}, {"withheld", false, 3}, {"forged", true, 0}}) {
    SCOPED_TRACE(std::string(c.fault) + (c.with_honest ? " beside an honest peer" : ""));
    const std::string run = std::string(c.fault) + (c.with_honest ? "-honest" : "");
    SyncPeer faulty(dir / "chain.log", "full-sync-" + run, {"--fault", c.fault, "--fault-from", "1500"});
    std::optional<SyncPeer> honest;
    if (c.with_honest) honest.emplace(dir / "chain.log", "full-sync-beside-" + run, V{});
    std::vector<const SyncPeer*> peers = {&faulty};
    if (honest) peers.push_back(&*honest);
    const auto env = env_for(run, peers);
    // Without an honest peer the run ends by time-out; it must be long enough for the first
    // honest chunk on a loaded machine (10 s was not).
    const auto r = run_exe({"full-sync", "--target", std::to_string(kTip + 1), "--timeout", c.with_honest ? "120" : "30"},
                           env);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 3) {
      EXPECT_NE(r.err.find("\u2717 timeout after 30s \u2014 verified "), std::string::npos) << r.err;
    }
    const uint64_t synced = expect_only_the_chain(env);
    // Ranges ending below the fault's height are answered honestly; nothing above them.
    if (c.with_honest) {
      EXPECT_EQ(synced, kTip + 1);
    } else {
      EXPECT_GE(synced, 1025u);
      EXPECT_LE(synced, 1500u);
    }
  }
}

}  // namespace
