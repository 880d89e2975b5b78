// Six swarm-node processes on loopback: a full mesh where every message reaches every
// other node exactly once; a node killed with SIGKILL that restarts with the same peer id
// and rejoins; three nodes stopped with SIGSTOP that the others drop after two missed
// pings, and that rejoin through the bootstrap re-dial after SIGCONT. Label multiproc
// (own executable; a few seconds each on an idle machine).
//
// Each node listens on its own loopback address: the re-dial counts a bootstrap endpoint
// as connected when any connected peer shares its IP address, so on one shared address
// an eager dial refused under load (all incoming connections come from 127.0.0.1 and
// meet the pending-per-address limit) would never be made again. Messages are published
// only once every node's log shows every other node's subscription, so no publish
// depends on how fast subscriptions travel.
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
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    log_start_ = ec ? 0 : static_cast<std::streamoff>(size);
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
  // The node's log since this process started (a restarted node appends to the file).
  std::vector<std::string> log_lines() const {
    std::ifstream in(dir_ / "stderr.log");
    in.seekg(log_start_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(std::move(l));
    return out;
  }
  // Lines of the node's log holding every one of `parts`.
  int log_lines_with(const std::vector<std::string>& parts) const {
    int n = 0;
    for (auto& l : log_lines()) {
      bool all = true;
      for (auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // Whether this node's gossip router holds every one of `peers` as a subscriber now:
  // the peer's subscription is logged after its last full disconnection (the test
  // topic is never left, and a peer's record goes only with its last connection).
  bool knows_subscribers(const std::vector<std::string>& peers) const {
    auto lines = log_lines();
    for (auto& p : peers) {
      long subscribed = -1, gone = -1;
      for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
        const auto& l = lines[static_cast<size_t>(i)];
        if (l.find("Gossipsub: peer subscribed peer_id=" + p + " ") != std::string::npos) subscribed = i;
        else if (l.find("Peer DISCONNECTED") != std::string::npos &&
                 l.find("peer_id=" + p + " num_established=0 ") != std::string::npos)
          gone = i;
      }
      if (subscribed <= gone) return false;
    }
    return true;
  }

 private:
  std::string name_;
  uint16_t port_;
  fs::path dir_;
  std::vector<std::string> boot_;
  std::string listen_;
  std::vector<std::string> options_;
  std::streamoff log_start_ = 0;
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

// Listen addresses on 127.0.0.<first_octet + i>, one per node, each on a free port.
std::vector<std::string> loopback_addrs(int nodes, int first_octet) {
  std::vector<std::string> addrs;
  for (int i = 0; i < nodes; ++i) {
    uint32_t ip = 0x7f000000 + static_cast<uint32_t>(first_octet + i);
    addrs.push_back(with_number(with_number("/ip4/127.0.0.", first_octet + i) + "/tcp/", free_port(ip)));
  }
  return addrs;
}

// Every running node in `nodes` knows every other one's subscription (ids by index).
bool subscriptions_known(std::vector<std::unique_ptr<Node>>& nodes, const std::vector<std::string>& ids,
                         const std::vector<int>& which) {
  for (int i : which) {
    std::vector<std::string> others;
    for (int j : which)
      if (j != i) others.push_back(ids[static_cast<size_t>(j)]);
    if (!nodes[static_cast<size_t>(i)]->knows_subscribers(others)) return false;
  }
  return true;
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(SwarmMultiProcess, MeshDeliversOnceAndKilledNodeRejoins) {
  constexpr int kNodes = 6;
  auto root = fs::temp_directory_path() / with_number("swarm-multiproc-", ::getpid());
  fs::remove_all(root);
  auto addrs = loopback_addrs(kNodes, 20);
  auto boot_of = [&](int i) {
    std::vector<std::string> boot;
    for (int j = 0; j < kNodes; ++j)
      if (j != i) boot.push_back(addrs[j]);
    return boot;
  };
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    fs::create_directories(root / std::to_string(i));
    nodes.push_back(std::make_unique<Node>(with_number("node", i), 0, root / std::to_string(i), boot_of(i), addrs[i]));
    nodes.back()->spawn();
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& n : nodes)
          if (n->last_peers() != kNodes - 1) return false;
        return true;
      },
      30s));
  std::vector<std::string> ids;
  for (auto& n : nodes) ids.push_back(n->ready_id());
  ASSERT_TRUE(eventually([&] { return subscriptions_known(nodes, ids, range(0, kNodes)); }, 30s));
  for (int i = 0; i < kNodes; ++i) nodes[i]->send(with_number("PUB m", i));
  auto all_delivered = [&] {
    for (int i = 0; i < kNodes; ++i)
      if (nodes[i]->messages().size() != kNodes - 1) return false;
    return true;
  };
  ASSERT_TRUE(eventually(all_delivered, 20s));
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
  ASSERT_TRUE(eventually([&] { return nodes[0]->last_peers() == kNodes - 2; }, 20s));
  victim = std::make_unique<Node>(with_number("node", kNodes - 1), 0, root / std::to_string(kNodes - 1),
                                  boot_of(kNodes - 1), addrs[kNodes - 1]);
  victim->spawn();
  ASSERT_TRUE(eventually([&] { return !victim->ready_id().empty(); }, 20s));
  EXPECT_EQ(victim->ready_id(), id);
  ASSERT_TRUE(eventually([&] { return victim->last_peers() == kNodes - 1; }, 30s));
  ASSERT_TRUE(eventually([&] { return subscriptions_known(nodes, ids, range(0, kNodes)); }, 30s));
  nodes[0]->send("PUB after-restart");
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 1; i < kNodes; ++i)
          if (!nodes[i]->messages().contains("after-restart")) return false;
        return true;
      },
      20s));
  std::this_thread::sleep_for(1s);  // late duplicates would show now
  for (int i = 1; i < kNodes; ++i) EXPECT_EQ(nodes[i]->messages()["after-restart"], 1) << i;
  for (auto& n : nodes) n->send("QUIT");
  nodes.clear();
  fs::remove_all(root);
}

TEST(SwarmMultiProcess, StoppedNodesDroppedByPingAndRejoinAfterContinue) {
  constexpr int kNodes = 6, kStopped = 3;
  constexpr int kRunning = kNodes - kStopped;
  auto root = fs::temp_directory_path() / with_number("swarm-partition-", ::getpid());
  fs::remove_all(root);
  auto addrs = loopback_addrs(kNodes, 10);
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
  ASSERT_TRUE(eventually([&] { return peers_are(0, kNodes, kNodes - 1); }, 30s));
  std::vector<std::string> ids;
  for (auto& n : nodes) ids.push_back(n->ready_id());
  ASSERT_TRUE(eventually([&] { return subscriptions_known(nodes, ids, range(0, kNodes)); }, 30s));

  // Partition: the running half drops the stopped half after two missed pings.
  for (int i = kRunning; i < kNodes; ++i) nodes[i]->kill(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return peers_are(0, kRunning, kRunning - 1); }, 20s));
  for (int i = 0; i < kRunning; ++i)
    for (int j = kRunning; j < kNodes; ++j)
      EXPECT_GE(nodes[i]->log_lines_with({"Ping failed twice in a row", "peer=" + ids[j]}), 1)
          << "node " << i << " did not drop node " << j << " by ping";
  for (int i = 0; i < kRunning; ++i) nodes[i]->send(with_number("PUB p", i));
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < kRunning; ++i)
          if (nodes[i]->messages().size() != kRunning - 1) return false;
        return true;
      },
      20s));

  // Heal: the re-dial (first delays 1 or 3 s, at most 12 s) restores the full mesh. A
  // resumed node's last PEERS line predates the stop, so the running half is watched
  // and every node must know every subscription again before anything is published.
  auto resumed = std::chrono::steady_clock::now();
  for (int i = kRunning; i < kNodes; ++i) nodes[i]->kill(SIGCONT);
  ASSERT_TRUE(eventually([&] { return peers_are(0, kRunning, kNodes - 1); }, 30s));
  auto healed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resumed).count();
  std::printf("mesh restored %lld ms after SIGCONT\n", static_cast<long long>(healed_ms));
  ASSERT_TRUE(eventually([&] { return subscriptions_known(nodes, ids, range(0, kNodes)); }, 30s));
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
      20s));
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
