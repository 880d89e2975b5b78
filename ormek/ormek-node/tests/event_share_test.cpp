// The heartbeat's event cap shared among senders: equal shares of the room left, the
// rest of a quiet sender's share to the busy ones, queue order kept, and what was used
// earlier in the window counted.
#include <gtest/gtest.h>

#include <string>

#include "ormek_node/arms/event_share.hpp"

namespace ormek_node::arms {
namespace {

vesk_p2p::PeerId peer(uint8_t i) {
  std::array<uint8_t, 32> key{};
  key.fill(i);
  return vesk_p2p::PeerId::from_ed25519(key);
}

// Senders written as letters ('-' for none); the admitted ones as the same letters.
std::vector<vesk_p2p::PeerId> senders(const std::string& s) {
  std::vector<vesk_p2p::PeerId> out;
  for (char c : s) out.push_back(c == '-' ? vesk_p2p::PeerId{} : peer(uint8_t(c)));
  return out;
}
std::string admitted(const std::string& s, const std::vector<bool>& keep) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (keep[i]) out += s[i];
  return out;
}

TEST(EventShare, SharesOfTheCap) {
  struct Case {
    size_t cap;
    const char* before;  // admitted earlier in the window
    const char* batch;
    const char* want;
  } cases[] = {
      {4, "", "aaaaaa", "aaaa"},             // one sender: the first ones, in order
      {4, "", "aaaaaab", "aaab"},            // the flood leaves room for b
      {4, "", "aaaaaabbbbbb", "aabb"},       // equal shares
      {5, "", "aaaaaabbbbbb", "aaabb"},      // the odd one to the first in queue order
      {6, "", "aaaaaabc-", "aaabc-"},        // quiet senders' rest goes to the busy one
      {4, "aaa", "aaab", "b"},               // a used most of its share ahead
      {4, "aaaa", "b", ""},                  // the window is full
      {3, "", "", ""},
      {0, "", "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + "|" + c.batch);
    EventShare share(c.cap);
    const std::string before = c.before;
    if (!before.empty()) {
      ASSERT_EQ(admitted(before, share.admit(senders(before))), before);
    }
    const std::string batch = c.batch;
    EXPECT_EQ(admitted(batch, share.admit(senders(batch))), c.want);
    EXPECT_LE(share.used(), c.cap);
    share.reset();
    EXPECT_EQ(share.used(), 0u);
  }
}

TEST(EventShare, ExhaustedOnceTheSenderAloneWouldFillTheRoom) {
  EventShare share(4);
  EXPECT_FALSE(share.exhausted(peer('a'), 3));
  EXPECT_TRUE(share.exhausted(peer('a'), 4));
  (void)share.admit(senders("bb"));
  EXPECT_TRUE(share.exhausted(peer('a'), 2));
  EXPECT_FALSE(share.exhausted(peer('a'), 1));
}

}  // namespace
}  // namespace ormek_node::arms
