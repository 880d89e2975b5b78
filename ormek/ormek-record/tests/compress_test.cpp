#include <gtest/gtest.h>
#include <zstd.h>

#include <thread>

#include "ormek_record/compress.hpp"
#include "ormek_record/dictionary.hpp"
#include "ormek_record/inflate.hpp"
#include "ormek_record/record.hpp"

using namespace ormek_record;
using vesk_core::Bytes;

TEST(BuiltinDictionary, FormatAndId) {
  auto d = builtin_dictionary();
  ASSERT_EQ(d.size(), 65536u);
  EXPECT_EQ(vesk_core::load_le32(d.data()), kDictionaryMagic);
  EXPECT_EQ(d[0], 0x37);
  EXPECT_EQ(vesk_core::load_le32(d.data() + 4), kDictionaryId);
}

TEST(V2Payload, RoundTripsThroughBothDecoders) {
  Bytes body;
  for (int i = 0; i < 4000; ++i) body.push_back(uint8_t("header\xdc\x00\x20transition"[i % 19]));
  auto payload = c::v2_compress(body);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(ZSTD_getDictID_fromFrame(payload->data(), payload->size()), kDictionaryId);
  EXPECT_EQ(ZSTD_getFrameContentSize(payload->data(), payload->size()), body.size());
  auto lib = c::v2_decompress(*payload);
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(*lib, body);
  auto pure_body = pure::inflate(*payload, &pure::builtin_dictionary());
  ASSERT_TRUE(pure_body);
  EXPECT_EQ(*pure_body, body);
  EXPECT_FALSE(pure::inflate(*payload));

  // Framed as a version-2 record, the payload comes back through split().
  auto rec = frame(kVersionDictionary, 77, *payload);
  auto s = split(rec);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->height, 77u);
  EXPECT_EQ(Bytes(s->payload.begin(), s->payload.end()), *payload);
}

TEST(V2Payload, CapacityRules) {
  auto empty = c::v2_compress({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(c::v2_decompress_capacity(*empty), 1024u);  // content size 0 reserves 1 KiB
  auto back = c::v2_decompress(*empty);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->empty());
  // Unknown content size: 16x the payload, at least 1 KiB.
  const Bytes junk(100, 0);
  EXPECT_EQ(c::v2_decompress_capacity(junk), 1600u);
  EXPECT_EQ(c::v2_decompress_capacity(Bytes(10, 0)), 1024u);
  auto bad = c::v2_decompress(junk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unknown frame descriptor");
}

TEST(V2Payload, ContextsArePerThread) {
  const Bytes body(5000, 'z');
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto p = c::v2_compress(body);
        if (p.ok() && c::v2_decompress(*p).value() == body) ++ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
}
