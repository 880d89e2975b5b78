// A devnet stays on this machine: the `ormek-devnet` program's nodes, each with its ingest
// server on, listen on 127.0.0.1 only, for every socket they hold (the p2p port, the API,
// the ingest server and anything else), as the kernel's socket tables show them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

extern char** environ;

namespace ormek_devnet {
namespace {

using test::children_of;
using test::poll_until;
using test::slurp;

constexpr size_t kNodes = 2;

// The socket inodes a process holds open.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[256];
    const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, size_t(n));
    if (t.starts_with("socket:[") && t.back() == ']') out.insert(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
  return out;
}

struct Listening {
  std::string table;    // "tcp" or "tcp6"
  std::string address;  // the local address as the table writes it (hex)
  uint16_t port = 0;
};

// Every listening TCP socket of this network namespace, by inode.
std::map<std::string, Listening> listening_sockets() {
  std::map<std::string, Listening> out;
  for (const std::string table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (state != "0A") continue;  // TCP_LISTEN
      const size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      out[inode] = {table, local.substr(0, colon), uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16))};
    }
  }
  return out;
}

// What the node processes listen on: port -> "table address" of each socket.
std::multimap<uint16_t, std::string> listened_by(const std::vector<pid_t>& pids) {
  const auto all = listening_sockets();
  std::multimap<uint16_t, std::string> out;
  for (pid_t pid : pids)
    for (const std::string& inode : socket_inodes(pid))
      if (auto it = all.find(inode); it != all.end())
        out.emplace(it->second.port, fmt::format("{} {} (pid {})", it->second.table, it->second.address, pid));
  return out;
}

TEST(DevnetLoopback, EveryListeningSocketOfTheNodesIsOn127001) {
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-loopback", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  const uint16_t ingest_base = test::free_base(kNodes, rng);
  ASSERT_NE(ingest_base, 0);

  // The program hands its nodes no inherited ORMEK_* setting, so each node's ingest port
  // comes from a wrapper in front of the node program (exec: the node keeps its pid).
  const fs::path wrapper = o.dir / "node-with-ingest.sh";
  {
    std::string script = "#!/bin/sh\ncase \"$ORMEK_NODE_ID\" in\n";
    for (size_t i = 0; i < kNodes; ++i)
      script += fmt::format("  devnet-{}) ORMEK_API_PORT={}; export ORMEK_API_PORT ;;\n", i, ingest_base + i);
    script += fmt::format("esac\nexec '{}' \"$@\"\n", ORMEK_NODE_EXE);
    std::ofstream(wrapper) << script;
    ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
  }

  const fs::path out = o.dir / "devnet.out";
  std::vector<std::string> args = {ORMEK_DEVNET_EXE,
                                    "--nodes",
                                    std::to_string(kNodes),
                                    "--dir",
                                    o.dir.string(),
                                    "--p2p-base",
                                    std::to_string(o.p2p_base),
                                    "--api-base",
                                    std::to_string(o.api_base),
                                    "--node-exe",
                                    wrapper.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t devnet = 0;
  ASSERT_EQ(::posix_spawn(&devnet, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto logs = [&] {
    std::string all = "\n---- ormek-devnet\n" + slurp(out);
    for (size_t i = 0; i < kNodes; ++i)
      all += fmt::format("\n---- node {}\n{}", i, slurp(o.dir / fmt::format("node-{}", i) / "node.log"));
    return all;
  };

  // Every node's p2p port, API and ingest server listen: then every socket is in the tables.
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < kNodes; ++i)
    for (uint16_t base : {o.p2p_base, o.api_base, ingest_base}) expected.push_back(uint16_t(base + i));
  std::vector<pid_t> nodes;
  std::multimap<uint16_t, std::string> seen;
  const bool up = poll_until(std::chrono::seconds(120), [&] {
    nodes = children_of(devnet);
    if (nodes.size() != kNodes) return false;
    seen = listened_by(nodes);
    for (uint16_t p : expected)
      if (!seen.contains(p)) return false;
    return true;
  });
  std::string listing;
  for (const auto& [port, where] : seen) listing += fmt::format("\n  :{} {}", port, where);
  EXPECT_TRUE(up) << "not every node's p2p, API and ingest port listens" << listing << logs();

  // 127.0.0.1 in the IPv4 table is 0100007F (the address's bytes as a little-endian word).
  for (const auto& [port, where] : seen)
    EXPECT_TRUE(where.starts_with("tcp 0100007F ")) << "a node listens beyond loopback on :" << port << ": " << where;

  ::kill(devnet, SIGINT);
  int st = 0;
  while (::waitpid(devnet, &st, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "ormek-devnet did not stop cleanly" << logs();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(o.dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
