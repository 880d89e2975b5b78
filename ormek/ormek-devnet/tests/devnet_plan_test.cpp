// The devnet's plan: ports, homes, bootstrap lists, the producer's pin, the environment.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"

namespace ormek_devnet {
namespace {

// Returns the first entry of a name, so a setting given twice shows its earlier value here; the
// test of per-node settings looks for the last one instead.
std::string env_of(const NodePlan& n, const std::string& key) {
  for (const auto& [k, v] : n.env)
    if (k == key) return v;
  return "<unset>";
}

TEST(DevnetPlan, ThreeNodesOneProducerEveryoneBootstrapsFromTheOthers) {
  Options o;
  o.dir = "/d";
  o.p2p_base = 30000;
  o.api_base = 31000;
  o.extra_env = {{"ORMEK_PRODUCE_GRACE_MS", "1000"}};
  // 3 GiB over three nodes leaves 1 GiB each, which is the 1ull << 30 expected below.
  o.machine_memory = 3ull << 30;
  const std::string key(64, 'a');
  auto p = plan(o, key);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_EQ(p->size(), 3u);
  // The machine's memory is shared: each node sizes its caches from a third of it.
  for (const auto& n : *p) EXPECT_EQ(env_of(n, "ORMEK_NODE_MEMORY_BYTES"), std::to_string(1ull << 30));
  struct Want {
    const char* producer;
    uint16_t p2p, api;
    const char* boot;
  };
  // Ports count up from each base by node index, and a node's list leaves out its own port: node
  // 1, on 30001, gets 30000 and 30002, in node order.
  const Want want[] = {
      {"1", 30000, 31000, "/ip4/127.0.0.1/tcp/30001,/ip4/127.0.0.1/tcp/30002"},
      {"0", 30001, 31001, "/ip4/127.0.0.1/tcp/30000,/ip4/127.0.0.1/tcp/30002"},
      {"0", 30002, 31002, "/ip4/127.0.0.1/tcp/30000,/ip4/127.0.0.1/tcp/30001"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& n = (*p)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(n.producer, i == 0);
    EXPECT_EQ(n.p2p_port, want[i].p2p);
    EXPECT_EQ(n.api_port, want[i].api);
    EXPECT_EQ(n.home, fs::path("/d") / ("node-" + std::to_string(i)));
    EXPECT_EQ(n.data_dir, n.home / "ormek-data/snap/dezuro");
    EXPECT_EQ(env_of(n, "ORMEK_PRODUCER"), want[i].producer);
    EXPECT_EQ(env_of(n, "ORMEK_BOOTSTRAP_PEERS"), want[i].boot);
    EXPECT_EQ(env_of(n, "ORMEK_MONEY_API"), "127.0.0.1:" + std::to_string(want[i].api));
    // The same producer id goes to all three nodes, the producer included.
    EXPECT_EQ(env_of(n, "ORMEK_TRUSTED_PRODUCER_ID_HEX"), key);
    EXPECT_EQ(env_of(n, "HOME"), n.home.string());
    EXPECT_EQ(env_of(n, "ORMEK_PEERID_FILE"), (n.home / "peerid").string());
    // With three nodes the producer doesn't mint alone; this setting appears only in a devnet of
    // one, checked further down.
    EXPECT_EQ(env_of(n, "ORMEK_SOLO_MINT"), "<unset>");
    EXPECT_EQ(env_of(n, "ORMEK_DAG"), "1");
    EXPECT_EQ(env_of(n, "ORMEK_DAG_FINAL_DEPTH"), "16");
    // The caller's extra entries come after everything the plan sets itself, which lets them
    // override it where the last entry of a name counts.
    EXPECT_EQ(n.env.back(), (std::pair<std::string, std::string>{"ORMEK_PRODUCE_GRACE_MS", "1000"}));
  }
}

TEST(DevnetPlan, AStraightLineDevnetLeavesDagModeOff) {
  Options o;
  o.dir = "/d";
  // The depth setting goes away together with the mode; it isn't left behind with a zero or an old
  // value.
  o.dag = false;
  auto p = plan(o, "k");
  ASSERT_TRUE(p.ok());
  for (const auto& n : *p) {
    EXPECT_EQ(env_of(n, "ORMEK_DAG"), "<unset>");
    EXPECT_EQ(env_of(n, "ORMEK_DAG_FINAL_DEPTH"), "<unset>");
  }
}

TEST(DevnetPlan, RefusesNoNodesAndPortsPast65535) {
  Options o;
  o.dir = "/d";
  o.nodes = 0;
  EXPECT_FALSE(plan(o, "k").ok());
  o.nodes = 3;
  o.p2p_base = 65533;  // 65533..65535 fit
  EXPECT_TRUE(plan(o, "k").ok());
  o.p2p_base = 65534;  // 65536 does not
  // The third node would need 65534 + 2 = 65536, one more than 16 bits hold; cut down to a port it
  // would be 0. The plan fails instead.
  EXPECT_FALSE(plan(o, "k").ok());
  // The base is still 65534, which is fine for one node, so the refusal above came from the
  // highest port and not from the base.
  o.nodes = 1;  // a single node mints alone
  auto p = plan(o, "k");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(env_of((*p)[0], "ORMEK_SOLO_MINT"), "1");
}

TEST(DevnetPlan, NodesRunTheirExecutableOrTheGivenCommandAheadOfIt) {
  Options o;
  o.dir = "/d";
  o.nodes = 2;
  o.node_exe = "/bin/node";
  auto p = plan(o, "k");
  ASSERT_TRUE(p.ok()) << p.error();
  // Without a launch command the arguments are just the executable and "start".
  EXPECT_EQ((*p)[1].argv, (std::vector<std::string>{"/bin/node", "start"}));
  // Each node has its own command, put ahead of its executable. An empty one, as for node 1,
  // leaves the arguments as they were.
  o.launch = {{"/usr/bin/unshare", "-rn", "/b", "--"}, {}};
  p = plan(o, "k");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)[0].argv, (std::vector<std::string>{"/usr/bin/unshare", "-rn", "/b", "--", "/bin/node", "start"}));
  EXPECT_EQ((*p)[1].argv, (std::vector<std::string>{"/bin/node", "start"}));
  EXPECT_EQ(env_of((*p)[0], "ORMEK_BOOTSTRAP_PEERS"), "/ip4/127.0.0.1/tcp/19711");  // as without a command
  o.launch.pop_back();  // a command per node or none at all
  EXPECT_FALSE(plan(o, "k").ok());
}

TEST(DevnetPlan, GivenBootstrapListsReplaceThePeersPorts) {
  Options o;
  o.dir = "/d";
  o.nodes = 3;
  // When lists are given they are used word for word, and the node's own ports play no part in
  // them.
  o.bootstrap = {{"/ip4/127.0.0.3/tcp/40001", "/ip4/127.0.0.4/tcp/40002"}, {"/ip4/127.0.0.2/tcp/40000"}, {}};
  auto p = plan(o, "k");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(env_of((*p)[0], "ORMEK_BOOTSTRAP_PEERS"), "/ip4/127.0.0.3/tcp/40001,/ip4/127.0.0.4/tcp/40002");
  EXPECT_EQ(env_of((*p)[1], "ORMEK_BOOTSTRAP_PEERS"), "/ip4/127.0.0.2/tcp/40000");
  // An empty list still sets the variable, to an empty value. "<unset>" here would mean that the
  // name was left out.
  EXPECT_EQ(env_of((*p)[2], "ORMEK_BOOTSTRAP_PEERS"), "");
  EXPECT_EQ((*p)[1].p2p_port, o.p2p_base + 1);  // the node still listens on its own port
  o.bootstrap.pop_back();  // a list per node or none at all
  EXPECT_FALSE(plan(o, "k").ok());
}

TEST(DevnetPlan, PerNodeSettingsFollowTheSharedOnes) {
  Options o;
  o.dir = "/d";
  o.nodes = 2;
  o.extra_env = {{"ORMEK_FINALITY_COMMITTEE", "c"}, {"ORMEK_FINALITY_SIGN_SEED", "shared"}};
  // Node 0 gets a second entry for the seed after the shared one, node 1 gets nothing of its own.
  // The outer list must still have one element per node.
  o.node_env = {{{"ORMEK_FINALITY_SIGN_SEED", "s0"}}, {}};
  auto p = plan(o, "k");
  ASSERT_TRUE(p.ok()) << p.error();
  // The child sees the last entry of a name, so a node's own setting wins.
  const auto last = [](const NodePlan& n, const std::string& k) {
    std::string v;
    for (const auto& [name, value] : n.env)
      if (name == k) v = value;
    return v;
  };
  EXPECT_EQ(last((*p)[0], "ORMEK_FINALITY_SIGN_SEED"), "s0");
  EXPECT_EQ(last((*p)[1], "ORMEK_FINALITY_SIGN_SEED"), "shared");
  EXPECT_EQ(last((*p)[1], "ORMEK_FINALITY_COMMITTEE"), "c");
  o.node_env.pop_back();  // a list per node or none at all
  EXPECT_FALSE(plan(o, "k").ok());
}

TEST(DevnetPlan, CommitteeSeedsMakeEveryNodeAGrandpaMember) {
  Options o;
  o.dir = "/d";
  o.nodes = 2;
  const std::string s0(64, '1'), s1(64, '2');
  o.committee_seeds = {s0, s1};
  auto p = plan(o, std::string(64, 'a'));
  ASSERT_TRUE(p.ok()) << p.error();
  // The committee: each member's Ed25519 public key from its seed, in node order.
  const std::string committee = env_of((*p)[0], "ORMEK_FINALITY_COMMITTEE");
  // Two public keys of 64 hex digits and one separator make 129 characters. The separator is at
  // index 64, so the second key starts at 65.
  ASSERT_EQ(committee.size(), 64u * 2 + 1);
  EXPECT_NE(committee.substr(0, 64), committee.substr(65));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_PROTOCOL"), "grandpa");
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_COMMITTEE"), committee);
    // The committee is the same text everywhere, but each seed goes only to the node that signs
    // with it.
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_SIGN_SEED"), i == 0 ? s0 : s1);
  }
  // Off, without the braid, or without seeds: no GRANDPA settings at all.
  for (int c = 0; c < 3; ++c) {
    // A fresh copy each time, so that a round changes one condition only and the other two still
    // hold.
    Options q = o;
    if (c == 0) q.grandpa = false;
    if (c == 1) q.dag = false;
    if (c == 2) q.committee_seeds.clear();
    auto r = plan(q, std::string(64, 'a'));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(env_of((*r)[1], "ORMEK_FINALITY_PROTOCOL"), "<unset>") << c;
  }
  o.txgen = 64;  // the producer's generator only
  auto g = plan(o, std::string(64, 'a'));
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(env_of((*g)[0], "ORMEK_TXGEN"), "64");
  EXPECT_EQ(env_of((*g)[1], "ORMEK_TXGEN"), "<unset>");
  // One seed for two nodes is refused. The next case has the right number but a seed that isn't
  // hex, so each message has its own cause.
  o.committee_seeds.pop_back();
  EXPECT_EQ(plan(o, std::string(64, 'a')).error(), "1 committee seeds for 2 nodes");
  o.committee_seeds = {s0, "xyz"};
  EXPECT_EQ(plan(o, std::string(64, 'a')).error(), "a committee seed is not 64 hex digits");
}

// A committee smaller than the devnet: the first members vote with their own seeds, every
// other node runs with the same committee and no seed (it follows the members' finality).
TEST(DevnetPlan, ACommitteeOfTheFirstNodesTheOthersFollowingIt) {
  Options o;
  o.dir = "/d";
  o.nodes = 4;
  // With the size set, the plan counts seeds against members rather than nodes; the messages below
  // say "members" where the test above got "nodes".
  o.committee = 2;
  const std::string s0(64, '1'), s1(64, '2');
  o.committee_seeds = {s0, s1};
  auto p = plan(o, std::string(64, 'a'));
  ASSERT_TRUE(p.ok()) << p.error();
  const std::string committee = env_of((*p)[0], "ORMEK_FINALITY_COMMITTEE");
  EXPECT_EQ(committee.size(), 64u * 2 + 1);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_PROTOCOL"), "grandpa") << i;
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_COMMITTEE"), committee) << i;
    EXPECT_EQ(env_of((*p)[i], "ORMEK_FINALITY_SIGN_SEED"), i == 0 ? s0 : i == 1 ? s1 : "<unset>") << i;
  }
  // Seeds for another number of members, or a committee larger than the devnet: refused.
  const std::pair<size_t, std::vector<std::string>> bad[] = {{2, {s0}}, {2, {s0, s1, s0}}, {5, {s0, s1, s0, s1, s0}}};
  const char* says[] = {"1 committee seeds for 2 members", "3 committee seeds for 2 members",
                        "a committee of 5 in a devnet of 4 nodes"};
  for (size_t c = 0; c < std::size(bad); ++c) {
    Options q = o;
    q.committee = bad[c].first;
    q.committee_seeds = bad[c].second;
    auto r = plan(q, std::string(64, 'a'));
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error(), says[c]);
  }
}

// The data directory doesn't exist yet when committee_seed is first called, so the call has to
// make it as well as the seed file.
TEST(DevnetPlan, CommitteeSeedIsMadeOncePrivateAndKept) {
  const auto dir = fs::temp_directory_path() / ("devnet-seed-" + std::to_string(::getpid())) / "data";
  fs::remove_all(dir.parent_path());
  auto a = committee_seed(dir);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->size(), 64u);
  // Equality with exactly read and write for the owner, so any further permission bit fails the
  // test as well.
  EXPECT_EQ(fs::status(dir / "finality-seed").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto b = committee_seed(dir);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*committee_seed(dir.parent_path() / "other"), *a);
  fs::remove_all(dir.parent_path());
}

// Inherited names that start with ORMEK_ are dropped even when nothing replaces them, as with
// ORMEK_X. HOME and LANG are given, so their inherited values go too, leaving one entry per name:
// first what remains of the inherited list, then the given settings in their order.
TEST(DevnetPlan, ChildEnvironmentDropsInheritedNodeSettings) {
  const std::vector<std::string> inherited = {"PATH=/bin", "HOME=/root", "ORMEK_PRODUCER=1", "ORMEK_X=y", "LANG=C"};
  auto env = child_environment(inherited, {{"HOME", "/d/node-1"}, {"ORMEK_PRODUCER", "0"}, {"LANG", "C.UTF-8"}});
  const std::vector<std::string> want = {"PATH=/bin", "HOME=/d/node-1", "ORMEK_PRODUCER=0", "LANG=C.UTF-8"};
  EXPECT_EQ(env, want);
}

// None of the three directories exists beforehand, so producer_key makes the parents too, and each
// must be 0700. Plain mkdir under the common umask of 022 would leave them 0755.
TEST(DevnetDirs, TheProducersDataDirectoryIsOwnerOnly) {
  const fs::path root = fs::temp_directory_path() / ("ormek-devnet-dirs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path data = root / "n0" / "data";
  auto key = producer_key(data);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key->size(), 64u);
  for (const fs::path& made : {root, root / "n0", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace ormek_devnet

// Builds a plan for two nodes and checks the text that join_env makes from it, a file of
// NAME='value' lines for a node that joins from outside.
TEST(DevnetJoin, JoinEnvNamesEveryNodeAndTheFollowersSettings) {
  ormek_devnet::Options o;
  o.nodes = 2;
  o.dir = "/tmp/devnet-join-plan";
  o.node_exe = "/bin/ormek-node";
  auto p = ormek_devnet::plan(o, std::string(64, 'a'));
  ASSERT_TRUE(p.ok());
  const std::string j = ormek_devnet::join_env(o, *p);
  // The newline on each side ties the match to a whole line. Both nodes are listed, node 0 too,
  // since the joining node is neither of them.
  EXPECT_NE(j.find("\nORMEK_BOOTSTRAP_PEERS='/ip4/127.0.0.1/tcp/19710,/ip4/127.0.0.1/tcp/19711'\n"), std::string::npos) << j;
  EXPECT_NE(j.find("\nORMEK_TRUSTED_PRODUCER_ID_HEX='" + std::string(64, 'a') + "'\n"), std::string::npos);
  EXPECT_NE(j.find("\nORMEK_PRODUCER='0'\n"), std::string::npos);
  EXPECT_NE(j.find("\nORMEK_DAG='1'\n"), std::string::npos);  // the devnet's own value wins over the node default
  EXPECT_NE(j.find("\nORMEK_DAG_FINAL_DEPTH='16'\n"), std::string::npos);
  EXPECT_NE(j.find("\nORMEK_DAG_GHOSTDAG_K=''\n"), std::string::npos);
  // A dashboard's node, miner and outside sources: node 0's API (18710 by default),
  // every node as a mining upstream, releases and the assistant's set-up off.
  const std::pair<const char*, const char*> dashboard[] = {
      {"ORMEK_NODE_URL", "http://127.0.0.1:18710"},
      {"ORMEK_MINE_NODE", "http://127.0.0.1:18710"},
      {"ORMEK_MINE_URL", "http://127.0.0.1:18710/v1/mine"},
      {"ORMEK_MINING_UPSTREAMS", "http://127.0.0.1:18710,http://127.0.0.1:18711"},
      {"ORMEK_FEED_URL", "http://127.0.0.1:18710"},
      {"ORMEK_STATUS_API", "http://127.0.0.1:18710/api/v1/status"},
      {"ORMEK_LEDGER_URL", "http://127.0.0.1:18710"},
      {"ORMEK_LEDGER_TIP_URL", "http://127.0.0.1:18710/ormek-ledger-tip.json"},
      {"ORMEK_LIVE_TIP_URL", "http://127.0.0.1:18710/ormek-tip-live.json"},
      {"ORMEK_ANCHOR_URL", "http://127.0.0.1:18710/ormek-tip-anchor.txt"},
      {"ORMEK_ANCHOR_KEY_URL", "http://127.0.0.1:18710/ormek-anchor-key.json"},
      {"ORMEK_INTEGRITY_MONITOR_URL", "http://127.0.0.1:18710/ormek-integrity.json"},
      {"ORMEK_TOP_DOH_CLOUDFLARE", "127.0.0.1:18710"},
      {"ORMEK_TOP_DOH_GOOGLE", "127.0.0.1:18710"},
      {"ORMEK_TOP_DOH_QUAD9", "127.0.0.1:18710"},
      {"ORMEK_TOP_RELEASE_BASE", "http://127.0.0.1:18710"},
      {"ORMEK_TOP_FLEET_NODE", "127.0.0.1:19710"},
      {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
      {"ORMEK_AI_AUTOSETUP", "0"},
  };
  for (const auto& [name, value] : dashboard)
    EXPECT_NE(j.find(fmt::format("\n{}='{}'\n", name, value)), std::string::npos) << name << "\n" << j;
  // Every URL in the file is on this machine.
  for (size_t at = j.find("://"); at != std::string::npos; at = j.find("://", at + 3))
    EXPECT_EQ(j.compare(at, 13, "://127.0.0.1:"), 0) << j.substr(at, 40);
  // These belong to one particular node, so copying them would give the joining node another's
  // home, database or ports. The newline in front keeps HOME= from matching the end of a longer
  // name.
  for (const char* own : {"HOME=", "ORMEK_DB_PATH=", "ORMEK_NODE_ID=", "ORMEK_P2P_PORT=", "ORMEK_MONEY_API="})
    EXPECT_EQ(j.find(std::string("\n") + own), std::string::npos) << own;
  // Every line but two should hold one quoted value, so the text has two quotes for each of the
  // remaining lines: 42 lines would mean 80 quotes. A quote inside a value would upset the count.
  EXPECT_EQ(std::count(j.begin(), j.end(), '\''), 2 * static_cast<long>(std::count(j.begin(), j.end(), '\n') - 2));
}
