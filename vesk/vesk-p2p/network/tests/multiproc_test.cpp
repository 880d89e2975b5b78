// Six swarm-node processes on loopback: a full mesh where every message reaches every
// other node exactly once; a node killed with SIGKILL that restarts with the same peer id
// and rejoins; three nodes stopped with SIGSTOP that the others drop after two missed
// pings, and that rejoin through the bootstrap re-dial after SIGCONT. Label multiproc
// (own executable; about 15 s and 30 s).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Text + number without operator+ (g++ 12 warns falsely on that at -O3).
std::string with_number(std::string text, long n) {
  text += std::to_string(n);
  return text;
}

// A free TCP port on `ip` (host order; default 127.0.0.1).
uint16_t free_port(uint32_t ip = INADDR_LOOPBACK) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

class Node {
 public:
  // `listen` is a port on 127.0.0.1 or a listen multiaddress; `options` come first on the
  // command line. The node's standard error is appended to <dir>/stderr.log.
  Node(std::string name, uint16_t port, fs::path dir, std::vector<std::string> boot,
       std::string listen = "", std::vector<std::string> options = {})
      : name_(std::move(name)),
        port_(port),
        dir_(std::move(dir)),
        boot_(std::move(boot)),
        listen_(listen.empty() ? std::to_string(port_) : std::move(listen)),
        options_(std::move(options)) {}
  ~Node() { kill(SIGKILL); }

  void spawn() {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {SWARM_NODE_BIN};
    args.insert(args.end(), options_.begin(), options_.end());
    args.insert(args.end(), {name_, listen_, dir_.string()});
    args.insert(args.end(), boot_.begin(), boot_.end());
    std::string log = (dir_ / "stderr.log").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    int rd = out[0];
    reader_ = std::thread([this, rd] {
      std::string buf;
      char c[4096];
      ssize_t n;
      while ((n = ::read(rd, c, sizeof c)) > 0) {
        buf.append(c, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lk(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
        }
      }
      ::close(rd);
    });
  }
  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (sig == SIGKILL) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      ::close(stdin_);
      if (reader_.joinable()) reader_.join();
    }
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  std::string ready_id() {
    for (auto& l : lines())
      if (l.rfind("READY ", 0) == 0) return l.substr(6);
    return "";
  }
  int last_peers() {
    int n = -1;
    for (auto& l : lines())
      if (l.rfind("PEERS ", 0) == 0) n = std::stoi(l.substr(6));
    return n;
  }
  std::map<std::string, int> messages() {
    std::map<std::string, int> m;
    for (auto& l : lines())
      if (l.rfind("MSG ", 0) == 0) ++m[l.substr(4)];
    return m;
  }
  uint16_t port() const { return port_; }
  // Lines of the node's log holding every one of `parts`.
  int log_lines_with(const std::vector<std::string>& parts) const {
    std::ifstream in(dir_ / "stderr.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      bool all = true;
      for (auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  std::string name_;
  uint16_t port_;
  fs::path dir_;
  std::vector<std::string> boot_;
  std::string listen_;
  std::vector<std::string> options_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

TEST(SwarmMultiProcess, MeshDeliversOnceAndKilledNodeRejoins) {
  constexpr int kNodes = 6;
  auto root = fs::temp_directory_path() / with_number("swarm-multiproc-", ::getpid());
  fs::remove_all(root);
  std::vector<uint16_t> ports;
  for (int i = 0; i < kNodes; ++i) ports.push_back(free_port());
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<std::string> boot;
    for (int j = 0; j < kNodes; ++j)
      if (j != i) boot.push_back(with_number("/ip4/127.0.0.1/tcp/", ports[j]));
    fs::create_directories(root / std::to_string(i));
    nodes.push_back(std::make_unique<Node>(with_number("node", i), ports[i], root / std::to_string(i), boot));
    nodes.back()->spawn();
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& n : nodes)
          if (n->last_peers() != kNodes - 1) return false;
        return true;
      },
      20s));
  std::this_thread::sleep_for(2s);  // subscriptions and meshes settle
  for (int i = 0; i < kNodes; ++i) nodes[i]->send(with_number("PUB m", i));
  auto all_delivered = [&] {
    for (int i = 0; i < kNodes; ++i)
      if (nodes[i]->messages().size() != kNodes - 1) return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_delivered, 10s));
  std::this_thread::sleep_for(1s);  // late duplicates would show now
  for (int i = 0; i < kNodes; ++i) {
    auto m = nodes[i]->messages();
    EXPECT_FALSE(m.contains(with_number("m", i))) << "node " << i << " got its own message";
    for (auto& [msg, count] : m) EXPECT_EQ(count, 1) << "node " << i << " " << msg;
  }

  // kill -9 and restart: same peer id from the node secret, rejoins, receives again.
  auto& victim = nodes[kNodes - 1];
  std::string id = victim->ready_id();
  ASSERT_FALSE(id.empty());
  victim->kill(SIGKILL);
  ASSERT_TRUE(eventually([&] { return nodes[0]->last_peers() == kNodes - 2; }, 10s));
  std::vector<std::string> boot;
  for (int j = 0; j < kNodes - 1; ++j) boot.push_back(with_number("/ip4/127.0.0.1/tcp/", ports[j]));
  victim = std::make_unique<Node>(with_number("node", kNodes - 1), ports[kNodes - 1],
                                  root / std::to_string(kNodes - 1), boot);
  victim->spawn();
  ASSERT_TRUE(eventually([&] { return !victim->ready_id().empty(); }, 10s));
  EXPECT_EQ(victim->ready_id(), id);
  ASSERT_TRUE(eventually([&] { return victim->last_peers() == kNodes - 1; }, 15s));
  std::this_thread::sleep_for(2s);
  nodes[0]->send("PUB after-restart");
  ASSERT_TRUE(eventually([&] { return victim->messages().contains("after-restart"); }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(victim->messages()["after-restart"], 1);
  for (int i = 1; i < kNodes - 1; ++i) EXPECT_EQ(nodes[i]->messages()["after-restart"], 1) << i;
  for (auto& n : nodes) n->send("QUIT");
  nodes.clear();
  fs::remove_all(root);
}

// Each node on its own loopback address (127.0.0.10 + i), so a connected peer on one
// address never counts as connected to the bootstrap endpoint of another.
TEST(SwarmMultiProcess, StoppedNodesDroppedByPingAndRejoinAfterContinue) {
  constexpr int kNodes = 6, kStopped = 3;
  auto root = fs::temp_directory_path() / with_number("swarm-partition-", ::getpid());
  fs::remove_all(root);
  std::vector<std::string> addrs;
  for (int i = 0; i < kNodes; ++i) {
    uint32_t ip = 0x7f00000a + static_cast<uint32_t>(i);
    addrs.push_back(with_number(with_number("/ip4/127.0.0.", 10 + i) + "/tcp/", free_port(ip)));
  }
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<std::string> boot;
    for (int j = 0; j < kNodes; ++j)
      if (j != i) boot.push_back(addrs[j]);
    fs::create_directories(root / std::to_string(i));
    nodes.push_back(std::make_unique<Node>(with_number("node", i), 0, root / std::to_string(i), boot, addrs[i],
                                           std::vector<std::string>{"--ping=1000,1000"}));
    nodes.back()->spawn();
  }
  auto peers_are = [&](int from, int to, int want) {
    for (int i = from; i < to; ++i)
      if (nodes[i]->last_peers() != want) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return peers_are(0, kNodes, kNodes - 1); }, 20s));
  std::this_thread::sleep_for(2s);
  std::vector<std::string> ids;
  for (auto& n : nodes) ids.push_back(n->ready_id());

  // Partition: the running half drops the stopped half after two missed pings.
  for (int i = kNodes - kStopped; i < kNodes; ++i) nodes[i]->kill(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return peers_are(0, kNodes - kStopped, kNodes - kStopped - 1); }, 15s));
  for (int i = 0; i < kNodes - kStopped; ++i)
    for (int j = kNodes - kStopped; j < kNodes; ++j)
      EXPECT_GE(nodes[i]->log_lines_with({"Ping failed twice in a row", "peer=" + ids[j]}), 1)
          << "node " << i << " did not drop node " << j << " by ping";
  for (int i = 0; i < kNodes - kStopped; ++i) nodes[i]->send(with_number("PUB p", i));
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kNodes - kStopped; ++i)
          if (nodes[i]->messages().size() != kNodes - kStopped - 1) return false;
        return true;
      },
      10s));

  // Heal: the re-dial (first delays 1 or 3 s, at most 12 s) restores the full mesh.
  auto resumed = std::chrono::steady_clock::now();
  for (int i = kNodes - kStopped; i < kNodes; ++i) nodes[i]->kill(SIGCONT);
  ASSERT_TRUE(eventually([&] { return peers_are(0, kNodes, kNodes - 1); }, 15s));
  auto healed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count();
  std::printf("mesh restored %lld ms after SIGCONT\n", static_cast<long long>(healed_ms));
  std::this_thread::sleep_for(2s);  // subscriptions and meshes settle
  for (int i = 0; i < kNodes; ++i) nodes[i]->send(with_number("PUB h", i));
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kNodes; ++i) {
          auto m = nodes[i]->messages();
          for (int j = 0; j < kNodes; ++j)
            if (j != i && !m.contains(with_number("h", j))) return false;
        }
        return true;
      },
      10s));
  std::this_thread::sleep_for(1s);  // late duplicates would show now
  for (int i = 0; i < kNodes; ++i) {
    for (auto& [msg, count] : nodes[i]->messages()) EXPECT_EQ(count, 1) << "node " << i << " " << msg;
    EXPECT_FALSE(nodes[i]->messages().contains(with_number("h", i)));
  }
  for (auto& n : nodes) n->send("QUIT");
  nodes.clear();
  fs::remove_all(root);
}

}  // namespace
