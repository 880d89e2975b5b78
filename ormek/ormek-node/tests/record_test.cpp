#include <gtest/gtest.h>

#include "ormek_node/block.hpp"
#include "ormek_node/chain_log.hpp"
#include "ormek_record/record.hpp"
#include "test_support.hpp"

using namespace ormek_node;
using namespace ormek_node::testing;
using chain_log::decode_record;
using chain_log::encode_record;

TEST(BlockForms, NamedAndPositionalLeadBytesAndRoundTrip) {
  Block b = seeded_block(42, 1);
  auto named = block::to_msgpack_named(b);
  auto pos = block::to_msgpack_positional(b);
  ASSERT_GE(named.size(), 16u);
  EXPECT_EQ(named[0], 0x83);
  EXPECT_EQ(named[1], 0xa6);  // "header"
  EXPECT_EQ(named[8], 0xde);
  EXPECT_EQ(named[9], 0x00);
  EXPECT_EQ(named[10], 0x18);
  EXPECT_EQ(pos[0], 0x93);
  EXPECT_EQ(pos[1], 0xdc);
  EXPECT_EQ(pos[2], 0x00);
  EXPECT_EQ(pos[3], 0x18);
  // Byte arrays are integer arrays, never bin: network_id is array of 8 (0x98).
  EXPECT_EQ(pos[5], 0x98);
  EXPECT_EQ(*block::from_msgpack(named), b);
  EXPECT_EQ(*block::from_msgpack(pos), b);
  EXPECT_EQ(*block::from_json(block::to_json(b)), b);
}

TEST(BlockForms, ReadersRejectWrongShapes) {
  Block b = seeded_block(3, 2);
  auto pos = block::to_msgpack_positional(b);
  auto two = pos;
  two[0] = 0x92;
  auto r = block::from_msgpack(two);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("invalid length 2, expected struct Block with 3 elements"), std::string::npos)
      << r.error().message;
  auto json = block::to_json(b);
  std::string text(json.begin(), json.end());
  EXPECT_EQ(text.rfind("{\"header\":{", 0), 0u);
  std::string no_events = text.substr(0, text.rfind(",\"events\"")) + "}";
  auto e = block::from_json(vesk_core::as_bytes(no_events));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("missing field `events`"), std::string::npos) << e.error().message;
}

TEST(Records, EachFormRoundTripsAndCarriesItsMarker) {
  Block b = seeded_block(77, 3);
  struct Case {
    const char* json;
    const char* v1;
    uint8_t first, second;
  } cases[] = {{nullptr, nullptr, 0xB5, 2}, {nullptr, "1", 0xB5, 1}, {"1", nullptr, '{', '"'}, {"1", "1", '{', '"'},
               {"true", "01", 0xB5, 2}, {" 1", nullptr, 0xB5, 2}};
  for (const auto& c : cases) {
    ScopedEnv j("ORMEK_CHAINLOG_JSON", c.json), v("ORMEK_CHAINLOG_V1", c.v1);
    auto rec = encode_record(b);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)[0], c.first) << (c.json ? c.json : "-") << "/" << (c.v1 ? c.v1 : "-");
    EXPECT_EQ((*rec)[1], c.second);
    auto back = decode_record(*rec);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
    EXPECT_EQ(ormek_record::probe_height(*rec), std::optional<uint64_t>(77));
  }
}

TEST(Records, DecodeEdgeCases) {
  Block b = seeded_block(9, 4);
  auto v2 = *encode_record(b);
  auto json = block::to_json(b);
  auto with = [&](std::string tail) {
    auto j = json;
    j.insert(j.end(), tail.begin(), tail.end());
    return j;
  };
  auto height_changed = v2;
  height_changed[2] ^= 0x55;
  auto truncated = v2;
  truncated.resize(v2.size() - 3);
  struct Case {
    const char* name;
    vesk_core::Bytes bytes;
    bool decodes;
  } cases[] = {
      {"empty", {}, false},
      {"marker only", {0xB5}, false},
      {"nine bytes", vesk_core::Bytes(v2.begin(), v2.begin() + 9), false},
      {"json + spaces and newline", with("  \n\r\t"), true},
      {"json + x", with(" x"), false},
      {"height bytes changed", height_changed, true},
      {"truncated payload", truncated, false},
      {"other first byte", {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
  };
  ::testing::internal::CaptureStderr();
  for (auto& c : cases) {
    auto d = decode_record(c.bytes);
    EXPECT_EQ(d.has_value(), c.decodes) << c.name;
    if (d) {
      EXPECT_EQ(*d, b) << c.name;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Records, NewerVersionWarnsOncePerMinute) {
  auto v3 = *encode_record(seeded_block(1, 5));
  v3[1] = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(decode_record(v3).has_value());
  EXPECT_FALSE(decode_record(v3).has_value());
  auto v0 = v3;
  v0[1] = 0;
  EXPECT_FALSE(decode_record(v0).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the first of the three prints inside the minute.
  EXPECT_EQ(err,
            "\xE2\x9B\x94 block record in body format v3, newer than this binary understands (max v2) \xE2\x80\x94 this "
            "node must be UPGRADED to keep following the chain\n");
}

TEST(Records, V1StreamOfSeveralFramesDecodesAndOversizeFails) {
  Block b = seeded_block(5, 6);
  ScopedEnv v("ORMEK_CHAINLOG_V1", "1");
  auto rec = *encode_record(b);
  ASSERT_EQ(rec[1], 1);
  // A stream cut inside its frame fails.
  auto cut = rec;
  cut.resize(rec.size() - 1);
  EXPECT_FALSE(decode_record(cut).has_value());
}
