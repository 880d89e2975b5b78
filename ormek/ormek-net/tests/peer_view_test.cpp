#include <gtest/gtest.h>

#include "ormek_net/peer_view.hpp"

namespace ormek_net {
namespace {

std::optional<Heartbeat> dec(std::string_view s) { return Heartbeat::decode(vesk_core::as_bytes(s)); }

TEST(Heartbeat, EncodeSortedAndRoundTrip) {
  Heartbeat h;
  EXPECT_EQ(vesk_core::as_chars(h.encode()),
            R"({"height":0,"network":"","node":"","peers":0,"started":false,"ts":0})");
  h = {"n\"1", "ormek-g3", 5, 3, true, 9, {}, {}, 8};
  std::array<uint8_t, 32> a{};
  a.fill(0xAB);
  for (int mask = 0; mask < 8; ++mask) {
    h.tip_hash = mask & 1 ? std::optional(a) : std::nullopt;
    h.wallet_state_root = mask & 2 ? std::optional(a) : std::nullopt;
    h.finalized = mask & 4 ? std::optional<uint64_t>(8) : std::nullopt;
    EXPECT_EQ(Heartbeat::decode(h.encode()), h) << mask;
  }
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(vesk_core::as_chars(h.encode()),
            "{\"finalized\":8,\"height\":9,\"network\":\"ormek-g3\",\"node\":\"n\\\"1\",\"peers\":3,"
            "\"started\":true,\"tip_hash\":\"" + ab + "\",\"ts\":5,\"wallet_state_root\":\"" + ab + "\"}");
}

TEST(Heartbeat, DecodeTable) {
  auto only7 = dec(R"({"height":7})");
  ASSERT_TRUE(only7);
  EXPECT_EQ(*only7, (Heartbeat{"", "", 0, 0, false, 7, {}, {}, {}}));
  const char* rejected[] = {
      R"({"height":"7"})", R"({"height":-1})", R"({"height":7.0})", R"({"height":7e0})",
      R"({"height":18446744073709551616})", R"({"node":"x"})", R"([{"height":7}])", "7",
      R"({"height":7} x)", "{\"height\":7,\"node\":\"\xff\"}", "", R"({"height":7)",
  };
  for (const char* r : rejected) EXPECT_FALSE(dec(r)) << r;
  EXPECT_TRUE(dec("{\"height\":7} \t\r\n"));
  EXPECT_EQ(dec(R"({"height":18446744073709551615})")->height, UINT64_MAX);
  auto lenient = dec(R"({"height":1,"ts":"5","started":"true","peers":-2,"finalized":1.5,"x":[]})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->ts, 0u);
  EXPECT_FALSE(lenient->started);
  EXPECT_EQ(lenient->peers, 0u);
  EXPECT_FALSE(lenient->finalized);
  EXPECT_EQ(dec(R"({"height":1,"height":2})")->height, 2u);  // last occurrence counts
  std::string deep(200, '[');
  EXPECT_FALSE(dec(R"({"height":1,"x":)" + deep + std::string(200, ']') + "}"));
}

TEST(Heartbeat, Hex32Table) {
  std::string h64;
  for (int i = 0; i < 32; ++i) h64 += "0f";
  struct Case { std::string text; bool ok; };
  const Case cases[] = {{h64, true},          {"0x" + h64, true},       {"0x0x" + h64, true},
                        {"0X" + h64, false},  {h64.substr(1), false},   {h64 + "00", false},
                        {"zz" + h64.substr(2), false}, {"0F0F" + h64.substr(4), true}};
  for (const auto& c : cases) EXPECT_EQ(hex32(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ((*hex32(h64))[0], 0x0f);
  auto tip = dec(R"({"height":1,"tip_hash":"0X)" + h64 + "\"}");
  ASSERT_TRUE(tip);
  EXPECT_FALSE(tip->tip_hash);
}

}  // namespace
}  // namespace ormek_net
