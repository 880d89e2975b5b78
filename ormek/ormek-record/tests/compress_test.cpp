#include <gtest/gtest.h>
#include <zstd.h>

#include <optional>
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

// Frames that state far more than their payload (the stated size is the sender's word)
// decode as zstd's own one-shot call decodes them, with its texts when they fail.
TEST(V2Payload, HighRatioFramesMatchTheLibrarysOneShotDecode) {
  auto one_shot = [](const Bytes& payload) -> std::pair<std::optional<Bytes>, std::string> {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    auto dict = builtin_dictionary();
    ZSTD_DCtx_loadDictionary(d, dict.data(), dict.size());
    Bytes out(c::v2_decompress_capacity(payload));
    const size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), payload.data(), payload.size());
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(n)) return {std::nullopt, ZSTD_getErrorName(n)};
    out.resize(n);
    return {std::move(out), ""};
  };
  Bytes zeros(8u << 20, 0);  // 8 MiB from a few hundred bytes
  for (size_t i = 0; i < zeros.size(); i += 4096) zeros[i] = uint8_t(i >> 12);
  auto frame = c::v2_compress(zeros);
  ASSERT_TRUE(frame.ok());
  ASSERT_LT(frame->size() * 64, zeros.size());
  Bytes truncated(frame->begin(), frame->begin() + frame->size() / 2);
  Bytes corrupt = *frame;
  corrupt[corrupt.size() / 2] ^= 0xff;
  Bytes trailing = *frame, trailing5 = *frame, trailing9 = *frame;
  trailing.push_back(0x42);
  for (int i = 0; i < 5; ++i) trailing5.push_back(uint8_t(0x40 + i));
  for (int i = 0; i < 9; ++i) trailing9.push_back(uint8_t(0x40 + i));
  // A content size stated at 64 MiB over a handful of real bytes.
  auto small = c::v2_compress(Bytes(100, 7));
  ASSERT_TRUE(small.ok());
  // A frame stating 8 MiB (window 2 MiB) that gives 32 zeros, its last block empty.
  const Bytes short_of_stated = {0x28, 0xb5, 0x2f, 0xfd, 0x80, 0x58, 0x00, 0x00, 0x80,
                                 0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
  for (const Bytes& payload : {*frame, truncated, corrupt, trailing, trailing5, trailing9, short_of_stated}) {
    const auto want = one_shot(payload);
    auto got = c::v2_decompress(payload);
    ASSERT_EQ(got.ok(), want.first.has_value()) << (got.ok() ? "decoded" : got.error().message) << " vs " << want.second;
    if (got.ok()) EXPECT_TRUE(*got == *want.first);  // no checksum: a corrupt frame may decode
    else EXPECT_EQ(got.error().message, want.second) << "payload of " << payload.size() << " bytes";
  }
  // The context is left clean for the next call on this thread.
  auto again = c::v2_decompress(*small);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Bytes(100, 7));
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

// The front of a body: no more than asked is inflated, a short body comes back whole,
// versions 1 and 2 alike; a damaged frame is an error, a payload cut short is not whole.
TEST(Prefix, InflatesOnlyTheFrontAskedFor) {
  Bytes big(size_t{4} << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t((i * 7) ^ (i >> 9));
  const Bytes small(big.begin(), big.begin() + 3000);
  for (const bool dictionary : {true, false}) {
    SCOPED_TRACE(dictionary ? "version 2" : "version 1");
    auto compress = [&](const Bytes& b) {
      if (dictionary) return *c::v2_compress(b);
      Bytes out(ZSTD_compressBound(b.size()));
      out.resize(ZSTD_compress(out.data(), out.size(), b.data(), b.size(), 3));
      return out;
    };
    const Bytes pb = compress(big), ps = compress(small);
    auto front = c::decompress_prefix(pb, 16384, dictionary);
    ASSERT_TRUE(front.ok());
    EXPECT_FALSE(front->whole);
    EXPECT_EQ(front->body, Bytes(big.begin(), big.begin() + 16384));
    auto whole = c::decompress_prefix(ps, 16384, dictionary);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole->whole);
    EXPECT_EQ(whole->body, small);
    auto cut = c::decompress_prefix(vesk_core::ByteSpan(ps).first(ps.size() / 2), 16384, dictionary);
    EXPECT_TRUE(!cut.ok() || !cut->whole);
    EXPECT_FALSE(c::decompress_prefix(Bytes(100, 0), 16384, dictionary).ok());
  }
}
