#include <gtest/gtest.h>

#include <string>

#include "ormek_record/record.hpp"

using namespace ormek_record;

namespace {
vesk_core::Bytes text(std::string_view s) { return vesk_core::to_bytes(s); }
}  // namespace

TEST(RecordProbe, JsonHeightCases) {
  struct Case {
    std::string record;
    std::optional<uint64_t> height;
  };
  const Case cases[] = {
      {R"({"header":{"height":42,"x":1}})", 42},
      {R"({"header":{"height": 42,"x":1}})", std::nullopt},          // blank after the colon
      {R"({"height":"7","b":{"height":9,}})", std::nullopt},          // first key decides
      {R"({"a":1,"height":18446744073709551615,"b":2})", UINT64_MAX},
      {R"({"a":1,"height":18446744073709551616,"b":2})", std::nullopt},
      {R"({"height":0007,})", 7},
      {R"({"nothing":1})", std::nullopt},
      {"{\"hei", std::nullopt},
      {std::string(21, '{') + "\"height\":" + "12", std::nullopt},  // 30 bytes ending in digits
      {"{" + std::string(255 - 9 - 3, ' ') + "\"height\":" + "123,", std::nullopt},  // digits end at byte 256
      {"{" + std::string(255 - 9 - 3, ' ') + "\"height\":" + "12,", 12},           // closed inside the window
      {"{" + std::string(255 - 10, ' ') + "\"height\":" + "1,", std::nullopt},     // first digit is byte 256
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_height(text(c.record)), c.height) << c.record;
    EXPECT_EQ(kind_of(text(c.record)), RecordKind::Json);
  }
}

TEST(RecordProbe, FramedRecords) {
  const auto r10 = frame(2, 0x0102030405060708ull, {});
  ASSERT_EQ(r10.size(), 10u);
  EXPECT_EQ(kind_of(r10), RecordKind::FramedV2);
  EXPECT_EQ(probe_height(r10), 0x0102030405060708ull);
  auto s = split(r10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->version, 2);
  EXPECT_TRUE(s->payload.empty());
  EXPECT_FALSE(unsupported_record_version(r10));

  const vesk_core::Bytes r9(r10.begin(), r10.end() - 1);
  EXPECT_EQ(kind_of(r9), RecordKind::Other);
  EXPECT_EQ(probe_height(r9), std::nullopt);
  EXPECT_FALSE(split(r9));

  const auto v1 = frame(1, 5, text("abc"));
  EXPECT_EQ(kind_of(v1), RecordKind::FramedV1);
  EXPECT_EQ(split(v1)->payload.size(), 3u);

  const auto v3 = frame(3, 5, text("abc"));
  EXPECT_EQ(kind_of(v3), RecordKind::Other);
  EXPECT_EQ(probe_height(v3), std::nullopt);
  EXPECT_FALSE(split(v3));
  EXPECT_TRUE(unsupported_record_version(v3));
  EXPECT_FALSE(unsupported_record_version(text(R"({"height":1,})")));

  EXPECT_EQ(kind_of({}), RecordKind::Other);
  EXPECT_EQ(probe_height({}), std::nullopt);
  EXPECT_EQ(kind_of(text("[1]")), RecordKind::Other);
  EXPECT_EQ(kind_of(text("{")), RecordKind::Json);
}
