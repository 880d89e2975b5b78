// The example at the top of codec.hpp, compiled and checked as written there.
#include <gtest/gtest.h>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"

namespace my {
// Mixes a required byte array and amount with an optional memo and a defaulted proof.
struct Transfer {
  vesk_core::Hash32 from{};
  unsigned __int128 amount = 0;
  std::optional<std::string> memo;
  std::vector<uint8_t> proof;
  bool operator==(const Transfer&) const = default;
};
// Found by argument-dependent lookup through Tag<Transfer>, so it has to live in Transfer's own
// namespace.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Transfer>) {
  using namespace vesk_codec;
  return record<Transfer>("Transfer",
      field<&Transfer::from, Bytes<32>>("from"),
      field<&Transfer::amount, AmountU128>("amount"),
      field<&Transfer::memo, Optional<Text>>("memo", Presence::OptionalNamed),
      field<&Transfer::proof, ByteVec>("proof", Presence::Defaulted));
}
// Fails the build, not just a test, when the number of described fields changes.
static_assert(vesk_codec::field_count<Transfer>() == 4);
}  // namespace my

TEST(CodecDocExample, TransferAsDocumented) {
  my::Transfer t;
  t.from[0] = 9;
  t.amount = 1500;
  auto j = vesk_codec::to_json(t);
  std::string text(j.begin(), j.end());
  EXPECT_EQ(text.substr(0, 16), R"({"from":[9,0,0,0)");
  // The unset memo is written as null and the empty proof as [], so neither is dropped from the
  // output.
  EXPECT_NE(text.find(R"("amount":"1500","memo":null,"proof":[]})"), std::string::npos);
  auto t2 = vesk_codec::from_json<my::Transfer>(j);
  ASSERT_TRUE(t2.ok()) << t2.error().message;
  EXPECT_EQ(*t2, t);
  auto m = vesk_codec::to_msgpack(t, vesk_codec::Form::Named);
  // 0x84 is a map of four entries, and 0xa4 starts its first key, the four-byte "from".
  EXPECT_EQ(m[0], 0x84);
  EXPECT_EQ(m[1], 0xa4);
  auto t3 = vesk_codec::from_msgpack<my::Transfer>(m);
  ASSERT_TRUE(t3.ok());
  EXPECT_EQ(*t3, t);
  EXPECT_EQ(vesk_codec::debug_string(t).substr(0, 21), "Transfer { from: [9, ");
  // Only from and amount are required in the object form.
  auto minimal = vesk_codec::from_json<my::Transfer>(std::string_view(R"({"amount":"1","from":)" + std::string("[") +
                                                                        "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}"));
  EXPECT_TRUE(minimal.ok());
}
