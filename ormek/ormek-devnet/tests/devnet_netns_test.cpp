// The netns devnet's plan (names, addresses, what ip and wirefilter are told), its state
// file and the partition verb's node list, without making any namespace.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ormek_devnet/netns.hpp"

namespace ormek_devnet::netns {
namespace {

// The search moves on by one character, so overlapping matches would count too: "aa" is found
// twice in "aaa". The patterns used below can't overlap themselves, so there it is a plain count.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(DevnetNetns, NamesAndAddressesAreDistinctShortAndPrivate) {
  // insert reports false for a value already in the set, so each check in the loop compares a node
  // with all those before it, up to the largest devnet allowed.
  std::set<std::string> names, addresses, macs;
  for (size_t i = 0; i < kMaxNodes; ++i) {
    EXPECT_TRUE(names.insert(node_name(i)).second);
    EXPECT_TRUE(addresses.insert(node_address(i)).second);
    EXPECT_TRUE(macs.insert(node_mac(i)).second);
    // Interface names fit the kernel's 15 characters.
    for (const auto& link : {hub_link(i), link_bridge(i), tap_a(i), tap_b(i)}) EXPECT_LE(link.size(), 15u) << link;
    EXPECT_TRUE(node_address(i).starts_with("10.211.0."));
    // A locally administered unicast address.
    EXPECT_EQ(node_mac(i).substr(0, 3), "02:");
  }
  EXPECT_EQ(node_address(0), "10.211.0.10");
  // Addresses start at 10, so the last of 200 nodes gets 10 + 199 = 209, still inside the /24. The
  // MAC address has no such offset: node 2 ends in .12 but in :02.
  EXPECT_EQ(node_address(kMaxNodes - 1), "10.211.0.209");
  EXPECT_EQ(node_mac(10), "02:6f:64:00:00:0a");
  EXPECT_FALSE(names.contains(hub_name()));
  for (const auto& n : names) EXPECT_TRUE(n.starts_with(kPrefix));
}

TEST(DevnetNetns, ShapesOutsideTheLimitsAreRefused) {
  // A shape is the node count, the delay and the jitter, both in milliseconds. Each case breaks
  // one limit, and the message must name the value that broke it.
  const std::pair<Shape, const char*> cases[] = {
      {{0, 0, 0}, "a netns devnet has 1 to 200 nodes, not 0"},
      {{201, 0, 0}, "a netns devnet has 1 to 200 nodes, not 201"},
      {{4, 0, 5}, "a jitter of 5 ms needs a delay of at least as much (delay 0 ms)"},
      {{4, 20, 21}, "a jitter of 21 ms needs a delay of at least as much (delay 20 ms)"},
      {{4, 10'001, 0}, "a link delay is at most 10000 ms"},
  };
  for (const auto& [shape, says] : cases) {
    auto c = check(shape);
    ASSERT_FALSE(c.ok()) << says;
    EXPECT_EQ(c.error(), says);
  }
  // These sit on the limits: the smallest and largest counts, and a jitter equal to its delay,
  // where 21 over 20 was refused above.
  for (const Shape ok : {Shape{1, 0, 0}, Shape{200, 50, 10}, Shape{4, 20, 20}}) EXPECT_TRUE(check(ok).ok());
}

TEST(DevnetNetns, WithoutADelayEveryNodeLinkIsOnTheHubBridge) {
  const Shape s{3, 0, 0};
  const std::string hub = hub_batch(s);
  EXPECT_EQ(count(hub, "type veth"), 3u);
  EXPECT_NE(hub.find("link add v2 type veth peer name eth0 netns ormek-dn-2\n"), std::string::npos);
  EXPECT_NE(hub.find("link set v0 master br0 up\n"), std::string::npos);
  EXPECT_EQ(count(hub, "tuntap"), 0u);
  const std::string node = node_batch(s, 1);
  EXPECT_NE(node.find("addr add 10.211.0.11/24 dev eth0\n"), std::string::npos);
  // Neighbours: every other node, never itself.
  EXPECT_EQ(count(node, "neigh replace"), 2u);
  EXPECT_NE(node.find("neigh replace 10.211.0.12 lladdr 02:6f:64:00:00:02 dev eth0 nud permanent\n"),
            std::string::npos);
  // The closing space matters: without it the search would also match a longer address such as
  // 10.211.0.110.
  EXPECT_EQ(node.find("neigh replace 10.211.0.11 "), std::string::npos);
}

TEST(DevnetNetns, WithADelayEachLinkPassesItsTapsAndWirefilter) {
  const Shape s{2, 50, 10};
  const std::string hub = hub_batch(s);
  // Node link and tap A on the link's bridge, tap B on the hub's: the node reaches the
  // others only through the switch and the filter between the taps.
  for (const char* line : {"link add b1 type bridge\n", "tuntap add dev ta1 mode tap\n", "tuntap add dev tb1 mode tap\n",
                           "link set ta1 master b1 up\n", "link set v1 master b1 up\n", "link set tb1 master br0 up\n"})
    EXPECT_NE(hub.find(line), std::string::npos) << line;
  // If the node's link were also put on br0, its frames could reach the others without passing the
  // filter, and the delay would have no effect.
  EXPECT_EQ(hub.find("link set v1 master br0"), std::string::npos);
  EXPECT_EQ(wirefilter_args(s, 1, "/d/netns/vde-1"),
            (std::vector<std::string>{"-v", "/d/netns/vde-1:tap://tb1", "-d", "50+10"}));
  // Element 3 is the value after -d. With no jitter it is the bare delay, without a "+0".
  EXPECT_EQ(wirefilter_args(Shape{2, 50, 0}, 0, "/v")[3], "50");
}

TEST(DevnetNetns, StateFileRoundTripsAndRefusesAnythingElse) {
  const Shape s{16, 50, 10};
  auto back = parse_state(state_text(s));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
  // 9999999 already fails as a number on its line, while 300 is read and then refused by the same
  // limit, in the same words, as a shape given directly.
  const std::pair<const char*, const char*> bad[] = {
      {"", "netns state: no node count"},
      {"nodes 4\nnodes 5\n", "netns state: nodes given twice"},
      {"nodes 4\nhub other-ns\n", "netns state: bad line \"hub other-ns\""},
      {"nodes 4\nname 7\n", "netns state: unknown line \"name 7\""},
      {"nodes -1\n", "netns state: bad line \"nodes -1\""},
      {"nodes 9999999\n", "netns state: bad line \"nodes 9999999\""},
      {"nodes 300\n", "netns state: a netns devnet has 1 to 200 nodes, not 300"},
  };
  for (const auto& [text, says] : bad) {
    auto r = parse_state(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), says);
  }
}

TEST(DevnetNetns, NodeListsAreDistinctNodesOfTheDevnet) {
  auto ok = parse_node_list("3,0,7", 8);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The order given is kept, not sorted.
  EXPECT_EQ(*ok, (std::vector<size_t>{3, 0, 7}));
  // Nothing after the last comma counts as "no nodes", but a gap in the middle is reported as an
  // empty number. With 8 nodes the highest is 7, so 8 is a number without a node, while 99999
  // isn't taken as a node number at all.
  const std::pair<const char*, const char*> bad[] = {
      {"", "node list \"\": no nodes"},
      {"1,", "node list \"1,\": no nodes"},
      {"1,,2", "node list \"1,,2\": \"\" is not a node number"},
      {"8", "node list \"8\": no node 8 (the devnet has 8)"},
      {"2,2", "node list \"2,2\": node 2 twice"},
      {"-1", "node list \"-1\": \"-1\" is not a node number"},
      {"1 2", "node list \"1 2\": \"1 2\" is not a node number"},
      {"99999", "node list \"99999\": \"99999\" is not a node number"},
  };
  for (const auto& [text, says] : bad) {
    auto r = parse_node_list(text, 8);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), says);
  }
}

}  // namespace
}  // namespace ormek_devnet::netns
