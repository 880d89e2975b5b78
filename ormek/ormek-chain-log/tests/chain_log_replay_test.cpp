// The decode-ahead replay walk: every chunking and thread count gives the same callbacks,
// in order, and the same end (clean, torn, damaged) as decoding on the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "chain_log_replay.hpp"
#include "chain_log_support.hpp"
#include "peak_rss.hpp"

using namespace ormek_chain_log;
using namespace ormek_chain_log::testing;
using ormek_chain_log::chain_log::ReadFile;
using ormek_chain_log::testing::PeakRss;
using ormek_chain_log::chain_log::detail::ReplayShape;
using ormek_chain_log::chain_log::detail::replay_walk;
using vesk_core::Bytes;

namespace {

struct Shape {
  const char* name;
  ReplayShape shape;
};

// Inline (the reference), and threaded with chunks smaller than one record, about one
// record, and many records; windows of 1 to 16 chunks.
const Shape kShapes[] = {
    {"inline", {size_t{256} << 10, 0, 0, UINT64_MAX, {}, {}}},
    {"tiny chunks", {64, 4, 16, 0, {}, {}}},
    {"4 KiB chunks, window 2", {4096, 3, 2, 0, {}, {}}},
    {"big chunks, window 1", {size_t{1} << 20, 2, 1, 0, {}, {}}},
    {"one worker, window 1", {4096, 1, 1, 0, {}, {}}},
    {"defaults, threaded", {size_t{128} << 10, 0, 0, 0, {}, {}}},
};

struct Log {
  std::vector<Bytes> records;
  std::vector<uint64_t> offsets;
};

// Records of varied sizes (one far larger than a small chunk), heights 0..n-1.
Log make_log(size_t n) {
  Log l;
  uint64_t at = 0;
  for (size_t h = 0; h < n; ++h) {
    const size_t events = h == 37 ? 400 : 1 + h % 7;
    l.records.push_back(record_of(seeded_block(h, 3, nullptr, events)));
    l.offsets.push_back(at);
    at += 4 + l.records.back().size();
  }
  return l;
}

struct Seen {
  std::vector<uint64_t> heights;
  ormek_chain_log::chain_log::detail::ReplayWalk walk;
};

Seen walk(const fs::path& dir, uint64_t from, const ReplayShape& shape, bool entries = false) {
  ReadFile f(dir / "chain.log");
  Seen s;
  s.walk = replay_walk(f.fd(), 0, from, entries, shape, [&](Block&& b) {
    const Block kept = std::move(b);  // as the node's callbacks do: the chunk keeps a moved-from block
    s.heights.push_back(kept.height());
  });
  return s;
}

std::vector<uint64_t> range(uint64_t a, uint64_t b) {
  std::vector<uint64_t> v;
  for (uint64_t i = a; i < b; ++i) v.push_back(i);
  return v;
}

}  // namespace

TEST(ChainLogReplayWalk, EveryShapeGivesTheSameOrderAndEnd) {
  const size_t n = 1100;
  const Log base = make_log(n);
  struct Case {
    const char* name;
    std::optional<size_t> bad;  // record replaced by an undecodable one
    Bytes bad_bytes;
    bool torn;
    uint64_t from;
  };
  const Case cases[] = {
      {"clean", {}, {}, false, 0},
      {"torn last frame", {}, {}, true, 0},
      {"garbage body at 700", 700, Bytes{0xB5, 2, 0xBC, 2, 0, 0, 0, 0, 0, 0, 0xde, 0xad}, false, 0},
      {"zero-length record at 300", 300, Bytes{}, false, 0},
      {"from 1000 skips by probe", {}, {}, false, 1000},
      {"unprobeable damage below from", 40, Bytes{0x01, 0x02, 0x03}, false, 900},
  };
  for (const auto& c : cases) {
    TempDir d("walk");
    std::vector<Bytes> recs = base.records;
    if (c.bad) recs[*c.bad] = c.bad_bytes;
    write_raw_log(d.path, recs);
    if (c.torn) fs::resize_file(d / "chain.log", fs::file_size(d / "chain.log") - 7);
    std::optional<Seen> reference;
    for (const auto& s : kShapes) {
      SCOPED_TRACE(std::string(c.name) + " / " + s.name);
      Seen got = walk(d.path, c.from, s.shape, true);
      if (c.bad) {
        ASSERT_TRUE(got.walk.damage.has_value());
        EXPECT_EQ(got.walk.damage->record, *c.bad);
        EXPECT_EQ(got.walk.damage->offset, base.offsets[*c.bad]);
        EXPECT_EQ(got.walk.damage->last_good_height, std::optional<uint64_t>(*c.bad - 1));
        EXPECT_EQ(got.walk.damage->records_after, n - *c.bad - 1);
        EXPECT_EQ(got.heights, range(c.from, std::max<uint64_t>(c.from, *c.bad)));
      } else {
        EXPECT_FALSE(got.walk.damage.has_value());
        EXPECT_EQ(got.heights, range(c.from, c.torn ? n - 1 : n));
        EXPECT_EQ(got.walk.records, c.torn ? n - 1 : n);
      }
      EXPECT_EQ(got.walk.calls, got.heights.size());
      if (!reference) {
        reference = got;
        continue;
      }
      EXPECT_EQ(got.walk.entries, reference->walk.entries);
    }
    if (!c.bad) {
      ASSERT_EQ(reference->walk.entries.size(), 3u);
      EXPECT_EQ(reference->walk.entries[2], std::make_pair(uint64_t{1024}, base.offsets[1024]));
    }
  }
}

TEST(ChainLogReplayWalk, ACallbackExceptionReachesTheCallerAndStopsTheWorkers) {
  TempDir d("walkthrow");
  write_raw_log(d.path, make_log(600).records);
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    ReadFile f(d / "chain.log");
    uint64_t calls = 0;
    EXPECT_THROW(replay_walk(f.fd(), 0, 0, false, s.shape,
                             [&](Block&& b) {
                               ++calls;
                               if (b.height() == 250) throw std::runtime_error("stop");
                             }),
                 std::runtime_error);
    EXPECT_EQ(calls, 251u);
  }
}

TEST(ChainLogReplayWalk, TheCallerDecodesWhatNoWorkerHasTaken) {
  // Every worker is held before it takes any work until the last block has been called
  // back: the caller must decode each chunk itself, in order, and the walk still ends.
  TempDir d("walkhelp");
  const size_t n = 700;
  write_raw_log(d.path, make_log(n).records);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  ReplayShape shape{4096, 3, 4, 0, {}, {}};
  shape.worker_start = [&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return go; });
  };
  ReadFile f(d / "chain.log");
  std::vector<uint64_t> heights;
  const auto w = replay_walk(f.fd(), 0, 0, false, shape, [&](Block&& b) {
    heights.push_back(b.height());
    if (heights.size() == n) {
      std::lock_guard<std::mutex> l(m);
      go = true;
      cv.notify_all();
    }
  });
  EXPECT_EQ(heights, range(0, n));
  EXPECT_EQ(w.calls, n);
  EXPECT_FALSE(w.damage.has_value());
}

TEST(ChainLogReplayWalk, TheCallerFinishesAChunkItsWorkerIsStuckIn) {
  // The one worker stops before the first record it claims that has others after it in
  // its chunk, until the caller has decoded some of a chunk the worker took: the caller must
  // finish that chunk around the stuck record, and the walk still calls back in order.
  TempDir d("walkshare");
  const size_t n = 700;
  write_raw_log(d.path, make_log(n).records);
  std::mutex m;
  std::condition_variable cv;
  size_t helped = 0;
  bool held = false;
  const auto caller = std::this_thread::get_id();
  ReplayShape shape{4096, 1, 4, 0, {}, {}};
  shape.before_record = [&](bool helping, size_t index, size_t count) {
    std::unique_lock<std::mutex> l(m);
    if (helping) {
      ++helped;
      cv.notify_all();
    } else if (!held && index + 1 < count && std::this_thread::get_id() != caller) {
      held = true;
      cv.wait(l, [&] { return helped > 0; });
    }
  };
  ReadFile f(d / "chain.log");
  std::vector<uint64_t> heights;
  const auto w = replay_walk(f.fd(), 0, 0, false, shape, [&](Block&& b) { heights.push_back(b.height()); });
  EXPECT_EQ(heights, range(0, n));
  EXPECT_EQ(w.calls, n);
  EXPECT_FALSE(w.damage.has_value());
  EXPECT_TRUE(held);
  EXPECT_GT(helped, 0u);
}

TEST(ChainLogReplayWalk, TheCallerDecodesAgainARecordItsWorkerHolds) {
  // The one worker stops inside the first record it claims that has others after it in its
  // chunk, and stays there until the last block has been called back (a worker off its core
  // for the whole replay): the caller must do that record again rather than wait for it.
  // The stop ends after 10 s only so that a walk that waits fails instead of hanging.
  TempDir d("walkheld");
  const size_t n = 700;
  write_raw_log(d.path, make_log(n).records);
  std::mutex m;
  std::condition_variable cv;
  bool held = false, go = false, timed_out = false;
  const auto caller = std::this_thread::get_id();
  ReplayShape shape{4096, 1, 4, 0, {}, {}};
  shape.before_record = [&](bool, size_t index, size_t count) {
    std::unique_lock<std::mutex> l(m);
    if (held || index + 1 >= count || std::this_thread::get_id() == caller) return;
    held = true;
    timed_out = !cv.wait_for(l, std::chrono::seconds(10), [&] { return go; });
  };
  ReadFile f(d / "chain.log");
  std::vector<uint64_t> heights;
  const auto w = replay_walk(f.fd(), 0, 0, false, shape, [&](Block&& b) {
    heights.push_back(b.height());
    if (heights.size() == n) {
      std::lock_guard<std::mutex> l(m);
      go = true;
      cv.notify_all();
    }
  });
  EXPECT_EQ(heights, range(0, n));
  EXPECT_EQ(w.calls, n);
  EXPECT_FALSE(w.damage.has_value());
  std::lock_guard<std::mutex> l(m);
  EXPECT_TRUE(held);
  EXPECT_FALSE(timed_out);
}

TEST(ChainLogReplayWalk, EmptyAndLengthOnlyLogs) {
  TempDir d("walkempty");
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"half a length", {0x10, 0}},
      {"length past the end", {0xff, 0xff, 0xff, 0x7f, 0xB5}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(vesk_core::write_file_atomic(d / "chain.log", vesk_core::ByteSpan(c.file)).ok());
    for (const auto& s : kShapes) {
      SCOPED_TRACE(std::string(c.name) + " / " + s.name);
      Seen got = walk(d.path, 0, s.shape);
      EXPECT_TRUE(got.heights.empty());
      EXPECT_FALSE(got.walk.damage.has_value());
      EXPECT_EQ(got.walk.records, 0u);
    }
  }
}

// A frame whose length passes what any record may take (a damaged length prefix) with
// the file long enough to hold it: the walk reads its probe bytes only, then names it as
// damage, or passes it over by its probed height below `from`, as it would the whole frame.
TEST(ChainLogReplayWalk, AFrameLongerThanAnyRecordIsNotReadWhole) {
  constexpr uint32_t kClaimed = uint32_t{512} << 20;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    uint64_t probed;  // the height the frame's head probes to
    uint64_t from;
    bool damage;
  };
  const Case cases[] = {
      {"named as damage", 10, 0, true},
      {"probed below from: passed over", 3, 10, false},
  };
  for (const auto& c : cases) {
    TempDir d("walkhuge");
    std::vector<Bytes> before;
    for (uint64_t h = 0; h < 10; ++h) before.push_back(record_of(seeded_block(h, 5)));
    write_raw_log(d.path, before);
    const uint64_t at = fs::file_size(d / "chain.log");
    const Bytes head = record_of(seeded_block(c.probed, 5));  // half of it written: never a whole record
    {
      std::ofstream out(d / "chain.log", std::ios::binary | std::ios::app);
      const uint8_t len[4] = {uint8_t(kClaimed), uint8_t(kClaimed >> 8), uint8_t(kClaimed >> 16),
                              uint8_t(kClaimed >> 24)};
      out.write(reinterpret_cast<const char*>(len), 4);
      out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size() / 2));
    }
    fs::resize_file(d / "chain.log", at + 4 + kClaimed);  // sparse: the disk holds none of it
    {
      std::ofstream out(d / "chain.log", std::ios::binary | std::ios::app);
      for (uint64_t h = 10; h < 13; ++h) {
        const Bytes r = record_of(seeded_block(h, 5));
        const uint32_t n = uint32_t(r.size());
        const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        out.write(reinterpret_cast<const char*>(len), 4);
        out.write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size()));
      }
    }
    for (const auto& s : kShapes) {
      SCOPED_TRACE(std::string(c.name) + " / " + s.name);
      PeakRss rss;
      Seen got = walk(d.path, c.from, s.shape);
      EXPECT_LE(rss.above_start(), 64 * kMiB);
      if (c.damage) {
        ASSERT_TRUE(got.walk.damage.has_value());
        EXPECT_EQ(got.walk.damage->record, 10u);
        EXPECT_EQ(got.walk.damage->offset, at);
        EXPECT_EQ(got.walk.damage->last_good_height, std::optional<uint64_t>(9));
        EXPECT_EQ(got.walk.damage->records_after, 3u);
        EXPECT_EQ(got.heights, range(0, 10));
      } else {
        EXPECT_FALSE(got.walk.damage.has_value());
        EXPECT_EQ(got.heights, range(10, 13));
        EXPECT_EQ(got.walk.records, 14u);
      }
    }
  }
}
