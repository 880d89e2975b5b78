#include "ormek_header/small_records.hpp"  // first: its descriptors need vesk_codec names unshadowed

#include <gtest/gtest.h>
#include <zstd.h>

#include "ormek_header/pages.hpp"
#include "ormek_relays/serve_read.hpp"
#include "chain_log_support.hpp"

using namespace ormek_relays;
using namespace ormek_chain_log::testing;
using namespace ormek_relays::serve_read;
using vesk_core::Bytes;

namespace {
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes magic(const uint8_t (&m)[8]) { return Bytes(m, m + 8); }
}  // namespace

TEST(ReplyFormats, ByteExactSmallAnswers) {
  EXPECT_EQ(busy_reply(), Bytes({'O', 'R', 'M', 'E', 'K', 'B', '1', 0}));
  EXPECT_EQ(encode_raw_records_resp_cut({}, false), Bytes({'O', 'R', 'M', 'E', 'K', 'R', '1', 0}));
  EXPECT_EQ(encode_raw_records_resp_cut({}, true), Bytes({'O', 'R', 'M', 'E', 'K', 'R', '2', 0}));
  EXPECT_EQ(encode_backfill_resp({}), cat({magic(kMsgpack), Bytes{0x81, 0xa6, 'b', 'l', 'o', 'c', 'k', 's', 0x90}}));
  EXPECT_EQ(encode_headers({}, 2), Bytes({'S', 0, 0, 0, 0, 0, 0, 0, 0}));
  Hash32 anchor{};
  anchor[0] = 0xAB;
  Bytes p = snapshot_page(9, anchor);
  ASSERT_EQ(p.size(), kSnapshotPageSize);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 7), Bytes({'P', 'O', 'R', 'S', 'N', 1, 0}));
  EXPECT_EQ(p[15], 9);
  EXPECT_EQ(p[23], 0xAB);
  EXPECT_EQ(p[55], 10);
  Hash32 root{};
  root.fill(0x5A);
  Bytes f = trailer_page(root);
  ASSERT_EQ(f.size(), kTrailerPageSize);
  EXPECT_EQ(f[0], 'F');
  EXPECT_EQ(Bytes(f.begin() + 33, f.end()), Bytes(16, 0));
}

TEST(ReplyFormats, HeaderPagesByCodec) {
  auto chain = seeded_chain(0, 3);
  std::vector<ormek_header::OrmekBlockHeaderV0> hs;
  for (auto& b : chain) hs.push_back(b.header);
  EXPECT_EQ(encode_headers(hs, 7)[0], 'H');
  EXPECT_EQ(encode_headers(hs, 0), cat({Bytes{'H'}, ormek_header::encode_legacy_header_page(hs)}));
  auto z = encode_headers(hs, 1);
  ASSERT_EQ(z[0], 'Z');
  auto page = ormek_header::encode_legacy_header_page(hs);
  Bytes back(page.size());
  EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z.data() + 1, z.size() - 1), page.size());
  EXPECT_EQ(back, page);
  auto v = encode_headers(hs, 5);
  ASSERT_EQ(v[0], 'V');
  auto s = encode_headers(hs, 2);
  ASSERT_EQ(s.size(), 9 + 72 * 3u);
  auto h1 = chain[1].hash();
  EXPECT_EQ(s[9 + 72], 1);
  EXPECT_EQ(Bytes(s.begin() + 9 + 72 + 8, s.begin() + 9 + 72 + 40), Bytes(h1.begin(), h1.end()));
  auto h0 = chain[0].hash();
  EXPECT_EQ(Bytes(s.begin() + 9 + 72 + 40, s.begin() + 9 + 144), Bytes(h0.begin(), h0.end()));
}

// The batched records (ids hashed side by side, tasks of 64) are the one-by-one records,
// at counts around the hash's 16 lanes and the task size.
TEST(ReplyFormats, SkeletonRecordsInBatchesAreTheOneByOneRecords) {
  auto chain = seeded_chain(9, 200);
  std::vector<ormek_header::OrmekBlockHeaderV0> all;
  for (auto& b : chain) all.push_back(b.header);
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{17}, size_t{64}, size_t{65}, size_t{200}}) {
    const std::span<const ormek_header::OrmekBlockHeaderV0> hs(all.data(), n);
    Bytes one{'x'};
    for (const auto& h : hs) append_skeleton(one, h);
    Bytes batched{'x'};
    append_skeletons(batched, hs);
    EXPECT_EQ(batched, one) << n << " headers";
  }
}

TEST(ReplyFormats, DecoderTable) {
  auto chain = seeded_chain(4, 3);
  std::vector<Bytes> recs;
  for (auto& b : chain) recs.push_back(record_of(b));
  Bytes raw = encode_raw_records_resp_cut(recs, false);
  Bytes raw_cut_tail = raw;
  raw_cut_tail.resize(raw.size() - 5);
  Bytes raw_bad_mid = encode_raw_records_resp_cut({recs[0], Bytes{0xB5, 9}, recs[2]}, true);
  Bytes z = encode_backfill_resp_opts(chain, true);
  Bytes z_bad = z;
  z_bad[12] ^= 0xFF;
  z_bad[z_bad.size() - 2] ^= 0xFF;
  Bytes busy_plus = cat({busy_reply(), Bytes{1}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<size_t> blocks;  // none: error
    std::string error_prefix;
  } cases[] = {
      {"empty R1", magic(kRaw), 0, ""},
      {"raw three", raw, 3, ""},
      {"raw torn last entry", raw_cut_tail, 2, ""},
      {"raw undecodable middle skipped", raw_bad_mid, 2, ""},
      {"M1 empty", encode_backfill_resp({}), 0, ""},
      {"M1 three", encode_backfill_resp(chain), 3, ""},
      {"Z1 three", z, 3, ""},
      {"Z1 corrupt", z_bad, std::nullopt, "zstd: "},
      {"busy", busy_reply(), std::nullopt, kBusyError},
      {"busy plus byte is legacy", busy_plus, std::nullopt, ""},
      {"short", Bytes{1, 2}, std::nullopt, ""},
      {"legacy one block", ormek_chain_log::block::encode_compact_block_list({seeded_block(1, 1, nullptr, 0)}), 1, ""},
  };
  for (auto& c : cases) {
    auto r = decode_backfill_resp(c.bytes);
    if (c.blocks) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->size(), *c.blocks) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    }
  }
  auto m = decode_backfill_resp(encode_backfill_resp(chain));
  EXPECT_EQ(*m, chain);
  // Legacy answers with events fail whole.
  auto legacy_events = ormek_chain_log::block::encode_compact_block_list({seeded_block(1, 1, nullptr, 0)});
  legacy_events[legacy_events.size() - 8] = 1;
  EXPECT_FALSE(decode_backfill_resp(legacy_events).ok());
}

TEST(ReplyFormats, ZstdBombIsBounded) {
  // A frame declaring 1 GiB of zeros: refused at 64 MiB, never allocated whole.
  Bytes zeros(size_t{65} << 20, 0);
  Bytes frame(ZSTD_compressBound(zeros.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 1));
  auto r = decode_backfill_resp(cat({magic(kZstd), frame}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("zstd: ", 0), 0u);
  // A frame stating 8 MiB (window 2 MiB) that gives 32 zeros, its last block empty: read
  // piece by piece, libzstd itself would let it through.
  const Bytes short_of_stated = {0x28, 0xb5, 0x2f, 0xfd, 0x80, 0x58, 0x00, 0x00, 0x80,
                                 0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
  auto s = decode_backfill_resp(cat({magic(kZstd), short_of_stated}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "zstd: Data corruption detected");
}

TEST(BackfillRequest, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t from, to;
  } cases[] = {
      {R"({"from":1,"to":5})", true, 1, 5},
      {R"({"to":5,"from":1,"extra":{"a":[1]}})", true, 1, 5},
      {R"({"from":1,"to":5,"from":2})", false, 0, 0},
      {R"({"from":1})", false, 0, 0},
      {R"({})", false, 0, 0},
      {R"({"from":1,"to":"5"})", false, 0, 0},
      {R"({"from":1,"to":5} x)", false, 0, 0},
      {R"([1,5])", true, 1, 5},
      {R"([1,5,true,2,null,false,null,true,100])", true, 1, 5},
      {R"([1,5,true,2,null,false,null,true,100,1])", false, 0, 0},
      {R"([1])", false, 0, 0},
      {R"({"from":-1,"to":5})", false, 0, 0},
      {"\x01\x02", false, 0, 0},
  };
  for (auto& c : cases) {
    auto q = parse_backfill_req(vesk_core::as_bytes(c.text));
    EXPECT_EQ(q.has_value(), c.ok) << c.text;
    if (q && c.ok) {
      EXPECT_EQ(q->from, c.from);
      EXPECT_EQ(q->to, c.to);
    }
  }
  auto full = parse_backfill_req(vesk_core::as_bytes(
      R"({"from":3,"to":9,"headers_only":true,"codec":2,"zstd":true,"by_hash":["ab"],"raw":true,"max_bytes":77})"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->headers_only);
  EXPECT_EQ(full->codec, 2);
  EXPECT_TRUE(full->zstd);
  EXPECT_TRUE(full->raw);
  EXPECT_EQ(full->max_bytes, std::optional<uint64_t>(77));
  ASSERT_TRUE(full->by_hash);
  EXPECT_EQ(full->by_hash->size(), 1u);
  ormek_header::aux::BackfillReq sent;
  sent.from = 3;
  sent.to = 9;
  sent.max_bytes = 77;
  sent.raw = true;
  auto round = parse_backfill_req(ormek_header::aux::write_backfill_request(sent));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->max_bytes, full->max_bytes);
}

namespace {
// A block whose named MessagePack form takes exactly `size` bytes (at least 128 KiB): its
// proof bytes are zeros, one byte each behind a fixed five-byte array head.
Block block_of_size(uint64_t height, size_t size) {
  Block b = seeded_block(height, 3);
  auto encoded = [&] {
    Bytes out;
    vesk_codec::write_msgpack(out, b, vesk_codec::Form::Named);
    return out.size();
  };
  b.header.state_transition_proof.bytes.assign(size_t(1) << 16, 0);
  const size_t at = encoded();
  b.header.state_transition_proof.bytes.assign((size_t(1) << 16) + size - at, 0);
  EXPECT_EQ(encoded(), size);
  return b;
}
}  // namespace

// The list head is one byte up to 15 blocks and three from 16: a list that fills the
// 64 MiB answer exactly keeps its last block, one a byte over leaves it out.
TEST(ReplyFormats, BlockListFillsTheAnswerExactly) {
  struct Case {
    size_t blocks;
    size_t head;  // the array head the blocks are sized for
    size_t over;  // bytes past 64 MiB with every block in
    size_t kept;
  };
  // The last case fills 64 MiB under a one-byte head: the 16th block's longer head puts
  // it two bytes over.
  const Case cases[] = {{2, 1, 0, 2}, {2, 1, 1, 1}, {16, 3, 0, 16}, {16, 3, 1, 15}, {16, 1, 0, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocks) + " blocks, " + std::to_string(c.over) + " over");
    const size_t body = kMaxAnswer + c.over - (8 + 1 + 7 + c.head);
    std::vector<Block> blocks;
    size_t kept_bytes = 0;
    for (size_t i = 0; i < c.blocks; ++i) {
      const size_t share = body / c.blocks + (i + 1 == c.blocks ? body % c.blocks : 0);
      blocks.push_back(block_of_size(i, share));
      if (i < c.kept) kept_bytes += share;
    }
    const Bytes a = encode_backfill_resp(blocks);
    ASSERT_GE(a.size(), 19u);
    EXPECT_EQ(a.size(), 8 + 1 + 7 + (c.kept <= 15 ? 1 : 3) + kept_bytes);
    if (c.kept == c.blocks) {
      EXPECT_EQ(a.size(), kMaxAnswer + c.over);
    }
    // The array head: fixarray up to 15 blocks, array16 from 16.
    const Bytes array_head = c.kept <= 15 ? Bytes{uint8_t(0x90 | c.kept)} : Bytes{0xdc, 0, uint8_t(c.kept)};
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 16 + long(array_head.size())), array_head);
  }
}
