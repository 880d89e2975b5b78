// Snapshot records and the streaming verifier: layouts byte-equal to the serving node's
// pages, page parsing limits, the verifier's refusals in their order, `align_base`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ormek_relays/serve_read.hpp"
#include "ormek_top_sync/block_sync/skel_vesk.hpp"
#include "vesk_blake3/blake3.hpp"

namespace bs = ormek_top_sync::block_sync;
using bs::SkelRec;
using bs::SnapshotError;
using K = SnapshotError::Kind;
using vesk_core::Hash32;

namespace {

Hash32 h32(uint8_t v) {
  Hash32 h{};
  h.fill(v);
  return h;
}

// Linked records base..base+n-1; record i's hash is 0x10+i everywhere.
std::vector<SkelRec> chain(uint64_t base, uint64_t n) {
  std::vector<SkelRec> out;
  Hash32 parent = h32(0xEE);
  for (uint64_t i = 0; i < n; ++i) {
    SkelRec r{base + i, h32(uint8_t(0x10 + i)), parent};
    parent = r.hash;
    out.push_back(r);
  }
  return out;
}

std::vector<uint8_t> wire(const std::vector<SkelRec>& recs) {
  std::vector<uint8_t> out;
  for (const auto& r : recs) r.encode_into(out);
  return out;
}

bs::SnapshotHeader header_for(const std::vector<SkelRec>& recs) {
  bs::SnapshotHeader h;
  h.magic = bs::kSnapshotMagic;
  h.version = 1;
  h.base_height = recs.front().height;
  h.anchor_height = recs.back().height;
  h.anchor_hash = recs.back().hash;
  h.count = recs.size();
  return h;
}

}  // namespace

TEST(SkelRecords, HeaderAndTrailerAreTheNodesPages) {
  const Hash32 anchor = h32(0xAB);
  const auto page = ormek_relays::serve_read::snapshot_page(9, anchor);
  ASSERT_EQ(page.size(), 1 + bs::kSnapshotHeaderBytes);
  // The layout by hand: magic, version u16, base, anchor, hash, count.
  std::vector<uint8_t> want = {'O', 'R', 'S', 'N', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), anchor.begin(), anchor.end());
  for (uint8_t b : {10, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(std::vector<uint8_t>(page.begin() + 1, page.end()), want);
  auto h = bs::decode_snapshot_header(vesk_core::ByteSpan(page).subspan(1));
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->anchor_height, 9u);
  EXPECT_EQ(h->count, 10u);
  EXPECT_EQ(h->anchor_hash, anchor);
  EXPECT_EQ(vesk_codec::to_compact(*h), want);
  // Extra bytes after the header are ignored; one byte short is the decoder's error.
  auto longer = want;
  longer.push_back(0x55);
  EXPECT_TRUE(bs::decode_snapshot_header(longer).ok());
  auto shorter = bs::decode_snapshot_header(vesk_core::ByteSpan(want).first(61));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error(), "io error: failed to fill whole buffer");

  const auto f = ormek_relays::serve_read::trailer_page(h32(0x42));
  auto t = bs::decode_snapshot_trailer(vesk_core::ByteSpan(f).subspan(1));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->archive_root, h32(0x42));
  EXPECT_TRUE(t->anchor_sig.empty() && t->fold_blob.empty());
  EXPECT_EQ(vesk_codec::to_compact(*t), std::vector<uint8_t>(f.begin() + 1, f.end()));
  // A byte string whose length runs past the end does not decode (and allocates nothing).
  std::vector<uint8_t> liar(f.begin() + 1, f.end());
  liar[32] = 0xFF, liar[39] = 0x7F;
  EXPECT_FALSE(bs::decode_snapshot_trailer(liar).ok());
}

TEST(SkelRecords, DecodeNeedsExactly72Bytes) {
  const auto bytes = wire(chain(5, 1));
  auto r = SkelRec::decode(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->height, 5u);
  EXPECT_EQ(r->hash, h32(0x10));
  EXPECT_EQ(r->parent, h32(0xEE));
  for (size_t n : {0, 71, 73}) {
    std::vector<uint8_t> b(n, 0);
    auto e = SkelRec::decode(b);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "SkelRec::decode: need 72B, got " + std::to_string(n));
  }
}

TEST(SkelRecords, PrintedForms) {
  const std::pair<SnapshotError, const char*> cases[] = {
      {SnapshotError::of(K::BadMagic), "BadMagic"},
      {SnapshotError::of(K::BadVersion, 2), "BadVersion(2)"},
      {SnapshotError::of(K::CountMismatch, 10, 9), "CountMismatch { expected: 10, got: 9 }"},
      {SnapshotError::of(K::NonContiguousHeight, 7, 6), "NonContiguousHeight { at: 7, expected: 6 }"},
      {SnapshotError::of(K::LinkageBreak, 9), "LinkageBreak { at: 9 }"},
      {SnapshotError::of(K::RootMismatch), "RootMismatch"},
      {SnapshotError::of(K::Encode), "Encode"},
      {SnapshotError::of(K::BadHeader), "BadHeader"},
      {SnapshotError::of(K::Empty), "Empty"},
      {SnapshotError::of(K::AnchorHashMismatch), "AnchorHashMismatch"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(SkelRecords, PageLimits) {
  const auto page = [](uint64_t k, size_t records_bytes) {
    std::vector<uint8_t> b{'S'};
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(k >> (8 * i)));
    b.resize(b.size() + records_bytes, 0);
    return b;
  };
  struct Case {
    uint64_t k;
    size_t bytes;
    bool ok;
  } cases[] = {{1, 72, true},        {0, 0, false},      {1, 71, false},  {1, 73, false},
               {2, 144, true},       {100'000, 7'200'000, true},          {100'001, 7'200'072, false}};
  for (const auto& c : cases) {
    const auto b = page(c.k, c.bytes);
    auto r = bs::parse_skeleton_page(b);
    EXPECT_EQ(r.has_value(), c.ok) << c.k << " " << c.bytes;
    if (r) {
      EXPECT_EQ(r->size(), c.bytes);
    }
  }
  for (size_t n : {0, 1, 8, 9}) EXPECT_FALSE(bs::parse_skeleton_page(std::vector<uint8_t>(n, 0)).has_value()) << n;
  EXPECT_EQ(7'200'009u, page(100'000, 7'200'000).size());
}

TEST(SkelRecords, HeaderCounts) {
  struct Case {
    uint64_t base, anchor, count;
    bool ok;
  } cases[] = {{0, 0, 1, true},       {5, 5, 1, true},          {0, 9, 10, true},
               {0, 9, 9, false},      {0, 9, 11, false},        {0, 0, 0, false},
               {9, 0, 1, false},      {0, 49'999'999, 50'000'000, true},
               {0, 50'000'000, 50'000'001, false}};
  for (const auto& c : cases) {
    bs::SnapshotHeader h;
    h.base_height = c.base, h.anchor_height = c.anchor, h.count = c.count;
    EXPECT_EQ(bs::header_counts_ok(h), c.ok) << c.base << " " << c.anchor << " " << c.count;
  }
}

TEST(SkelRecords, VerifierRefusals) {
  const auto recs = chain(100, 4);
  const auto good = header_for(recs);
  const Hash32 root = vesk_blake3::hash(wire(recs));
  bs::SnapshotTrailer trailer{root, {1, 2}, {3}};

  {  // magic, then version
    auto h = good;
    h.magic[3] = 'X';
    h.version = 2;
    EXPECT_EQ(bs::SnapshotVerifier::create(h).error(), SnapshotError::of(K::BadMagic));
    h.magic = bs::kSnapshotMagic;
    EXPECT_EQ(bs::SnapshotVerifier::create(h).error().to_string(), "BadVersion(2)");
  }
  {  // Empty comes before every other check
    auto v = bs::SnapshotVerifier::create(good).value();
    EXPECT_EQ(v.finalize(bs::SnapshotTrailer{}).error(), SnapshotError::of(K::Empty));
  }
  // Each mutation of the stream or trailer and the refusal it must give.
  struct Case {
    const char* name;
    std::function<void(std::vector<SkelRec>&, bs::SnapshotTrailer&, bs::SnapshotHeader&)> mutate;
    std::string want;
  } cases[] = {
      {"starts one above base", [](auto& r, auto&, auto&) { r[0].height = 101; }, "NonContiguousHeight { at: 101, expected: 100 }"},
      {"repeats a height", [](auto& r, auto&, auto&) { r[2].height = 101; }, "NonContiguousHeight { at: 101, expected: 102 }"},
      {"second parent differs", [](auto& r, auto&, auto&) { r[1].parent = h32(1); }, "LinkageBreak { at: 101 }"},
      {"one fewer than count", [](auto& r, auto&, auto&) { r.pop_back(); }, "CountMismatch { expected: 4, got: 3 }"},
      {"other root", [](auto&, auto& t, auto&) { t.archive_root[0] ^= 1; }, "RootMismatch"},
      {"anchor not the last", [](auto&, auto&, auto& h) { h.anchor_hash = h32(0x11); }, "AnchorHashMismatch"},
      {"first parent free", [](auto& r, auto& t, auto&) {
         r[0].parent = h32(0x77);
         t.archive_root = vesk_blake3::hash(wire(r));
       }, ""},
  };
  for (const auto& c : cases) {
    for (bool whole : {false, true}) {
      auto r = recs;
      auto t = trailer;
      auto h = good;
      c.mutate(r, t, h);
      auto v = bs::SnapshotVerifier::create(h).value();
      std::string got;
      if (whole) {
        if (auto p = v.push_records(wire(r)); !p.ok()) got = p.error().to_string();
      } else {
        for (const auto& x : r)
          if (auto p = v.push(x); !p.ok()) {
            got = p.error().to_string();
            break;
          }
      }
      if (got.empty()) {
        auto f = v.finalize(t);
        if (!f.ok()) got = f.error().to_string();
      }
      EXPECT_EQ(got, c.want) << c.name << (whole ? " (run)" : " (one by one)");
    }
  }
}

// A run is checked in slices of 1,024 records: a fault at a run's first record, in any
// slice and at either side of a slice's edge (here 1,027 and 2,051), names the same record
// as a walk one by one would, and a refused run leaves the verifier as it was (the good run
// pushed after it still gives the root).
TEST(SkelRecords, LongRunRefusalsAcrossSlices) {
  const auto recs = chain(500, 2'600);
  const auto good = wire(recs);
  const Hash32 root = vesk_blake3::hash(good);
  struct Case {
    size_t at;
    bool height;  // else the parent
  } cases[] = {{3, true},      {3, false},     {1'026, true},  {1'026, false}, {1'027, true},
               {1'027, false}, {2'051, false}, {2'599, true},  {2'599, false}};
  for (const auto& c : cases) {
    auto r = recs;
    std::string want;
    if (c.height) {
      r[c.at].height += 7;
      want = fmt::format("NonContiguousHeight {{ at: {}, expected: {} }}", 500 + c.at + 7, 500 + c.at);
    } else {
      r[c.at].parent[5] ^= 0x40;
      want = fmt::format("LinkageBreak {{ at: {} }}", 500 + c.at);
    }
    auto v = bs::SnapshotVerifier::create(header_for(recs)).value();
    ASSERT_TRUE(v.push_records(vesk_core::ByteSpan(good).first(72 * 3)).ok());
    const auto rest = wire(std::vector<SkelRec>(r.begin() + 3, r.end()));
    auto p = v.push_records(rest);
    ASSERT_FALSE(p.ok()) << c.at;
    EXPECT_EQ(p.error().to_string(), want) << c.at;
    ASSERT_TRUE(v.push_records(vesk_core::ByteSpan(good).subspan(72 * 3)).ok()) << c.at;
    EXPECT_TRUE(v.finalize(bs::SnapshotTrailer{root, {}, {}}).ok()) << c.at;
  }
}

TEST(SkelRecords, VerifiedResultAndOneRecordSnapshot) {
  const auto one = chain(7, 1);
  auto v = bs::SnapshotVerifier::create(header_for(one)).value();
  ASSERT_TRUE(v.push(one[0]).ok());
  const Hash32 root = vesk_blake3::hash(wire(one));
  auto f = v.finalize(bs::SnapshotTrailer{root, {9}, {8, 8}});
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(f->records, 1u);
  EXPECT_EQ(f->root, root);
  EXPECT_EQ(f->base_height, 7u);
  EXPECT_EQ(f->anchor_height, 7u);
  EXPECT_EQ(f->anchor_sig, std::vector<uint8_t>{9});
  EXPECT_EQ(f->fold_blob, (std::vector<uint8_t>{8, 8}));
  // Pages of any split give the one root of the concatenation.
  const auto recs = chain(0, 40);
  const auto all = wire(recs);
  auto w = bs::SnapshotVerifier::create(header_for(recs)).value();
  ASSERT_TRUE(w.push_records(vesk_core::ByteSpan(all).first(72)).ok());
  ASSERT_TRUE(w.push_records(vesk_core::ByteSpan(all).subspan(72, 72 * 16)).ok());
  for (size_t i = 17; i < 40; ++i) ASSERT_TRUE(w.push(recs[i]).ok());
  EXPECT_TRUE(w.finalize(bs::SnapshotTrailer{vesk_blake3::hash(all), {}, {}}).ok());
}

TEST(SkelRecords, AlignBase) {
  struct Case {
    uint64_t h, step, floor, want;
  } cases[] = {{25'000, 10'000, 1, 20'000}, {9'999, 10'000, 1, 1},     {0, 10'000, 0, 0},
               {30'000, 10'000, 1, 30'000}, {5, 10'000, 1'000, 1'000}, {UINT64_MAX, 1'024, 0, UINT64_MAX - 1'023}};
  for (const auto& c : cases) EXPECT_EQ(bs::align_base(c.h, c.step, c.floor), c.want) << c.h;
}
