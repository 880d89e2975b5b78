/*
 * Checks the reading side of an on-disk block log: lookups by record number and by height, height
 * ranges, header pages and replay, over logs that are whole, damaged or cut short. Each test has
 * its own TempDir; most fill it with encoded blocks, through append_bytes on an open ChainLog or
 * by writing the raw file, and compare what comes back with what went in. ChainLog reads through
 * the open object or replays from the directory path, while the serve_read functions take the path
 * and read the same log. Several tests edit chain.log, chain.off or chain.idx between steps, so
 * the order of writing, damaging and opening matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "chain_log_support.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"

using namespace ormek_relays;
using namespace ormek_chain_log::testing;
using ormek_chain_log::chain_log::ChainLog;
using vesk_core::Bytes;

namespace {
// Keeps order and repeats, so comparing its result also checks that blocks came back in log order.
std::vector<uint64_t> heights(const std::vector<Block>& v) {
  std::vector<uint64_t> h;
  for (auto& b : v) h.push_back(b.height());
  return h;
}
// Both ends are included: iota(0, 3) gives 0, 1, 2, 3. When a is above b the result is empty.
std::vector<uint64_t> iota(uint64_t a, uint64_t b) {
  std::vector<uint64_t> v;
  for (uint64_t i = a; i <= b; ++i) v.push_back(i);
  return v;
}
}  // namespace

TEST(ChainLogReads, GetByNumberHeightAndRange) {
  TempDir d("reads");
  auto chain = seeded_chain(0, 12);
  // Height 6 twice (first copy wins), height 9 missing.
  std::vector<Block> logged;
  // Twelve records result, numbered 0 to 11: heights 0 to 6, the second 6, then 7, 8, 10 and 11.
  // From number 7 on, record number and height no longer run together as they do before it.
  for (auto& b : chain) {
    if (b.height() == 9) continue;
    logged.push_back(b);
    if (b.height() == 6) {
      Block dup = b;
      // The changed timestamp makes the two blocks of height 6 unequal, so the get_by_height(6)
      // check below can tell which copy was returned.
      dup.header.timestamp_ms += 1;
      logged.push_back(dup);
    }
  }
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  for (auto& b : logged) ASSERT_TRUE(log->append_bytes(record_of(b)).ok());
  const uint64_t n = log->record_count();
  // Record numbers start at 0, so the count itself is the first number with no record.
  EXPECT_FALSE(log->get(n).has_value());
  EXPECT_EQ(*log->get(0), logged[0]);
  EXPECT_EQ(*log->get_by_height(6), chain[6]);
  EXPECT_FALSE(log->get_by_height(9).has_value());
  EXPECT_FALSE(log->get_by_height(500).has_value());
  // A reversed range is an empty answer, not an error. In the ranges after it the missing 9 is
  // skipped, an end past the tip stops at 11, and both copies of 6 are given, unlike the single
  // lookup by height.
  EXPECT_TRUE(log->get_range_by_height(5, 3).empty());
  EXPECT_EQ(heights(log->get_range_by_height(8, 100)), (std::vector<uint64_t>{8, 10, 11}));
  EXPECT_EQ(heights(log->get_range_by_height(5, 7)), (std::vector<uint64_t>{5, 6, 6, 7}));
  EXPECT_EQ(log->tip_real_height(), std::optional<uint64_t>(11));
}

// A frame whose length runs 1 GiB past the end of the file (a damaged tail appended behind
// the open log): every reader stops there with the records before it, and none sizes a
// buffer for the claimed length (the peak resident size stays far below it).
TEST(ChainLogReads, LengthPastTheFileStopsReadersWithoutSizingABufferForIt) {
  TempDir d("readlongtail");
  auto chain = seeded_chain(0, 4);
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  for (auto& b : chain) ASSERT_TRUE(log->append_bytes(record_of(b)).ok());
  {
    // The first four bytes are the frame length, little-endian: 0x40000000, or 1 GiB. Ten bytes of
    // a record head follow: 0xB5, version 2 and height 4 in eight bytes. The head looks like the
    // natural successor of heights 0 to 3, so the length is what must stop a reader.
    const uint8_t tail[] = {0x00, 0x00, 0x00, 0x40, 0xB5, 0x02, 4, 0, 0, 0, 0, 0, 0, 0};
    const int fd = ::open((d / "chain.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, tail, sizeof tail), ssize_t(sizeof tail));
    ::close(fd);
  }
  // ru_maxrss is a high-water mark that does not fall when memory is freed, so a large buffer that
  // was filled and released inside a reader would still show in the difference at the end. The
  // first sample has to be taken before any reader runs.
  auto peak_kib = [] {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return uint64_t(u.ru_maxrss);
  };
  const uint64_t before = peak_kib();
  const std::vector<uint64_t> all = iota(0, 3);
  struct Case {
    const char* name;
    std::function<size_t()> run;
    size_t expect;
  };
  // Ranges from 0 must yield the four whole records before the damaged frame. The two cases that
  // start at height 4, the height the damaged head claims, must yield nothing.
  const Case cases[] = {
      {"get_range_by_height", [&] { return log->get_range_by_height(0, 10).size(); }, 4},
      {"get_by_height past the records", [&] { return size_t(log->get_by_height(4).has_value()); }, 0},
      {"read_blocks_range", [&] { return ormek_relays::serve_read::read_blocks_range(d.path, 0, 10).size(); }, 4},
      {"read_headers_range", [&] { return ormek_relays::serve_read::read_headers_range(d.path, 0, 10).size(); }, 4},
      {"read_records_range_budget",
       [&] { return ormek_relays::serve_read::read_records_range_budget(d.path, 0, 10, false, 0).records.size(); }, 4},
      {"raw answer", [&] {
         ormek_relays::serve_read::RawAnswer a(false, 0);
         a.add_log_range(d.path, 0, 10);
         return a.records();
       }, 4},
      {"raw answer from the damaged frame on", [&] {
         ormek_relays::serve_read::RawAnswer a(false, 0);
         a.add_log_range(d.path, 4, 10);
         return a.records();
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expect);
  }
  EXPECT_EQ(heights(log->get_range_by_height(0, 10)), all);
  EXPECT_LT(peak_kib() - before, uint64_t(256) << 10);  // KiB: far below the 1 GiB claimed
}

// Header pages read each header from its record's body head. In every stored form (the
// dictionary form, version 1, JSON text, a positional body) the headers equal the written
// blocks' own, record by record and over a range, and a record that does not inflate
// gives none and is passed over as before.
TEST(ChainLogReads, HeadersFromTheBodyHeadEqualTheWrittenBlocks) {
  const auto chain = seeded_chain(20, 6, 7, 3);
  // Builds a record whose body is the block in positional msgpack. A failure comes back as empty
  // bytes, which the loop below rejects before using the record.
  auto positional = [](const Block& b) {
    Bytes body;
    vesk_codec::write_msgpack(body, b, vesk_codec::Form::Positional);
    auto r = ormek_chain_log::chain_log::record_v2_from_body(body, b.height());
    return r.ok() ? *r : Bytes{};
  };
  // env names a variable set to "1" while the records are built; null leaves the default form.
  // With positional set, record_of is bypassed altogether.
  struct Form {
    const char* name;
    const char* env;
    bool positional;
  };
  const Form forms[] = {{"dictionary", nullptr, false},
                        {"version 1", "ORMEK_CHAINLOG_V1", false},
                        {"JSON", "ORMEK_CHAINLOG_JSON", false},
                        {"positional body", nullptr, true}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    // Must be set before record_of runs, since the variable is all that separates the first three
    // forms. Being local to the loop body, the guard ends before the next form begins.
    std::optional<ScopedEnv> env;
    if (f.env) env.emplace(f.env, "1");
    TempDir d("readheaders");
    auto log = ChainLog::open(d.path);
    ASSERT_TRUE(log.ok());
    std::vector<ormek_header::OrmekBlockHeaderV0> want;
    for (const auto& b : chain) {
      Bytes rec = f.positional ? positional(b) : record_of(b);
      ASSERT_FALSE(rec.empty());
      // append_bytes still accepts the halved record further down, so the range reads meet it in
      // the middle of the log.
      if (b.height() == 22) {  // a record whose body does not inflate: passed over
        rec.resize(rec.size() / 2);
        EXPECT_FALSE(ormek_relays::serve_read::record_header(rec).has_value());
        EXPECT_FALSE(ormek_chain_log::chain_log::decode_record(rec).has_value());
      } else {
        auto h = ormek_relays::serve_read::record_header(rec);
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(*h, b.header);
        auto whole = ormek_chain_log::chain_log::decode_record(rec);  // the reading before: the whole block
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->header, *h);
        want.push_back(b.header);
      }
      ASSERT_TRUE(log->append_bytes(rec).ok());
    }
    EXPECT_EQ(ormek_relays::serve_read::read_headers_range(d.path, 20, 25), want);
    std::vector<ormek_header::OrmekBlockHeaderV0> seen;
    ormek_relays::serve_read::for_each_header(d.path, 21, 24, [&](const auto& h) { seen.push_back(h); });
    // want holds heights 20, 21, 23, 24 and 25. Dropping the first and the last leaves 21, 23 and
    // 24, which is the range 21 to 24 without the damaged 22.
    EXPECT_EQ(seen, std::vector<ormek_header::OrmekBlockHeaderV0>(want.begin() + 1, want.end() - 1));
  }
}

// Header reads decode their records in batches on several threads; over ranges that cross
// batches (a damaged record and a repeated height among them) they give exactly what
// decoding the range's records one by one into whole blocks gives, in log order.
TEST(ChainLogReads, HeadersAcrossBatchesEqualTheRecordByRecordReading) {
  TempDir d("readheaderbatches");
  const auto chain = seeded_chain(0, 1300);
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  for (const auto& b : chain) {
    Bytes rec = record_of(b);
    if (b.height() == 700) rec.resize(rec.size() - 7);  // does not inflate
    ASSERT_TRUE(log->append_bytes(rec).ok());
    if (b.height() == 512) {  // height 3 again, mid-range
      ASSERT_TRUE(log->append_bytes(record_of(chain[3])).ok());
    }
  }
  // The reference reading. Undecodable records and heights below the range are skipped, and the
  // first height above it ends the scan. The repeated height 3 sits between 512 and 513, so for
  // 511 to 514 it must be passed over without ending the range.
  auto one_by_one = [&](uint64_t from, uint64_t to) {
    std::vector<ormek_header::OrmekBlockHeaderV0> out;
    for (const auto& rec : ormek_relays::serve_read::read_records_range_budget(d.path, from, to, false, 0).records) {
      auto b = ormek_chain_log::chain_log::decode_record(rec);
      if (!b || b->height() < from) continue;
      if (b->height() > to) break;
      out.push_back(b->header);
    }
    return out;
  };
  // The ranges cover the whole log, its start, a span holding both the damaged 700 and the repeat,
  // a narrow span around the repeat, one running past the tip at 1299, and one wholly beyond it.
  const std::pair<uint64_t, uint64_t> ranges[] = {{0, 1299}, {0, 2}, {100, 900}, {511, 514}, {1200, 5000}, {5000, 6000}};
  for (const auto& [from, to] : ranges) {
    SCOPED_TRACE(testing::Message() << from << ".." << to);
    const auto want = one_by_one(from, to);
    EXPECT_EQ(ormek_relays::serve_read::read_headers_range(d.path, from, to), want);
    std::vector<ormek_header::OrmekBlockHeaderV0> seen;
    ormek_relays::serve_read::for_each_header(d.path, from, to, [&](const auto& h) { seen.push_back(h); });
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(one_by_one(0, 1299).size(), 1300u);  // 1,300 heights, one damaged, one repeated
  EXPECT_EQ(one_by_one(5000, 6000).size(), 0u);
}

TEST(ChainLogReads, CorruptFirstRecordAndWrongOffEntryRepair) {
  TempDir d("readrepair");
  auto chain = seeded_chain(0, 4);
  std::vector<Bytes> recs;
  for (auto& b : chain) recs.push_back(record_of(b));
  auto bad = recs[0];
  // Both flipped bytes lie past the ten-byte record head, so it is the body that is damaged. The
  // frame lengths stay right, which is why record 0 gives nothing while record 2 keeps its number
  // and reads back whole.
  bad[bad.size() / 2] ^= 0xFF;
  bad[12] ^= 0xFF;
  write_raw_log(d.path, {bad, recs[1], recs[2], recs[3]});
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE(log->get(0).has_value());
  EXPECT_EQ(*log->get(2), chain[2]);
}

// An offset in chain.off that open accepts although it is wrong must be corrected by the first
// read that uses it, both in memory and on disk.
TEST(ChainLogReads, WrongOffEntryTheSamplesMissedIsRepairedOnRead) {
  TempDir d("offrepair");
  std::vector<Bytes> recs;
  for (uint64_t h = 0; h < 200; ++h) {
    // A hand-made record: a ten-byte version 2 head with the height in little-endian order, then 5
    // to 11 filler bytes. The lengths vary, so offsets are not a plain multiple of the record
    // number. The body is no block, so the test reads it with get_raw.
    Bytes rec = {0xB5, 2};
    for (int i = 0; i < 8; ++i) rec.push_back(uint8_t(h >> (8 * i)));
    rec.resize(10 + 5 + h % 7, 0x33);
    recs.push_back(rec);
  }
  std::vector<uint64_t> good;
  {
    auto log = ChainLog::open(d.path);
    ASSERT_TRUE(log.ok());
    for (auto& r : recs) ASSERT_TRUE(log->append_bytes(r).ok());
    good = log->offsets();
  }
  // Entry 101 is neither sampled nor a sampled record's neighbour.
  auto off = *vesk_core::read_file(d / "chain.off");
  const uint64_t wrong = good[101] + 2;
  // chain.off is an 8-byte header followed by one 8-byte little-endian offset per record, so entry
  // 101 starts at byte 8 + 808 = 816.
  for (int k = 0; k < 8; ++k) off[8 + 8 * 101 + size_t(k)] = uint8_t(wrong >> (8 * k));
  ASSERT_TRUE(vesk_core::write_file_atomic(d / "chain.off", vesk_core::ByteSpan(off)).ok());
  ::testing::internal::CaptureStderr();
  auto log = ChainLog::open(d.path);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log.ok());
  // Shows that open took all 200 offsets from the file, the wrong one included. Had open rebuilt
  // them, the checks below would pass without exercising the repair on read.
  ASSERT_EQ(log->offsets_from_off(), 200u);
  // This read has to come before the offsets and the file are checked, because it is what triggers
  // the repair.
  EXPECT_EQ(log->get_raw(101), std::optional<Bytes>(recs[101]));
  EXPECT_EQ(log->offsets(), good);
  auto repaired = *vesk_core::read_file(d / "chain.off");
  EXPECT_EQ(repaired.size(), 8 + 8 * 200u);
  // The low byte is enough to tell the values apart, since adding 2 always changes it.
  EXPECT_EQ(repaired[8 + 8 * 101], uint8_t(good[101]));
  // Appends after the repair land in the new chain.off.
  ASSERT_TRUE(log->append_bytes(recs[0]).ok());
  EXPECT_EQ(vesk_core::read_file(d / "chain.off")->size(), 8 + 8 * 201u);
}

TEST(ChainLogReplay, NoLogGivesZeroAndCreatesNothing) {
  TempDir d("noreplay");
  // The callback fails the test if it is ever called, so a missing directory must give a count of
  // 0 without delivering a block or being created.
  auto r = ChainLog::replay(d / "nothing", [](Block&&) { FAIL(); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(fs::exists(d / "nothing"));
  auto rf = ChainLog::replay_from(d / "nothing", 0, [](Block&&) { FAIL(); });
  ASSERT_TRUE(rf.ok());
  EXPECT_EQ(*rf, 0u);
}

TEST(ChainLogReplay, FromUsesOrRebuildsTheIndex) {
  TempDir d("replayfrom");
  const size_t n = 1100;
  {
    auto log = ChainLog::open(d.path);
    ASSERT_TRUE(log.ok());
    for (auto& b : seeded_chain(0, n, 3, 0)) ASSERT_TRUE(log->append_bytes(record_of(b)).ok());
  }
  std::vector<uint64_t> seen;
  auto collect = [&](Block&& b) { seen.push_back(b.height()); };
  auto all = ChainLog::replay_from(d.path, 0, collect);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, n);
  EXPECT_EQ(seen, iota(0, n - 1));
  // The reference copy of the index. A rebuild must reproduce it byte for byte, whether the file
  // was gone or held a bad header.
  const Bytes idx_before = *vesk_core::read_file(d / "chain.idx");
  for (const char* variant : {"missing", "bad header"}) {
    if (std::string(variant) == "missing") fs::remove(d / "chain.idx");
    else ASSERT_TRUE(vesk_core::write_file_atomic(d / "chain.idx", std::string_view("NOTANIDX")).ok());
    seen.clear();
    auto tail = ChainLog::replay_from(d.path, 1000, collect);
    ASSERT_TRUE(tail.ok());
    // The result counts the blocks handed to the callback, not the log's records: heights 1000 to
    // 1099 are 100.
    EXPECT_EQ(*tail, 100u) << variant;
    EXPECT_EQ(seen, iota(1000, n - 1));
    EXPECT_EQ(*vesk_core::read_file(d / "chain.idx"), idx_before) << variant;
    EXPECT_FALSE(fs::exists(d / "chain.idx.tmp"));
  }
  seen.clear();
  ASSERT_TRUE(ChainLog::replay_from(d.path, 600, collect).ok());
  EXPECT_EQ(seen, iota(600, n - 1));
}

TEST(ChainLogReplay, UndecodableRecordStopsWithTheDamageNamed) {
  TempDir d("damage");
  auto chain = seeded_chain(0, 710, 5, 0);
  std::vector<Bytes> recs;
  for (auto& b : chain) recs.push_back(record_of(b));
  // The head is sound, with 0xBC, 0x02 giving 0x02BC = 700, so the height can be read and the body
  // alone fails to decode.
  recs[700] = Bytes{0xB5, 2, 0xBC, 2, 0, 0, 0, 0, 0, 0, 0xde, 0xad};  // height 700, body garbage
  write_raw_log(d.path, recs);
  uint64_t calls = 0, last = 0;
  auto r = ChainLog::replay_from(d.path, 0, [&](Block&& b) {
    ++calls;
    last = b.height();
  });
  ASSERT_FALSE(r.ok());
  // Blocks before the damage have already been delivered when the error comes back, so a caller
  // must expect partial progress on failure. Here those are heights 0 to 699, and the nine records
  // after the damage are 701 to 709.
  EXPECT_EQ(calls, 700u);
  EXPECT_EQ(last, 699u);
  EXPECT_NE(r.error().find("last good height 699, 9 records after it"), std::string::npos) << r.error();
  calls = 0;
  auto full = ChainLog::replay(d.path, [&](Block&&) { ++calls; });
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(calls, 700u);
  EXPECT_NE(full.error().message.find("record #700 at offset"), std::string::npos) << full.error().message;
  // A zero-length middle record is damage too.
  recs[700] = Bytes{};
  write_raw_log(d.path, recs);
  calls = 0;
  EXPECT_FALSE(ChainLog::replay(d.path, [&](Block&&) { ++calls; }).ok());
  EXPECT_EQ(calls, 700u);
}

TEST(ChainLogReplay, TornLastRecordEndsQuietly) {
  TempDir d("tornreplay");
  auto chain = seeded_chain(0, 5);
  std::vector<Bytes> recs;
  for (auto& b : chain) recs.push_back(record_of(b));
  write_raw_log(d.path, recs);
  // Cutting seven bytes leaves the last frame shorter than its stated length. Unlike damage with
  // records after it, such an unfinished end is no error: replay succeeds and counts the four
  // whole records before it.
  fs::resize_file(d / "chain.log", fs::file_size(d / "chain.log") - 7);
  uint64_t calls = 0;
  auto r = ChainLog::replay(d.path, [&](Block&&) { ++calls; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4u);
}
