#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <future>

#include "ormek_chain_log/chain_log.hpp"
#include "chain_log_support.hpp"
#include "vesk_core/atomic_file.hpp"

using namespace ormek_chain_log;
using namespace ormek_chain_log::testing;
using ormek_chain_log::chain_log::ChainLog;
using vesk_core::Bytes;

namespace {

Bytes read_all(const fs::path& p) {
  auto r = vesk_core::read_file(p);
  return r.ok() ? *r : Bytes{};
}
uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::vector<uint64_t> off_entries(const fs::path& dir) {
  auto b = read_all(dir / "chain.off");
  std::vector<uint64_t> out;
  for (size_t p = 8; p + 8 <= b.size(); p += 8) out.push_back(le64(b.data() + p));
  return out;
}
std::vector<std::pair<uint64_t, uint64_t>> idx_entries(const fs::path& dir) {
  auto b = read_all(dir / "chain.idx");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t p = 8; p + 16 <= b.size(); p += 16) out.emplace_back(le64(b.data() + p), le64(b.data() + p + 8));
  return out;
}
// A log of `n` records appended through ChainLog (heights from `first`).
std::vector<Bytes> build_log(const fs::path& dir, uint64_t first, size_t n) {
  auto log = ChainLog::open(dir);
  EXPECT_TRUE(log.ok());
  std::vector<Bytes> recs;
  for (const auto& b : seeded_chain(first, n)) {
    recs.push_back(record_of(b));
    EXPECT_TRUE(log->append_bytes(recs.back()).ok());
  }
  return recs;
}
void put_file(const fs::path& p, const Bytes& b) { ASSERT_TRUE(vesk_core::write_file_atomic(p, vesk_core::ByteSpan(b)).ok()); }

}  // namespace

TEST(ChainLogOpen, EmptyDirectoryCreatesThreeFilesSilently) {
  TempDir d("empty");
  ::testing::internal::CaptureStderr();
  auto log = ChainLog::open(d / "sub" / "dir");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->record_count(), 0u);
  EXPECT_EQ(fs::file_size(d / "sub/dir/chain.log"), 0u);
  EXPECT_EQ(read_all(d / "sub/dir/chain.off"), Bytes({'O', 'R', 'M', 'O', 'F', 'F', 0, 1}));
  EXPECT_EQ(read_all(d / "sub/dir/chain.idx"), Bytes({'O', 'R', 'M', 'I', 'D', 'X', 0, 1}));
  for (const fs::path& made : {d / "sub", d / "sub" / "dir"}) {  // data directories: owner only
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

TEST(ChainLogOpen, SecondWriterGetsClearBusyError) {
  TempDir d("lock");
  auto first = ChainLog::open(d.path);
  ASSERT_TRUE(first.ok());
  auto second = ChainLog::open(d.path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().errno_value, EBUSY);
  EXPECT_NE(second.error().message.find("locked by another process"), std::string::npos);
}

TEST(ChainLogOpen, OffMissingItsLastEntryIsExtendedByScanning) {
  TempDir d("off2of3");
  build_log(d.path, 0, 3);
  auto offs = off_entries(d.path);
  ASSERT_EQ(offs.size(), 3u);
  auto off = read_all(d / "chain.off");
  off.resize(8 + 16);
  put_file(d / "chain.off", off);
  ::testing::internal::CaptureStderr();
  auto log = ChainLog::open(d.path);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(err.rfind("chain.log: 3 records \xE2\x80\x94 2 from chain.off, 1 scanned (", 0), 0u) << err;
  EXPECT_EQ(off_entries(d.path), offs);
}

TEST(ChainLogOpen, DamagedOffIsRebuiltFromAFullScan) {
  TempDir d("offbad");
  build_log(d.path, 10, 5);
  const auto good = off_entries(d.path);
  const uint64_t log_len = fs::file_size(d / "chain.log");
  auto make = [&](std::function<void(Bytes&)> f) {
    Bytes b = read_all(d / "chain.off");
    f(b);
    return b;
  };
  auto set = [](Bytes& b, size_t i, uint64_t v) {
    for (int k = 0; k < 8; ++k) b[8 + 8 * i + size_t(k)] = uint8_t(v >> (8 * k));
  };
  struct Case {
    const char* name;
    Bytes off;
  } cases[] = {
      {"bad magic", make([](Bytes& b) { b[0] = 'X'; })},
      {"first entry not 0", make([&](Bytes& b) { set(b, 0, 4); })},
      {"not increasing", make([&](Bytes& b) { set(b, 2, good[1]); })},
      {"end beyond log", make([&](Bytes& b) { set(b, 4, log_len + 10); })},
      {"wrong neighbour", make([&](Bytes& b) { set(b, 3, good[3] + 1); })},
      {"longer than the log", make([&](Bytes& b) {
         b.resize(b.size() + 8);
         set(b, 5, log_len + 100);
       })},
      {"header only", Bytes({'O', 'R', 'M', 'O', 'F', 'F', 0, 1})},
      {"short file", Bytes({'O', 'R'})},
  };
  for (auto& c : cases) {
    put_file(d / "chain.off", c.off);
    ::testing::internal::CaptureStderr();
    auto log = ChainLog::open(d.path);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log.ok()) << c.name;
    EXPECT_EQ(log->offsets(), good) << c.name;
    EXPECT_NE(err.find("0 from chain.off, 5 scanned"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(off_entries(d.path), good) << c.name;
  }
  // Shorter than the log is a vouched prefix, not damage.
  Bytes shorter = read_all(d / "chain.off");
  shorter.resize(8 + 8 * 2 + 5);  // two entries and a partial third
  put_file(d / "chain.off", shorter);
  ::testing::internal::CaptureStderr();
  auto log = ChainLog::open(d.path);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("2 from chain.off, 3 scanned"), std::string::npos);
  EXPECT_EQ(off_entries(d.path), good);
}

TEST(ChainLogOpen, TornTailsAreCutAndKept) {
  for (size_t stray : {1, 2, 3, 40}) {
    TempDir d("torn");
    auto recs = build_log(d.path, 0, 3);
    const uint64_t good_end = fs::file_size(d / "chain.log");
    Bytes tail;
    if (stray < 4) {
      tail.assign(stray, 0xAA);
    } else {  // a frame claiming more than remains
      tail = {0xFF, 0x00, 0x00, 0x00};
      tail.resize(stray, 0x11);
    }
    {
      std::ofstream f(d / "chain.log", std::ios::binary | std::ios::app);
      f.write(reinterpret_cast<const char*>(tail.data()), std::streamsize(tail.size()));
    }
    ::testing::internal::CaptureStderr();
    auto log = ChainLog::open(d.path);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->record_count(), 3u);
    EXPECT_EQ(fs::file_size(d / "chain.log"), good_end);
    const fs::path kept = d / ("chain.log.torn-" + std::to_string(good_end));
    EXPECT_EQ(read_all(kept), tail);
    EXPECT_NE(err.find("\xE2\x9A\xA0 chain.log ended in a torn record: " + std::to_string(stray) +
                       " bytes after the last complete one (offset " + std::to_string(good_end) + ") cut off, kept as " +
                       kept.string()),
              std::string::npos)
        << err;
    // Appends continue right after the last good record.
    auto more = record_of(seeded_block(3, 99));
    ASSERT_TRUE(log->append_bytes(more).ok());
    EXPECT_EQ(*log->get_raw(3), more);
  }
}

TEST(ChainLogOpen, CorruptLengthPrefixBeyond64MiBFailsAndChangesNothing) {
  TempDir d("bigtorn");
  build_log(d.path, 0, 2);
  const uint64_t good_end = fs::file_size(d / "chain.log");
  {
    std::ofstream f(d / "chain.log", std::ios::binary | std::ios::app);
    const uint8_t claim[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    f.write(reinterpret_cast<const char*>(claim), 4);
  }
  // Make the real tail longer than 64 MiB with a sparse extension.
  fs::resize_file(d / "chain.log", good_end + (uint64_t{64} << 20) + 10);
  auto log = ChainLog::open(d.path);
  ASSERT_FALSE(log.ok());
  EXPECT_EQ(log.error().errno_value, EINVAL);
  EXPECT_EQ(log.error().message.rfind("chain.log: " + std::to_string((uint64_t{64} << 20) + 10) +
                                          " bytes after the last complete record at offset " + std::to_string(good_end) +
                                          " do not form a record",
                                      0),
            0u)
      << log.error().message;
  EXPECT_EQ(fs::file_size(d / "chain.log"), good_end + (uint64_t{64} << 20) + 10);
}

TEST(ChainLogAppend, IdxEveryFiveHundredTwelveRecordsAndSeeks) {
  TempDir d("idx");
  {
    auto log = ChainLog::open(d.path);
    ASSERT_TRUE(log.ok());
    // Small JSON-free records are enough for the index: frames with a probeable height.
    for (uint64_t h = 100; h < 100 + 1025; ++h) {
      Bytes rec = {0xB5, 2};
      for (int i = 0; i < 8; ++i) rec.push_back(uint8_t(h >> (8 * i)));
      rec.push_back(0);
      ASSERT_TRUE(log->append_bytes(rec).ok());
    }
    auto offs = log->offsets();
    auto idx = idx_entries(d.path);
    ASSERT_EQ(idx.size(), 3u);
    EXPECT_EQ(idx[0], std::make_pair(uint64_t(100), offs[0]));
    EXPECT_EQ(idx[1], std::make_pair(uint64_t(612), offs[512]));
    EXPECT_EQ(idx[2], std::make_pair(uint64_t(1124), offs[1024]));
    EXPECT_EQ(ChainLog::idx_seek_offset(d.path, 50, d / "chain.log"), std::optional<uint64_t>(0));
    EXPECT_EQ(ChainLog::idx_seek_offset(d.path, 700, d / "chain.log"), std::optional<uint64_t>(offs[512]));
    EXPECT_EQ(log->seek_start(101), offs[1]);
    EXPECT_EQ(log->seek_start(700), offs[600]);
    // seek_hint against chain.off: record 1 for height 101; nothing near 5,000.
    ormek_chain_log::chain_log::ReadFile lf(d / "chain.log"), of(d / "chain.off");
    EXPECT_EQ(ormek_chain_log::chain_log::seek_hint(lf, *lf.size(), 1025, of, 101), std::optional<uint64_t>(offs[1]));
    EXPECT_EQ(ormek_chain_log::chain_log::seek_hint(lf, *lf.size(), 1025, of, 5000), std::nullopt);
  }
  // An entry whose record no longer has its height gives nothing.
  auto idx = read_all(d / "chain.idx");
  idx[8 + 16] ^= 1;  // height of entry 1: 612 -> 613
  put_file(d / "chain.idx", idx);
  EXPECT_EQ(ChainLog::idx_seek_offset(d.path, 700, d / "chain.log"), std::nullopt);
}

TEST(ChainLogAppend, BadIdxHeaderStartsAnEmptyIndex) {
  TempDir d("idxbad");
  build_log(d.path, 0, 2);
  put_file(d / "chain.idx", Bytes({'B', 'A', 'D', '!', 0, 0, 0, 0, 1, 2, 3}));
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(read_all(d / "chain.idx"), Bytes({'O', 'R', 'M', 'I', 'D', 'X', 0, 1}));
}

TEST(RawCache, EmptiesWholeWhenFull) {
  vesk_core::Hash32 h{};
  for (uint32_t i = 0; i < 16385; ++i) {
    std::memcpy(h.data(), &i, 4);
    ormek_chain_log::chain_log::remember_raw(h, Bytes{uint8_t(i)});
  }
  uint32_t first = 0;
  std::memcpy(h.data(), &first, 4);
  EXPECT_FALSE(ormek_chain_log::chain_log::take_raw(h).has_value());
  uint32_t last = 16384;
  std::memcpy(h.data(), &last, 4);
  EXPECT_EQ(ormek_chain_log::chain_log::take_raw(h), std::optional<Bytes>(Bytes{uint8_t(16384 & 0xFF)}));
  EXPECT_FALSE(ormek_chain_log::chain_log::take_raw(h).has_value());
}

TEST(ChainLogCut, CutToHeightKeepsTheTailAsideAndTrimsIndexes) {
  TempDir d("cut");
  auto recs = build_log(d.path, 0, 6);
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  auto offs = log->offsets();
  ASSERT_TRUE(log->cut_to_height(3).ok());
  EXPECT_EQ(log->record_count(), 4u);
  EXPECT_EQ(fs::file_size(d / "chain.log"), offs[4]);
  EXPECT_TRUE(fs::exists(d / ("chain.log.cut-" + std::to_string(offs[4]))));
  EXPECT_EQ(off_entries(d.path), std::vector<uint64_t>(offs.begin(), offs.begin() + 4));
  EXPECT_EQ(log->tip_real_height(), std::optional<uint64_t>(3));
  ASSERT_TRUE(log->append_bytes(recs[4]).ok());
  ASSERT_TRUE(log->sync().ok());
  EXPECT_EQ(*log->get_raw(4), recs[4]);
}

// The owner's file I/O (fdatasync, index rewrites) holds no lock a reader needs: while
// sync and cut_to_height are inside it, another thread copies the offsets at once.
TEST(ChainLogLocks, ReadersAreNotHeldWhileTheOwnerSyncsOrRewritesIndexes) {
  TempDir d("locks");
  auto recs = build_log(d.path, 0, 6);
  auto log = ChainLog::open(d.path);
  ASSERT_TRUE(log.ok());
  std::vector<std::string> steps;
  std::vector<size_t> seen;
  ChainLog::set_io_hook([&](const char* step) {
    steps.emplace_back(step);
    auto reader = std::async(std::launch::async, [&] { return std::make_pair(log->record_count(), log->offsets().size()); });
    if (reader.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a reader waited for the owner's " << step;
      return;  // the reader finishes once the owner lets go
    }
    const auto [count, offsets] = reader.get();
    EXPECT_EQ(count, offsets);
    seen.push_back(count);
  });
  EXPECT_TRUE(log->sync().ok());
  EXPECT_TRUE(log->cut_to_height(3).ok());
  ChainLog::set_io_hook(nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"sync", "cut"}));
  EXPECT_EQ(seen, (std::vector<size_t>{6, 4}));
  EXPECT_EQ(off_entries(d.path).size(), 4u);
}

// A recompression copies the log, then swaps the copy in. A read that fails short of the
// length it measured (here the file shrinks after the measure) must fail the run, never
// swap in a shorter log; a final frame a crash cut still ends the pass, and the swap goes on.
TEST(ChainLogRecompress, AReadFailingBeforeTheMeasuredEndFailsAndSwapsNothing) {
  ScopedEnv v2("ORMEK_CHAINLOG_JSON", nullptr);
  std::vector<Bytes> recs;
  for (const auto& b : seeded_chain(0, 8)) recs.push_back(record_of(b));
  std::vector<uint64_t> offs{0};
  for (const auto& r : recs) offs.push_back(offs.back() + 4 + r.size());
  const auto make_old = [](const fs::path& p) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    struct utimbuf t {st.st_atime - 60, st.st_mtime - 60};
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  };
  // Shrunk to a frame boundary (the next length does not read) and into a frame's body.
  for (const uint64_t cut : {offs[5], offs[5] + 10}) {
    SCOPED_TRACE(cut);
    TempDir d("rcshrink");
    write_raw_log(d.path, recs);
    const Bytes before = read_all(d / "chain.log");
    make_old(d / "chain.log");
    ChainLog::set_io_hook([&](const char* step) {
      if (std::string_view(step) == "recompress-read") fs::resize_file(d / "chain.log", cut);
    });
    ::testing::internal::CaptureStderr();
    auto r = ChainLog::recompress_offline(d.path, false);
    ::testing::internal::GetCapturedStderr();
    ChainLog::set_io_hook(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "read " + (d / "chain.log").string() + " at offset " + std::to_string(offs[5]) + " of " +
                                     std::to_string(before.size()) + ": the file ended early; nothing was swapped");
    EXPECT_EQ(r.error().errno_value, EIO);
    EXPECT_FALSE(fs::exists(d / "chain.log.pre-v2"));
    EXPECT_EQ(read_all(d / "chain.log"), Bytes(before.begin(), before.begin() + long(cut)));
  }
  // A torn final frame: the whole records are copied and swapped in, the old log kept aside.
  TempDir d("rctorn");
  write_raw_log(d.path, recs);
  const Bytes whole = read_all(d / "chain.log");
  Bytes torn = whole;
  torn.insert(torn.end(), {0xFF, 0x00, 0x00, 0x00, 0x11, 0x22});
  ASSERT_TRUE(vesk_core::write_file_atomic(d / "chain.log", vesk_core::ByteSpan(torn)).ok());
  make_old(d / "chain.log");
  ::testing::internal::CaptureStderr();
  auto s = ChainLog::recompress_offline(d.path, false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->records, 8u);
  EXPECT_EQ(read_all(d / "chain.log"), whole);
  EXPECT_EQ(read_all(d / "chain.log.pre-v2"), torn);
}
