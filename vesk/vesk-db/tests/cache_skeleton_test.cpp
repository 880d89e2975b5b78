// Block cache LRU behaviour and the skeleton store.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_util.hpp"
#include "vesk_db/cache.hpp"
#include "vesk_db/skeleton.hpp"

namespace vesk_db {
namespace {

using cache::BlockCache;
using cache::BlockKey;
using test::TempDir;
using vesk_core::Bytes;
using vesk_core::ByteSpan;

cache::SharedBuf buf(size_t n, uint8_t fill = 0) {
  auto b = std::make_shared<cache::CachedBuf>();
  b->data.assign(n, fill);
  return b;
}

TEST(BlockCache, LeastRecentlyUsedByBytes) {
  BlockCache c(300, 1);
  BlockKey a{1, 0}, b{1, 100}, k3{1, 200}, d{1, 300};
  c.put(a, buf(100));
  c.put(b, buf(100));
  c.put(k3, buf(100));
  ASSERT_TRUE(c.get(a));  // A becomes most recent: B is next to go
  c.put(d, buf(100));
  EXPECT_TRUE(c.get(a));
  EXPECT_FALSE(c.get(b));
  EXPECT_TRUE(c.get(k3));
  EXPECT_TRUE(c.get(d));
  EXPECT_EQ(c.used(), 300u);
}

// Blocks are decoded on the thread that misses and freed on the thread that evicts them.
// The freed buffer must serve the next decode on any thread; otherwise every reading
// thread's heap ends up holding its own cache's worth of memory.
TEST(BlockCache, BufferEvictedOnOneThreadIsReusedOnAnother) {
  BlockCache c(5000, 1);
  const uint8_t* decoded = nullptr;
  std::thread([&] {
    auto b = std::make_shared<cache::CachedBuf>();
    b->data.resize(4200);
    decoded = b->data.data();
    c.put({1, 0}, std::move(b));
  }).join();
  std::thread([&] { c.put({1, 4200}, buf(4200)); }).join();  // evicts the first block
  ASSERT_FALSE(c.get({1, 0}));
  std::thread([&] {
    cache::BlockBytes next(4150);  // another block of about the same size
    EXPECT_EQ(next.data(), decoded);
  }).join();
}

TEST(BlockCache, PoolOfFreedBuffersIsBounded) {
  {
    std::vector<cache::BlockBytes> many;
    for (int i = 0; i < 2000; ++i) many.emplace_back(4100 + size_t(i % 200));
  }
  EXPECT_GT(cache::block_pool::pooled_bytes(), 0u);
  EXPECT_LE(cache::block_pool::pooled_bytes(), size_t(2) << 20);
  {
    cache::BlockBytes big(1 << 20);  // beyond the pooled sizes: plain allocation
    big[0] = 1;
  }
  EXPECT_LE(cache::block_pool::pooled_bytes(), size_t(2) << 20);
}

TEST(BlockCache, CapacityEdges) {
  BlockCache c(16777216, 1);
  c.put({1, 0}, buf(10));
  c.put({2, 0}, buf(16777217));  // larger than the budget: never cached
  EXPECT_FALSE(c.get({2, 0}));
  EXPECT_TRUE(c.get({1, 0}));
  c.put({3, 0}, buf(16777216));  // exactly the budget: cached, evicts everything else
  EXPECT_TRUE(c.get({3, 0}));
  EXPECT_FALSE(c.get({1, 0}));
  EXPECT_EQ(c.used(), 16777216u);
  c.put({3, 0}, buf(5));  // replacing adjusts the byte count
  EXPECT_EQ(c.used(), 5u);
  EXPECT_EQ((*c.get({3, 0}))->data.size(), 5u);
}

TEST(BlockCache, InvalidateOneTable) {
  BlockCache c(1000, 1);
  auto fa = cache::file_id_for("/tmp/x/a.sst"), fb = cache::file_id_for("/tmp/x/b.sst");
  EXPECT_EQ(fa, cache::file_id_for("/tmp/x/a.sst"));
  c.put({fa, 0}, buf(10));
  c.put({fb, 0}, buf(10));
  c.put({fa, 5}, buf(10));
  c.put({fb, 5}, buf(10));
  EXPECT_EQ(c.invalidate_sst("/tmp/x/a.sst"), 2u);
  EXPECT_EQ(c.invalidate_sst("/tmp/x/none.sst"), 0u);
  EXPECT_EQ(c.used(), 20u);
  // Recency of the survivors is intact: B@0 is older than B@5.
  c.put({fb, 9}, buf(985));
  EXPECT_FALSE(c.get({fb, 0}));
  EXPECT_TRUE(c.get({fb, 5}));
  EXPECT_EQ(c.invalidate_file(fb), 2u);
  EXPECT_EQ(c.size(), 0u);
  c.put({fb, 1}, buf(1));  // an emptied list accepts entries again
  EXPECT_TRUE(c.get({fb, 1}));
}

// Enough entries to grow the hash table several times: every survivor is found, the
// oldest ones are gone, and removing one table's entries leaves the rest in their order.
TEST(BlockCache, ManyEntriesKeepOrderThroughGrowth) {
  BlockCache c(600, 1);
  for (uint64_t i = 0; i < 1000; ++i) c.put({1 + i % 3, i}, buf(1));
  EXPECT_EQ(c.size(), 600u);
  EXPECT_EQ(c.used(), 600u);
  for (uint64_t i = 0; i < 1000; ++i) EXPECT_EQ(c.get({1 + i % 3, i}).has_value(), i >= 400) << i;
  EXPECT_EQ(c.invalidate_file(2), 200u);  // keys 400..999 with i % 3 == 1
  EXPECT_EQ(c.used(), 400u);
  for (uint64_t i = 1000; i < 1200; ++i) c.put({4, i}, buf(1));  // fills the freed room
  EXPECT_TRUE(c.get({1, 402}));
  c.put({4, 1200}, buf(1));  // the least recent survivor goes first; 402 was just used
  EXPECT_FALSE(c.get({3, 401}));
  EXPECT_TRUE(c.get({1, 402}));
  EXPECT_TRUE(c.get({3, 404}));
  EXPECT_EQ(c.used(), 600u);
}

TEST(BlockCache, ShardedConcurrentUse) {
  BlockCache c(1 << 20, 16);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        c.put({uint64_t(t), i}, buf(100));
        (void)c.get({uint64_t(t), i / 2});
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.used(), uint64_t(1 << 20));
}

struct Rec {
  static constexpr size_t WIDTH = 72;
  uint64_t height = 0;
  Bytes rest;
  static DbResult<Rec> decode(ByteSpan b) {
    if (b.size() != WIDTH) return Err(std::string("bad width"));
    return Rec{vesk_core::load_le64(b.data()), Bytes(b.begin() + 8, b.end())};
  }
};
Bytes encode(uint64_t h) {
  Bytes b(72, uint8_t(h));
  vesk_core::store_le64(b.data(), h);
  return b;
}

TEST(Skeleton, OpenCutsPartialRecord) {
  TempDir d;
  auto p = d / "sub/dir/blocks-skeleton";
  {
    auto s = skeleton::SkeletonStore<Rec>::open(p, 0);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->count(), 0u);
  }
  Bytes file = encode(0);
  vesk_core::append(file, encode(1));
  file.resize(150);
  test::write_all_file(p, file);
  auto s = skeleton::SkeletonStore<Rec>::open(p, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->count(), 2u);
  EXPECT_EQ(std::filesystem::file_size(p), 144u);
}

TEST(Skeleton, AppendRules) {
  TempDir d;
  auto s = skeleton::SkeletonStore<Rec>::open(d / "sk", 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->append_raw({}), 0u);
  auto bad = s->append_raw(Bytes(100, 0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "append_raw: 100 bytes is not a whole multiple of WIDTH 72");
  Bytes three = encode(0);
  vesk_core::append(three, encode(1));
  vesk_core::append(three, encode(2));
  ASSERT_EQ(*s->append_raw(three), 3u);
  auto gap = s->append_raw(encode(5));
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error(), "non-contiguous append_raw: got seq=5 expected 3");
  Bytes two = encode(3);
  vesk_core::append(two, encode(4));
  ASSERT_EQ(*s->append_raw(two), 2u);
  EXPECT_EQ(s->count(), 5u);
  auto r3 = s->read_at(3);
  ASSERT_TRUE(r3.ok() && *r3);
  EXPECT_EQ((*r3)->height, 3u);
  EXPECT_EQ((*s->read_at(4))->height, 4u);
  EXPECT_FALSE(*s->read_at(5));
}

TEST(Skeleton, BaseOffsets) {
  TempDir d;
  auto s = skeleton::SkeletonStore<Rec>::open(d / "sk", 10);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->append_raw(encode(10)).ok());
  EXPECT_FALSE(*s->read_at(9));
  EXPECT_FALSE(*s->read_at(11));
  EXPECT_EQ((*s->read_at(10))->height, 10u);
}

}  // namespace
}  // namespace vesk_db
