// The devnet on network namespaces (root; vde2 for the delayed links), real processes:
// four nodes on 20 ± 5 ms links with a committee of three converge, the members finalise; the
// partition verb cuts one node off for 10 s while the others go on, it catches up after
// the heal, the roots agree. And the `ormek-devnet --netns` program: its nodes listen only
// inside their namespaces, the machine's own namespace sees nothing but the API forwarders
// on 127.0.0.1, and after a Ctrl-C no namespace, link or listening socket of it is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "loopback_relay.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_devnet/netns.hpp"
#include "scenario.hpp"
#include "vesk_platform/spawn.hpp"

namespace ormek_devnet {
namespace {

using test::children_of;
using test::poll_until;
using test::slurp;

// Why this machine cannot run the test, or nothing.
std::optional<std::string> cannot_run(bool delayed) {
  auto tools = netns::find_tools(delayed);
  if (!tools.ok()) return tools.error();
  return std::nullopt;
}

// What the machine's own namespace holds: its links and the namespaces of the devnet's prefix.
struct HostView {
  std::set<std::string> links, namespaces;
  bool operator==(const HostView&) const = default;
};
HostView host_view() {
  HostView v;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) v.links.insert(e.path().filename());
  for (const auto& n : netns::existing_namespaces()) v.namespaces.insert(n);
  return v;
}
std::string describe(const std::set<std::string>& s) {
  std::string out;
  for (const auto& x : s) out += " " + x;
  return out;
}

// Listening TCP sockets of the namespace `proc_net` belongs to (/proc/net, /proc/<pid>/net):
// inode -> (address as the table writes it, port).
std::map<std::string, std::pair<std::string, uint16_t>> listening(const std::string& proc_net) {
  std::map<std::string, std::pair<std::string, uint16_t>> out;
  for (const std::string table : {"tcp", "tcp6"}) {
    std::ifstream in(proc_net + "/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;
      out[inode] = {table + " " + local.substr(0, colon), uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16))};
    }
  }
  return out;
}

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

// An address of the IPv4 table: the four bytes as a little-endian word in hex.
std::string table_address(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return fmt::format("tcp {:02X}{:02X}{:02X}{:02X}", d, c, b, a);
}

std::optional<uint64_t> finalized(uint16_t api) {
  auto body = test::http(api, "GET", "/v1/integrity");
  if (!body) return std::nullopt;
  auto f = test::member(*body, "finalized_height");
  if (!f || f->empty() || f->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(*f);
}

TEST(DevnetNetns, OneNodeCutOffCatchesUpAfterTheHealAndNothingIsLeft) {
  if (auto why = cannot_run(true)) GTEST_SKIP() << "netns devnet unavailable: " << *why;
  const uint32_t seed = std::random_device{}();
  fmt::print(stderr, "seed {}\n", seed);
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-netns", 4, rng);
  ASSERT_TRUE(test::usable(o));
  o.grandpa = true;
  o.committee = 3;
  const HostView before = host_view();
  ASSERT_TRUE(before.namespaces.empty()) << "namespaces of another netns devnet:" << describe(before.namespaces);

  {
    auto made = netns::Network::create({4, 20, 5}, o.dir);
    ASSERT_TRUE(made.ok()) << made.error();
    netns::Network network = std::move(*made);
    network.apply(o);
    std::vector<test::LoopbackRelay::LinkPlan> apis;
    for (size_t i = 0; i < o.nodes; ++i)
      apis.push_back({test::Endpoint::tcp(uint16_t(o.api_base + i)),
                      test::Endpoint::tcp_in(netns::node_name(i), uint16_t(o.api_base + i))});
    auto relay = test::LoopbackRelay::start(apis);
    ASSERT_TRUE(relay.ok()) << relay.error();
    EXPECT_EQ(host_view().namespaces.size(), 5u);  // the hub and one a node
    EXPECT_EQ(host_view().links, before.links);     // nothing in the machine's own namespace

    auto started = Devnet::start(o);
    ASSERT_TRUE(started.ok()) << started.error();
    Devnet net = std::move(*started);
    ASSERT_TRUE(net.wait_for_apis(std::chrono::seconds(90)).ok());
    test::Scenario s(net, rng);
    const std::vector<size_t> all{0, 1, 2, 3}, rest{0, 1, 2};
    ASSERT_TRUE(poll_until(std::chrono::seconds(90), [&] { return s.all_at_least(all, 5); })) << s.logs();
    // The three members finalise over the delayed links.
    ASSERT_TRUE(poll_until(std::chrono::seconds(90), [&] {
      for (size_t i : rest)
        if (finalized(net.nodes()[i].api_port).value_or(0) < 3) return false;
      return true;
    })) << s.logs();
    s.phase("every node applies blocks, the members finalise");
    for (int k = 0; k < 3; ++k) s.submit(all);
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.applied_on(all, 0, 3); })) << s.logs();

    // The verb, as a user runs it, on the running devnet.
    const fs::path verb_out = o.dir / "partition.out";
    const int fd = ::open(verb_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    vesk_platform::SpawnOptions so;
    so.output_fd = fd;
    auto verb = vesk_platform::spawn_program(
        {ORMEK_DEVNET_EXE, "--dir", o.dir.string(), "partition", "--nodes", "3", "--seconds", "10"}, so);
    ::close(fd);
    ASSERT_TRUE(verb.ok()) << verb.error();
    ASSERT_TRUE(poll_until(std::chrono::seconds(10), [&] { return slurp(verb_out).find("cut off") != std::string::npos; }));
    // Real: the others go 20 blocks past node 3 and it stays where it was.
    const uint64_t cut_at = s.height(3).value_or(0);
    ASSERT_TRUE(poll_until(std::chrono::seconds(10), [&] { return s.all_at_least(rest, s.height(3).value_or(0) + 20); }))
        << slurp(verb_out) << s.logs();
    const auto stalled = s.height(3);
    for (int k = 0; k < 3; ++k) s.submit(rest);
    s.phase(fmt::format("node 3 cut off at {}, still at {}", cut_at, stalled.value_or(0)));
    EXPECT_EQ(vesk_platform::wait_program(*verb), 0) << slurp(verb_out);
    const uint64_t healed_at = s.height(0).value_or(0);
    EXPECT_LE(s.height(3).value_or(0), stalled.value_or(0) + 2) << "node 3 moved on while cut off";
    s.phase(fmt::format("healed with the producer at {}", healed_at));
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.all_at_least({3}, healed_at); })) << s.logs();
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return s.applied_on(all, 0, 6); })) << s.logs();
    s.phase("node 3 caught up and applied what was posted while it was cut off");
    s.stop_and_check_agreement();
  }
  // The devnet, the forwarders and the namespaces are gone, and so is every link of them.
  const HostView after = host_view();
  EXPECT_EQ(after, before) << "left: namespaces" << describe(after.namespaces) << ", links" << describe(after.links);
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(o.dir, ec);
}

TEST(DevnetNetns, TheProgramListensOnlyInsideItsNamespacesAndRemovesThemAtStop) {
  if (auto why = cannot_run(false)) GTEST_SKIP() << "netns devnet unavailable: " << *why;
  std::mt19937 rng(std::random_device{}());
  constexpr size_t kNodes = 2;
  Options o = test::devnet_options("ormek-devnet-netns-run", kNodes, rng);
  ASSERT_TRUE(test::usable(o));
  const HostView before = host_view();
  ASSERT_TRUE(before.namespaces.empty()) << "namespaces of another netns devnet:" << describe(before.namespaces);

  const fs::path out = o.dir / "devnet.out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  vesk_platform::SpawnOptions so;
  so.output_fd = fd;
  auto devnet = vesk_platform::spawn_program({ORMEK_DEVNET_EXE, "--netns", std::to_string(kNodes), "--dir",
                                              o.dir.string(), "--p2p-base", std::to_string(o.p2p_base),
                                              "--api-base", std::to_string(o.api_base), "--node-exe", ORMEK_NODE_EXE},
                                             so);
  ::close(fd);
  ASSERT_TRUE(devnet.ok()) << devnet.error();
  auto logs = [&] {
    std::string all = "\n---- ormek-devnet\n" + slurp(out);
    for (size_t i = 0; i < kNodes; ++i)
      all += fmt::format("\n---- node {}\n{}", i, slurp(o.dir / fmt::format("node-{}", i) / "node.log"));
    return all;
  };
  // Both nodes apply blocks, read from the machine's 127.0.0.1 through the forwarders; a
  // program that has given up (it could not make its namespaces) ends the wait at once.
  std::optional<vesk_platform::ProgramEnd> ended;
  ASSERT_TRUE(poll_until(std::chrono::seconds(120), [&] {
    if ((ended = vesk_platform::poll_program(*devnet))) return true;
    for (size_t i = 0; i < kNodes; ++i) {
      auto h = test::integrity(uint16_t(o.api_base + i));
      if (!h || h->height < 3) return false;
    }
    return true;
  })) << logs();
  ASSERT_FALSE(ended) << "ormek-devnet ended before its nodes applied blocks (exit "
                      << ended->exit_code.value_or(-1) << ")" << logs();

  std::vector<pid_t> nodes = children_of(*devnet);
  ASSERT_EQ(nodes.size(), kNodes) << logs();
  std::sort(nodes.begin(), nodes.end());
  // In the machine's namespace: the API ports on 127.0.0.1, held by the program, and no
  // socket of a node at all.
  const auto host = listening("/proc/net");
  const auto program = socket_inodes(*devnet);
  for (size_t i = 0; i < kNodes; ++i) {
    const uint16_t api = uint16_t(o.api_base + i);
    bool found = false;
    for (const auto& [inode, where] : host)
      if (where.second == api) {
        found = true;
        EXPECT_EQ(where.first, "tcp 0100007F") << "API forwarder " << api;
        EXPECT_TRUE(program.contains(inode)) << "port " << api << " is not the program's";
      }
    EXPECT_TRUE(found) << "no forwarder on 127.0.0.1:" << api;
  }
  for (const auto& [inode, where] : host) EXPECT_NE(where.second, o.p2p_base) << "a p2p port in the host namespace";
  for (pid_t pid : nodes) {
    for (const auto& inode : socket_inodes(pid)) EXPECT_FALSE(host.contains(inode)) << "node " << pid << " listens on the host";
    // Inside its namespace each node listens on its own address or the namespace's loopback.
    const auto inside = listening(fmt::format("/proc/{}/net", pid));
    const auto own = socket_inodes(pid);
    size_t on_address = 0;
    for (const auto& [inode, where] : inside) {
      if (!own.contains(inode)) continue;
      const bool loopback = where.first == "tcp 0100007F";
      bool private_address = false;
      for (size_t i = 0; i < kNodes; ++i) private_address |= where.first == table_address(netns::node_address(i));
      EXPECT_TRUE(loopback || private_address) << "node " << pid << " listens on " << where.first << ":" << where.second;
      on_address += private_address;
    }
    EXPECT_GE(on_address, 1u) << "node " << pid << ": no socket on its namespace address";
  }

  ::kill(*devnet, SIGINT);
  EXPECT_EQ(vesk_platform::wait_program(*devnet), 0) << logs();
  const HostView after = host_view();
  EXPECT_EQ(after, before) << "left: namespaces" << describe(after.namespaces) << ", links" << describe(after.links);
  for (const auto& [inode, where] : listening("/proc/net"))
    EXPECT_FALSE(where.second >= o.api_base && where.second < o.api_base + kNodes) << "still listening: " << where.second;
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(o.dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
