// The engine: open, settings, writes, flush, reads, compaction, ingest.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "test_util.hpp"
#include "vesk_core/full_disk_testing.hpp"
#include "vesk_db/db.hpp"
#include "vesk_db/ingest.hpp"
#include "vesk_db/test_hooks.hpp"
#include "wal.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::S;
using test::ScopedEnv;
using test::TempDir;

// Names come in the order of list_ssts_leveled, which puts level 1 ahead of level 2, the reverse
// of the deepest-first order of list_ssts. Tests that open names[0] after a compaction rely on
// this to reach the level 1 output.
std::vector<std::string> table_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  auto l = list_ssts_leveled(dir);
  for (const auto& h : *l) out.push_back(h.path.filename().string());
  return out;
}

// An empty result stands for both a missing and a deleted key. A failed read also returns empty
// but records a test failure first, so EXPECT_FALSE(get_s(...)) cannot pass quietly on an error.
std::optional<std::string> get_s(const Database& db, const std::string& k) {
  auto r = db.get(B(k));
  EXPECT_TRUE(r.ok()) << r.error();
  if (!r.ok() || !*r) return std::nullopt;
  return S(**r);
}

// Takes the iterator by value and drains it, so a caller holding a named iterator has to move it
// in. The pairs keep the iterator's order, which lets tests compare the result with a sorted list
// directly.
std::vector<std::pair<std::string, std::string>> scan(DbIterator it) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto p = it.next()) out.emplace_back(S(p->first), S(p->second));
  return out;
}

// Builds a table without a database, so a test can choose its level and sequence number through
// the file name. An empty value becomes a tombstone. A failed ASSERT here only leaves this helper;
// the calling test goes on.
void make_table(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& kv) {
  auto w = FileSstWriter::create(path, kv.size());
  for (const auto& [k, v] : kv) ASSERT_TRUE(w->add(B(k), B(v)).ok());
  auto f = w->finish();
  ASSERT_TRUE(f.ok());
  // finish hands back the temporary path and the final one. Until this rename the table has no
  // name the lister accepts, so a test that opens a database earlier would not see it.
  std::filesystem::rename(f->first, f->second);
}

// Shared setup: log output is silenced, the log file setting is removed in case the caller's
// environment has one, and each test gets its own directory. A ScopedEnv declared inside a test
// overrides these values until its scope ends.
class DbTest : public ::testing::Test {
 protected:
  ScopedEnv quiet_{"VESK_DB_QUIET", "1"};
  ScopedEnv log_{"VESK_DB_LOG", nullptr};
  TempDir dir_;
};

TEST_F(DbTest, OpenCreatesDirectoryAndWal) {
  auto sub = dir_ / "a/b/c";
  auto db = Database::open(sub);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(std::filesystem::exists(sub / "vesk.wal"));
  EXPECT_EQ(db->seq(), 0u);
  EXPECT_EQ(db->wal_bytes(), 0u);
  EXPECT_EQ(db->memtable_keys(), 0u);
}

// Copies of a Database share one engine, and the directory stays locked until the last copy is
// gone. The test walks through a second open in the same process, one from a child process, and
// one after only the clone remains.
TEST_F(DbTest, OneEnginePerDirectory) {
  const std::string busy = "lock " + dir_.path().string() + ": store is open elsewhere";
  {
    auto first = Database::open(dir_.path());
    ASSERT_TRUE(first.ok()) << first.error();
    Database clone = *first;
    auto second = Database::open(dir_.path());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), busy);
    // Another process is refused as well.
    const pid_t pid = ::fork();
    // The child leaves through _exit so that neither destructors nor exit handlers run in it;
    // otherwise the forked copy of dir_ could clean up the directory the parent still uses. Exit
    // code 0 means the open was refused.
    if (pid == 0) _exit(Database::open(dir_.path()).ok() ? 1 : 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Assigning an error destroys the handle held in first, leaving the clone as the sole owner of
    // the engine.
    first = Err(std::string("dropped"));
    // The clone still holds the engine and its lock.
    EXPECT_FALSE(Database::open(dir_.path()).ok());
    ASSERT_TRUE(clone.put(B("k"), B("v")).ok());
    clone.wait_for_background();
  }
  // Both handles ended with the block above, so the lock is free again and the clone's write has
  // to be there.
  auto again = Database::open(dir_.path());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(get_s(*again, "k"), "v");
}

// After open the sequence number is one above the highest number found in the table names,
// whatever the level: hexadecimal 2a is 42, so the next is 43, and the level 1 table with 7 does
// not matter.
TEST_F(DbTest, SeqFromTables) {
  make_table(dir_ / "vesk_L00_000000000000002a.sst", {{"a", "1"}});
  make_table(dir_ / "vesk_L01_0000000000000007.sst", {{"b", "1"}});
  EXPECT_EQ(Database::open(dir_.path())->seq(), 43u);
  TempDir d2;
  make_table(d2 / "vesk_L00_0000000000000000.sst", {{"a", "1"}});
  // A table numbered 0 still pushes the counter to 1, so a later flush cannot take the same
  // number. An empty directory starts at 0, as OpenCreatesDirectoryAndWal shows.
  EXPECT_EQ(Database::open(d2.path())->seq(), 1u);
}

// The lister is lenient about names that start with vesk_ and end in .sst: a level or number it
// cannot parse counts as 0, and a suffix after the number is ignored. A missing underscore,
// another prefix or a trailing .tmp keeps a file out.
TEST_F(DbTest, ListerNames) {
  for (const char* n : {"vesk_1f.sst", "vesk_L2_10_compacted.sst", "vesk_Lxx_10.sst", "vesk_Lfoo.sst", "vesk_.sst",
                        "vesk.sst", "other_1.sst", "vesk_1.sst.tmp"}) {
    test::write_all_file(dir_ / n, {});
  }
  auto l = list_ssts_leveled(dir_.path());
  ASSERT_TRUE(l.ok());
  // Keyed by name, so this comparison covers the parsed level and number but not the listing
  // order. Numbers are hexadecimal: 1f reads as 31 and 10 as 16.
  std::map<std::string, std::pair<int, uint64_t>> got;
  for (const auto& h : *l) got[h.path.filename().string()] = {h.level, h.seq};
  std::map<std::string, std::pair<int, uint64_t>> want = {{"vesk_1f.sst", {0, 31}},
                                                          {"vesk_L2_10_compacted.sst", {2, 16}},
                                                          {"vesk_Lxx_10.sst", {0, 16}},
                                                          {"vesk_Lfoo.sst", {0, 0}},
                                                          {"vesk_.sst", {0, 0}}};
  EXPECT_EQ(got, want);
  auto paths = list_ssts(dir_.path());
  EXPECT_EQ(paths->front().filename(), "vesk_L2_10_compacted.sst");  // deepest first
  // The number is written as sixteen hexadecimal digits, padded with zeros: 500 is 1f4 and 1234 is
  // 4d2. The fixed width makes names of one level sort in numeric order.
  EXPECT_EQ(sst_file_name(0, 500), "vesk_L00_00000000000001f4.sst");
  EXPECT_EQ(sst_file_name(1, 1234), "vesk_L01_00000000000004d2.sst");
}

TEST_F(DbTest, QuarantineCap) {
  Bytes wal;
  // A record costs 12 bytes on top of its key and value, so 12 + 1 + 88 gives 101. The caps below
  // are chosen around that size.
  wal::append_record(wal, B("k"), Bytes(88, 'v'));  // exactly 101 bytes
  ASSERT_EQ(wal.size(), 101u);
  // The log is set aside only when it is larger than the cap: 101 bytes exceed 100 but not 101. A
  // leading plus sign is accepted. Zero, a negative number, a word or no setting leaves this small
  // log in place.
  struct Case { const char* cap; bool quarantined; } cases[] = {
      {"0", false}, {"+100", true}, {"101", false}, {"-5", false}, {"abc", false}, {nullptr, false}};
  for (const auto& c : cases) {
    TempDir d;
    test::write_all_file(d / "vesk.wal", wal);
    ScopedEnv cap("VESK_DB_WAL_QUARANTINE_BYTES", c.cap);
    auto db = Database::open(d.path());
    ASSERT_TRUE(db.ok());
    // The name of the set-aside file ends in the log's size in bytes.
    EXPECT_EQ(std::filesystem::exists(d / "vesk.wal.quarantined-101"), c.quarantined) << (c.cap ? c.cap : "unset");
    // A quarantined log is not replayed, so its key is missing after open; otherwise the key must
    // be readable.
    EXPECT_EQ(get_s(*db, "k").has_value(), !c.quarantined);
  }
}

TEST_F(DbTest, QuarantineLogLine) {
  Bytes wal;
  wal::append_record(wal, B("k"), Bytes(88, 'v'));
  test::write_all_file(dir_ / "vesk.wal", wal);
  auto log = dir_ / "engine.log";
  ScopedEnv cap("VESK_DB_WAL_QUARANTINE_BYTES", "100");
  ScopedEnv lg("VESK_DB_LOG", log.c_str());
  // The handle is a temporary and goes away at the end of this statement, which frees the lock for
  // the second open. The rename below then puts the 101-byte log over the empty one this open
  // created.
  ASSERT_TRUE(Database::open(dir_ / "db").ok());  // creates the directory, then closes
  std::filesystem::rename(dir_ / "vesk.wal", dir_ / "db" / "vesk.wal");
  auto db2 = Database::open(dir_ / "db");
  ASSERT_TRUE(db2.ok());
  auto text = S(test::read_all(log));
  // The whole log file is compared, so this also checks that the first open, which found no log to
  // replay, wrote no line.
  EXPECT_EQ(text, "[vesk-db] WAL is 101 bytes (cap 100) — quarantining to \"" + (dir_ / "db/vesk.wal.quarantined-101").string() +
                      "\"; resuming from last checkpoint\n");
}

TEST_F(DbTest, LogFallsBackWhenFileCannotOpen) {
  // The parent directories do not exist, so the log file cannot be created and db_log has to fall
  // back to stderr, which it does only when VESK_DB_QUIET is unset.
  ScopedEnv lg("VESK_DB_LOG", (dir_ / "missing/dir/log").c_str());
  ::testing::internal::CaptureStderr();
  db_log("[vesk-db] hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // quiet
  // Hides the fixture's quiet setting for the rest of this test.
  ScopedEnv loud("VESK_DB_QUIET", nullptr);
  ::testing::internal::CaptureStderr();
  db_log("[vesk-db] hello");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[vesk-db] hello\n");
}

TEST_F(DbTest, SweepsStaleTemporaries) {
  // Only the first name has both the vesk_ prefix and the .sst.tmp ending, so only that one is
  // swept. The other two each lack one half and must be left alone, since they may belong to
  // something else.
  for (const char* n : {"vesk_L00_0000000000000001.sst.tmp", "sst.tmp", "vesk_x.tmp"}) test::write_all_file(dir_ / n, {});
  ASSERT_TRUE(Database::open(dir_.path()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vesk_L00_0000000000000001.sst.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sst.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "vesk_x.tmp"));
}

TEST_F(DbTest, ProgressEvery4MiB) {
  {
    auto db = Database::open(dir_.path());
    // A limit of 0 turns automatic flushing off, so the ten large records all stay in the log for
    // the next open to replay.
    db->set_max_wal_bytes(0);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(i)), Bytes(1 << 20, 'v')).ok());
  }
  std::vector<std::pair<uint64_t, uint64_t>> rep;
  auto db = Database::open_with_progress(dir_.path(), [&](uint64_t a, uint64_t b) { rep.emplace_back(a, b); });
  ASSERT_TRUE(db.ok());
  const uint64_t size = std::filesystem::file_size(dir_ / "vesk.wal");
  ASSERT_GE(rep.size(), 3u);
  // The first report comes before any replay, with 0 bytes done, and the last has done equal to
  // total, so a caller can draw a bar from start to finish.
  EXPECT_EQ(rep.front(), std::make_pair(uint64_t(0), size));
  EXPECT_EQ(rep.back(), std::make_pair(size, size));
  // Ten records of 1048576 + 12 + 2 bytes make 10485900 bytes. Two whole steps of 4194304 fit in
  // that, which gives two reports between the first and the last.
  EXPECT_EQ(rep.size(), 4u);  // start, after 5 records (> 4 MiB), after 9... , end
  TempDir empty;
  std::vector<std::pair<uint64_t, uint64_t>> rep0;
  ASSERT_TRUE(Database::open_with_progress(empty / "new", [&](uint64_t a, uint64_t b) { rep0.emplace_back(a, b); }).ok());
  // A new directory has an empty log, and the callback still runs, with a total of 0. A caller
  // that computes a percentage has to allow for that.
  EXPECT_EQ(rep0.front(), std::make_pair(uint64_t(0), uint64_t(0)));
}

TEST_F(DbTest, WritesAndSeq) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("k"), B("x")).ok());
  ASSERT_TRUE(db->put(B("k"), B("y")).ok());
  EXPECT_EQ(get_s(*db, "k"), "y");
  // Overwriting a key appends a second record instead of replacing the first: two records of 12 +
  // 1 + 1 bytes are 28 bytes.
  EXPECT_EQ(db->wal_bytes(), 2u * (12 + 1 + 1));
  // Deleting a key that was never written is still a write: it takes a sequence number, which
  // brings the count to 3 after the two puts.
  ASSERT_TRUE(db->del(B("never")).ok());
  EXPECT_EQ(db->seq(), 3u);
  std::vector<std::pair<ByteSpan, ByteSpan>> batch;
  // The batch holds spans into these buffers, so they have to stay alive and unchanged until
  // batch_put returns.
  Bytes a = B("a"), one = B("1"), two = B("2");
  batch.push_back({a, one});
  // The same key twice in one batch is allowed. The later pair wins, and each pair takes its own
  // sequence number, so the counter goes from 3 to 5.
  batch.push_back({a, two});
  ASSERT_TRUE(db->batch_put(batch).ok());
  EXPECT_EQ(get_s(*db, "a"), "2");
  EXPECT_EQ(db->seq(), 5u);
  // An empty batch succeeds and takes no sequence number.
  ASSERT_TRUE(db->batch_put({}).ok());
  EXPECT_EQ(db->seq(), 5u);
  ASSERT_TRUE(db->put_many({{B("m1"), B("v1")}, {B("m2"), B("v2")}}).ok());
  EXPECT_EQ(get_s(*db, "m2"), "v2");
  ASSERT_TRUE(db->sync_wal().ok());
}

// The memtable stores lengths in a variable number of bytes: lengths around each width
// boundary, overwritten by lengths of another width, read back alike before and after
// the flush, in key order.
TEST_F(DbTest, MemtableKeepsLengthsOfEveryWidth) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db.ok()) << db.error();
  std::map<std::string, std::string> want;
  // The stored width grows at 128 and at 16384, so the lists contain the last length before and
  // the first length at these steps, plus some far beyond.
  const size_t key_lens[] = {1, 127, 128, 129, 16383, 16384, 70000};
  const size_t value_lens[] = {1, 127, 128, 16384, 100000};
  size_t n = 0;
  for (size_t kl : key_lens) {
    for (size_t vl : value_lens) {
      // The running number n sets the fill letters, which keeps keys of one length apart and makes
      // a mixed-up value visible. For length 1 the digit written below replaces the letter, so the
      // five keys are 0 to 4.
      std::string k(kl, char('a' + n % 26)), v(vl, char('A' + n % 26));
      k.back() = char('0' + n % 10);
      // The older version has a value length of another width: 300 bytes before a final 1,
      // otherwise 1 byte. A read that took its length from the old version would return the wrong
      // size.
      ASSERT_TRUE(db->put(B(k), B(std::string(vl == 1 ? 300 : 1, 'x'))).ok());  // an older version
      ASSERT_TRUE(db->put(B(k), B(v)).ok());
      want[k] = v;
      ++n;
    }
  }
  // No stored key consists of 128 letters z, so this leaves a tombstone without an older value. It
  // must show up neither in a get nor in a scan, before the flush and after it.
  ASSERT_TRUE(db->del(B(std::string(128, 'z'))).ok());
  auto check = [&] {
    for (const auto& [k, v] : want) EXPECT_EQ(get_s(*db, k), v) << k.size();
    EXPECT_FALSE(get_s(*db, std::string(128, 'z')));
    // The ordering of std::map on strings compares bytes as unsigned values, so the sorted map can
    // serve as the expected scan order.
    std::vector<std::pair<std::string, std::string>> expect(want.begin(), want.end());
    EXPECT_EQ(scan(db->iter()), expect);
  };
  check();
  ASSERT_TRUE(db->flush().ok());
  check();
}

TEST_F(DbTest, TombstonesHideTables) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("k"), B("old")).ok());
  ASSERT_TRUE(db->flush().ok());
  ASSERT_TRUE(db->put(B("k"), {}).ok());  // put with an empty value deletes
  EXPECT_FALSE(get_s(*db, "k"));
  ASSERT_TRUE(db->flush().ok());  // the tombstone is written into the newer table
  EXPECT_FALSE(get_s(*db, "k"));
  // Flushing adds a table and does not merge, so the old value still lies in the first table and
  // only the tombstone in the second keeps it hidden.
  EXPECT_EQ(table_names(dir_.path()).size(), 2u);
  EXPECT_TRUE(scan(db->iter()).empty());
}

TEST_F(DbTest, FlushNamesTableAndEmptiesWal) {
  auto db = Database::open(dir_.path());
  // With nothing in the memtable a flush succeeds but writes no table, so repeated flushes do not
  // pile up empty files.
  ASSERT_TRUE(db->flush().ok());
  EXPECT_TRUE(table_names(dir_.path()).empty());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(i)), B("v")).ok());
  ASSERT_TRUE(db->del(B("gone")).ok());
  // Ten puts and one delete. The counter is read before the flush because the new table is named
  // after its value at that moment.
  const uint64_t s = db->seq();
  ASSERT_TRUE(db->flush().ok());
  EXPECT_EQ(table_names(dir_.path()), std::vector<std::string>{sst_file_name(0, s)});
  EXPECT_EQ(std::filesystem::file_size(dir_ / "vesk.wal"), 0u);
  EXPECT_EQ(db->wal_bytes(), 0u);
  EXPECT_EQ(db->memtable_keys(), 0u);
  auto r = SstReader::open(dir_ / sst_file_name(0, s));
  EXPECT_EQ((*r)->entries(), 11u);  // the tombstone too
  // Reopen: everything is served from the table.
  test::close_db(db);
  auto db2 = Database::open(dir_.path());
  EXPECT_EQ(get_s(*db2, "k3"), "v");
  EXPECT_FALSE(get_s(*db2, "gone"));
}

TEST_F(DbTest, FlushCreateFailureLeavesState) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("k"), B("v")).ok());
  // A directory standing at the temporary name makes creating the file fail without any need for
  // changed permissions, so this also works for a privileged user.
  std::filesystem::create_directory(dir_ / (sst_file_name(0, db->seq()) + ".tmp"));  // the writer cannot create it
  auto r = db->flush();
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the part after it is left open because it depends on
  // the path and the system's error text.
  EXPECT_EQ(r.error().rfind("flush create sst: create ", 0), 0u) << r.error();
  EXPECT_EQ(get_s(*db, "k"), "v");
  // The log must keep its records after the failed flush, because the memtable has no other copy
  // on disk. Once the obstacle is gone, the same flush has to go through.
  EXPECT_GT(std::filesystem::file_size(dir_ / "vesk.wal"), 0u);
  std::filesystem::remove(dir_ / (sst_file_name(0, db->seq()) + ".tmp"));
  ASSERT_TRUE(db->flush().ok());
  EXPECT_EQ(get_s(*db, "k"), "v");
}

// Writes race with a flush of the same keys. Each one may land in the table being written or in
// what follows it, so the test checks only the final values, which must be the same either way,
// first live and then after a restart.
TEST_F(DbTest, WritesDuringFlushSurvive) {
  auto db = Database::open(dir_.path());
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(i)), B("a")).ok());
  std::thread writer([&] {
    for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(db->put(B("k" + std::to_string(i)), B("b")).ok());
    // An ASSERT in this thread ends only the lambda. The deleted k1 is odd, so the loop above does
    // not touch it and its old value can come back only through the table.
    ASSERT_TRUE(db->del(B("k1")).ok());
  });
  ASSERT_TRUE(db->flush().ok());
  writer.join();
  EXPECT_EQ(get_s(*db, "k0"), "b");
  EXPECT_FALSE(get_s(*db, "k1"));
  db->wait_for_background();
  // The WAL holds what the table does not: a reopen agrees.
  test::close_db(db);
  auto db2 = Database::open(dir_.path());
  EXPECT_EQ(get_s(*db2, "k0"), "b");
  // Odd keys other than k1 were not rewritten, so k3 must still have its first value.
  EXPECT_EQ(get_s(*db2, "k3"), "a");
  EXPECT_FALSE(get_s(*db2, "k1"));
}

TEST_F(DbTest, AutoFlushThresholds) {
  auto db = Database::open(dir_.path());
  const Bytes big(1 << 20, 'v');
  // 64 records of 1 MiB + 16 bytes stay below 64 MiB + change only once the count exceeds it.
  int i = 0;
  while (db->wal_bytes() <= 67108864) ASSERT_TRUE(db->put(B("k" + std::to_string(i++)), big).ok());
  db->wait_for_background();
  EXPECT_EQ(table_names(dir_.path()).size(), 1u);
  // Above 4x the limit every write flushes before it returns.
  db->set_max_wal_bytes(1000);
  // This single record is more than 5000 bytes long, above four times the limit of 1000.
  ASSERT_TRUE(db->put(B("x"), Bytes(5000, 'x')).ok());
  db->wait_for_background();
  EXPECT_EQ(db->wal_bytes(), 0u);
  EXPECT_EQ(table_names(dir_.path()).size(), 2u);
  db->set_max_wal_bytes(0);
  for (int j = 0; j < 20; ++j) ASSERT_TRUE(db->put(B("y"), Bytes(5000, 'y')).ok());
  db->wait_for_background();
  // With the limit at 0 the twenty writes, about 100000 bytes, start no flush, so the table count
  // stays at 2. A flush can still be asked for by hand, as the next line does.
  EXPECT_EQ(table_names(dir_.path()).size(), 2u);
  EXPECT_TRUE(db->flush_background());
  db->wait_for_background();
}

// Four level 0 tables stay as they are; the fifth sets off a compaction in the background that
// merges them into one table on level 1. Tests that count tables have to stay below five or allow
// for this.
TEST_F(DbTest, CompactionTriggerAtFiveTables) {
  auto db = Database::open(dir_.path());
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(db->put(B("k" + std::to_string(t)), B("v")).ok());
    ASSERT_TRUE(db->flush().ok());
  }
  // Waiting before counting matters: without it a compaction started too early could still be
  // running, and the count of 4 would pass by luck.
  db->wait_for_background();
  EXPECT_EQ(table_names(dir_.path()).size(), 4u);
  ASSERT_TRUE(db->put(B("k4"), B("v")).ok());
  ASSERT_TRUE(db->flush().ok());
  db->wait_for_background();
  auto names = table_names(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 9), "vesk_L01_");
  for (int t = 0; t < 5; ++t) EXPECT_EQ(get_s(*db, "k" + std::to_string(t)), "v");
}

// Reads look at the memtable first, then at level 0 from the highest number down, then at deeper
// levels, and stop at the first entry for the key, tombstones included.
TEST_F(DbTest, NewestSourceWins) {
  make_table(dir_ / "vesk_L01_0000000000000001.sst", {{"a", "deep"}, {"b", "deep"}, {"c", "deep"}});
  make_table(dir_ / "vesk_L00_0000000000000002.sst", {{"a", "l0-old"}, {"b", ""}});
  make_table(dir_ / "vesk_L00_0000000000000003.sst", {{"a", "l0-new"}});
  auto db = Database::open(dir_.path());
  EXPECT_EQ(get_s(*db, "a"), "l0-new");
  EXPECT_FALSE(get_s(*db, "b"));  // tombstone in level 0 hides the deeper value
  EXPECT_EQ(get_s(*db, "c"), "deep");
  ASSERT_TRUE(db->put(B("c"), {}).ok());
  EXPECT_FALSE(get_s(*db, "c"));
  EXPECT_EQ(scan(db->iter()), (std::vector<std::pair<std::string, std::string>>{{"a", "l0-new"}}));
  ASSERT_TRUE(db->put(B("d"), B("mem")).ok());
  // Starting at b, the scan passes over b, hidden by a level 0 tombstone, and c, deleted in the
  // memtable, and so begins at d.
  EXPECT_EQ(scan(db->iter_from(B("b"))), (std::vector<std::pair<std::string, std::string>>{{"d", "mem"}}));
  EXPECT_EQ(scan(db->iter_from(B("a"))).size(), 2u);
  EXPECT_TRUE(scan(db->iter_from(B("e"))).empty());
}

// The buffer-reusing reads answer as get and next, with or without filling the cache,
// whatever the buffer held before.
TEST_F(DbTest, ReadsIntoBuffersAnswerAsGetAndNext) {
  make_table(dir_ / "vesk_L01_0000000000000001.sst", {{"a", "deep"}, {"b", "deep"}, {"c", "deep"}, {"e", "deep"}});
  make_table(dir_ / "vesk_L00_0000000000000002.sst", {{"a", "l0"}, {"b", ""}});
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("c"), {}).ok());
  ASSERT_TRUE(db->put(B("d"), B("mem")).ok());
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a", "l0"}, {"b", std::nullopt}, {"c", std::nullopt}, {"d", "mem"}, {"e", "deep"}, {"f", std::nullopt}};
  // Unfilled reads first, so they decode their own blocks; then filling ones, the second
  // round of those from the cache.
  for (bool fill : {false, true})
    for (int round = 0; round < 2; ++round)
      for (const auto& [key, want] : cases) {
        // The buffer starts out longer than any expected value, so a read that forgot to shrink it
        // would leave a visible tail.
        Bytes out = B("a much longer value left from an earlier read");
        auto r = db->get_into(B(key), out, fill);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, want.has_value()) << key << " fill " << fill;
        // The buffer is compared only on a hit; on a miss the returned false is the answer and the
        // buffer's content is not checked.
        if (*r && want) {
          EXPECT_EQ(S(out), *want) << key << " fill " << fill;
        }
      }
  for (const auto& [key, want] : cases) EXPECT_EQ(get_s(*db, key), want) << key;
  auto it = db->iter_from(B("a"));
  Bytes k = B("stale key of some length"), v = B("stale value of some length");
  std::vector<std::pair<std::string, std::string>> got;
  while (it.next_into(k, v)) got.emplace_back(S(k), S(v));
  EXPECT_EQ(got, scan(db->iter_from(B("a"))));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "l0"}, {"d", "mem"}, {"e", "deep"}}));
}

// Tables whose key ranges lie wholly above a seek start are merged in unopened; ties at
// their smallest keys, tombstones there and disjoint ranges must still resolve newest first.
TEST_F(DbTest, SeeksAcrossDisjointAndOverlappingTables) {
  using KV = std::vector<std::pair<std::string, std::string>>;
  // The position in this list decides the age: entry i becomes the table with number i + 1, so
  // later rows win over earlier ones.
  const std::vector<KV> oldest_first = {
      {{"b", "1"}, {"d", "1"}, {"f", "1"}, {"h", "1"}},  // one run split in two tables
      {{"j", "1"}, {"l", "1"}, {"n", "1"}},
      {{"d", "2"}, {"e", "2"}},                          // starts on an older key
      {{"j", ""}, {"k", "3"}},                           // tombstone on a table's first key
      {{"a", "4"}, {"n", "4"}},                          // spans everything
      {{"h", "5"}},
  };
  std::map<std::string, std::string> model;
  for (size_t i = 0; i < oldest_first.size(); ++i) {
    char name[64];
    // The number is printed in decimal while the lister reads hexadecimal. For 1 to 6 both are the
    // same; with ten or more tables the numbers would no longer match.
    std::snprintf(name, sizeof name, "vesk_L01_%016zu.sst", i + 1);
    make_table(dir_ / name, oldest_first[i]);
    // Later tables overwrite earlier ones in the model, and a tombstone stays as an empty value,
    // so the checks below can skip it instead of falling back to an older one.
    for (const auto& [k, v] : oldest_first[i]) model[k] = v;
  }
  auto db = Database::open(dir_.path());
  for (char c = 'a'; c <= 'o'; ++c) {
    const std::string k(1, c);
    auto it = model.find(k);
    EXPECT_EQ(get_s(*db, k), it == model.end() || it->second.empty() ? std::nullopt : std::optional(it->second)) << k;
    // Each letter is used as a start by itself and with a 0 added. The start d0 sorts after d and
    // before e, which covers seeks that fall between two keys.
    for (const std::string& start : {k, k + "0"}) {
      KV want;
      for (auto m = model.lower_bound(start); m != model.end(); ++m) {
        if (!m->second.empty()) want.emplace_back(m->first, m->second);
      }
      EXPECT_EQ(scan(db->iter_from(B(start))), want) << start;
    }
  }
  // The tables name ten different keys; the tombstone on j leaves a, b, d, e, f, h, k, l and n.
  EXPECT_EQ(scan(db->iter()).size(), 9u);
}

// The iterator must answer as of its creation, whatever happens after it: overwrites, a new key, a
// flush that empties the memtable and a compaction that replaces the tables.
TEST_F(DbTest, IteratorIsASnapshot) {
  auto db = Database::open(dir_.path());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(100 + i)), B("v1")).ok());
  auto it = db->iter();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(100 + i)), B("v2")).ok());
  // This key sorts before the other hundred, so a leak from later writes would show up as row 101.
  ASSERT_TRUE(db->put(B("k000"), B("new")).ok());
  ASSERT_TRUE(db->flush().ok());
  ASSERT_TRUE(db->compact().ok());
  auto rows = scan(std::move(it));
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& [k, v] : rows) EXPECT_EQ(v, "v1");
}

TEST_F(DbTest, DamagedTableIsAnError) {
  make_table(dir_ / "vesk_L00_0000000000000001.sst", {{"a", "1"}});
  Bytes v4 = test::read_all(dir_ / "vesk_L00_0000000000000001.sst");
  // The byte at offset 4 holds the format version, as the error text below confirms. The damaged
  // copy gets the higher number and so is the newer of the two tables.
  v4[4] = 4;
  test::write_all_file(dir_ / "vesk_L00_0000000000000002.sst", v4);
  auto db = Database::open(dir_.path());
  // The older table could answer, but the newer one may hold a later value, so get has to report
  // the error instead of returning a possibly outdated result. A scan, in contrast, goes on
  // without the table.
  auto r = db->get(B("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported SST version 4 (supported: 1-3)");
  EXPECT_EQ(scan(db->iter()), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST_F(DbTest, UnorderedBlockIsAnError) {
  // The builder takes the pairs in the order given, so c after m produces a table whose only fault
  // is its order.
  auto image = ingest::build_sorted_sst_bytes({{B("a"), B("1")}, {B("m"), B("2")}, {B("c"), B("3")}, {B("z"), B("4")}});
  test::write_all_file(dir_ / "vesk_L00_0000000000000001.sst", *image);
  auto db = Database::open(dir_.path());
  Bytes out;
  auto uncached = db->get_into(B("c"), out, /*fill_cache=*/false);  // before the block is cached
  auto r = db->get(B("c"));  // held by the table, unreachable by a search of the block
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("malformed block payload"), std::string::npos) << r.error();
  ASSERT_FALSE(uncached.ok());
  // The path that bypasses the cache has to find the same damage as the one that fills it, and
  // word it the same way.
  EXPECT_EQ(uncached.error(), r.error());
  // Scans never fail: the damaged table contributes nothing past the damage (logged).
  EXPECT_TRUE(scan(db->iter()).empty());
  // Unlike a scan, the raw walk reports damage, so its caller knows that the visit was incomplete.
  EXPECT_FALSE(db->for_each_raw([](ByteSpan, ByteSpan) { return true; }).ok());
}

TEST_F(DbTest, ForEachRawSeesEverything) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("a"), B("1")).ok());
  ASSERT_TRUE(db->put(B("b"), B("1")).ok());
  ASSERT_TRUE(db->flush().ok());
  ASSERT_TRUE(db->put(B("a"), B("2")).ok());
  ASSERT_TRUE(db->del(B("b")).ok());
  std::vector<std::pair<std::string, std::string>> seen;
  auto c = db->for_each_raw([&](ByteSpan k, ByteSpan v) {
    seen.emplace_back(S(Bytes(k.begin(), k.end())), S(Bytes(v.begin(), v.end())));
    return true;
  });
  ASSERT_TRUE(c.ok());
  // The raw walk goes table by table and ends with the memtable. It merges nothing, so both
  // versions of a appear, and the deletion of b arrives as an empty value.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "1"}, {"a", "2"}, {"b", ""}}));
  EXPECT_EQ(c->tables_read, 1u);
  EXPECT_EQ(c->pairs_visited, 4u);
  // Returning false ends the current source, not the whole walk, and the pair on which it was
  // returned is counted.
  auto c2 = db->for_each_raw([&](ByteSpan, ByteSpan) { return false; });
  EXPECT_EQ(c2->pairs_visited, 2u);  // the first pair of the table and of the memtable
}

// The walk by sources shows what the plain raw walk shows, source by source, whether the
// tables are walked one after another or on threads of their own.
TEST_F(DbTest, ForEachRawSourcesMatchesTheRawWalk) {
  auto db = Database::open(dir_.path());
  for (int t = 0; t < 4; ++t) {
    // Keys i * 4 + t differ between the tables, so shared is the one key present in each. Four
    // flushes stay below the five tables that would start a compaction and change the sources.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(B("k" + std::to_string(i * 4 + t)), B("v" + std::to_string(t))).ok());
    ASSERT_TRUE(db->put(B("shared"), B("t" + std::to_string(t))).ok());
    ASSERT_TRUE(db->flush().ok());
  }
  ASSERT_TRUE(db->put(B("shared"), B("mem")).ok());
  ASSERT_TRUE(db->del(B("k0")).ok());
  using Seen = std::vector<std::pair<std::string, std::string>>;
  Seen plain;
  auto c = db->for_each_raw([&](ByteSpan k, ByteSpan v) {
    plain.emplace_back(S(Bytes(k.begin(), k.end())), S(Bytes(v.begin(), v.end())));
    return true;
  });
  ASSERT_TRUE(c.ok());
  // A runner has to call the job once for every index below n and return only when all calls are
  // done. Running from the last index down shows that the order does not affect the result.
  const Database::Runner in_turn = [](size_t n, const std::function<void(size_t)>& job) {
    for (size_t i = n; i-- > 0;) job(i);  // any order will do
  };
  const Database::Runner on_threads = [](size_t n, const std::function<void(size_t)>& job) {
    std::vector<std::thread> ts;
    for (size_t i = 0; i < n; ++i) ts.emplace_back(job, i);
    for (auto& t : ts) t.join();
  };
  for (const auto* run : {&in_turn, &on_threads}) {
    std::vector<Seen> by_source;
    // This callback learns the number of sources before the first visit. Sizing the outer vector
    // here lets each thread append to its own element without a lock and without the vector moving
    // under it.
    auto r = db->for_each_raw_sources([&](size_t n) { by_source.resize(n); },
                                      [&](size_t src, ByteSpan k, ByteSpan v) {
                                        by_source[src].emplace_back(S(Bytes(k.begin(), k.end())), S(Bytes(v.begin(), v.end())));
                                        return true;
                                      },
                                      *run);
    ASSERT_TRUE(r.ok()) << r.error();
    // One source per table plus one for the memtable, which has the last index.
    ASSERT_EQ(by_source.size(), c->tables_read + 1);
    Seen joined;
    for (const auto& s : by_source) joined.insert(joined.end(), s.begin(), s.end());
    EXPECT_EQ(joined, plain);
    EXPECT_EQ(by_source.back(), (Seen{{"k0", ""}, {"shared", "mem"}}));
    EXPECT_EQ(r->tables_read, c->tables_read);
    EXPECT_EQ(r->pairs_visited, c->pairs_visited);
    EXPECT_EQ(r->tables_vanished, 0u);
  }
  // false ends one source only: the first pair of each.
  std::atomic<uint64_t> visits{0};
  // The callback for the number of sources may be null when the caller does not need it.
  auto r = db->for_each_raw_sources(nullptr, [&](size_t, ByteSpan, ByteSpan) { ++visits; return false; }, on_threads);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->pairs_visited, c->tables_read + 1);
  EXPECT_EQ(visits.load(), c->tables_read + 1);
}

TEST_F(DbTest, ForEachRawSourcesFailsOnADamagedTable) {
  auto image = ingest::build_sorted_sst_bytes({{B("a"), B("1")}, {B("m"), B("2")}, {B("c"), B("3")}, {B("z"), B("4")}});
  test::write_all_file(dir_ / "vesk_L00_0000000000000001.sst", *image);
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("q"), B("5")).ok());
  auto plain = db->for_each_raw([](ByteSpan, ByteSpan) { return true; });
  ASSERT_FALSE(plain.ok());
  bool memtable_seen = false;
  // One table makes source 0 the damaged table and source 1 the memtable. The memtable is not
  // visited once a table has failed, so a caller that applies its newest entries last does not
  // apply them over incomplete data.
  auto r = db->for_each_raw_sources(nullptr, [&](size_t src, ByteSpan, ByteSpan) { memtable_seen |= src == 1; return true; },
                                    [](size_t n, const std::function<void(size_t)>& job) { for (size_t i = 0; i < n; ++i) job(i); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), plain.error());
  EXPECT_FALSE(memtable_seen);
}

TEST_F(DbTest, CompactionRules) {
  {
    // memtable only: written to level 1, memtable cleared with its log, so that a
    // restart cannot replay the old value over a table ingested later
    TempDir d;
    auto db = Database::open(d.path());
    ASSERT_TRUE(db->put(B("a"), B("1")).ok());
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(db->memtable_keys(), 0u);
    EXPECT_EQ(table_names(d.path()).size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(d / "vesk.wal"), 0u);
    EXPECT_EQ(get_s(*db, "a"), "1");
    ASSERT_TRUE(db->ingest_sorted_bodies({{B("a"), B("2")}}).ok());
    test::close_db(db);
    auto db2 = Database::open(d.path());
    EXPECT_EQ(get_s(*db2, "a"), "2");
  }
  {
    // tombstones dropped when nothing lies deeper; all-tombstone level leaves no output
    TempDir d;
    make_table(d / "vesk_L00_0000000000000001.sst", {{"a", "1"}});
    make_table(d / "vesk_L00_0000000000000002.sst", {{"a", ""}});
    auto db = Database::open(d.path());
    ASSERT_TRUE(db->del(B("z")).ok());  // a non-empty memtable makes level 0 due
    ASSERT_TRUE(db->compact().ok());
    // The newest entry of both a and z is a tombstone and no deeper level holds an older value, so
    // nothing has to be written, and the inputs are removed.
    EXPECT_TRUE(table_names(d.path()).empty());
    EXPECT_EQ(db->memtable_keys(), 0u);
  }
  {
    // tombstones kept when a deeper table exists
    TempDir d;
    make_table(d / "vesk_L02_0000000000000001.sst", {{"a", "deep"}});
    make_table(d / "vesk_L00_0000000000000002.sst", {{"a", ""}});
    auto db = Database::open(d.path());
    ASSERT_TRUE(db->compact().ok());
    auto names = table_names(d.path());
    ASSERT_EQ(names.size(), 2u);
    auto r = SstReader::open(d / names[0]);
    // Dropping the tombstone here would bring back the value deep from level 2, so the level 1
    // output has to carry it.
    EXPECT_EQ((*r)->pairs(), (std::vector<std::pair<Bytes, Bytes>>{{B("a"), {}}}));
    EXPECT_FALSE(get_s(*db, "a"));
  }
  {
    // a key in three inputs: the highest sequence number wins, the memtable above all
    TempDir d;
    make_table(d / "vesk_L00_0000000000000001.sst", {{"a", "1"}, {"b", "1"}});
    make_table(d / "vesk_L00_0000000000000003.sst", {{"a", "3"}, {"b", "3"}});
    // Table 2 is created after table 3, so file age and sequence number disagree, and a merge
    // going by file age would wrongly pick 2.
    make_table(d / "vesk_L00_0000000000000002.sst", {{"a", "2"}, {"b", "2"}});
    auto db = Database::open(d.path());
    ASSERT_TRUE(db->put(B("b"), B("mem")).ok());
    ASSERT_TRUE(db->compact().ok());
    auto names = table_names(d.path());
    ASSERT_EQ(names.size(), 1u);
    auto r = SstReader::open(d / names[0]);
    EXPECT_EQ((*r)->pairs(), (std::vector<std::pair<Bytes, Bytes>>{{B("a"), B("3")}, {B("b"), B("mem")}}));
  }
}

TEST_F(DbTest, CompactionDataLossGuard) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (int i = 0; i < 900; ++i) kv.emplace_back("k" + std::to_string(10000 + i), "v");
  auto p = dir_ / "vesk_L00_0000000000000001.sst";
  make_table(p, kv);
  Bytes f = test::read_all(p);
  // Offset 6 holds the entry count as a 64-bit little-endian number. The file now claims 1000
  // entries but yields 900, which is how a table that breaks off early would look to the
  // compaction.
  vesk_core::store_le64(f.data() + 6, 1000);
  test::write_all_file(p, f);
  auto db = Database::open(dir_.path());
  // Gives the memtable an entry, which makes level 0 due even with a single table.
  ASSERT_TRUE(db->put(B("x"), B("y")).ok());
  auto r = db->compact();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "compact ABORT (data-loss guard): \"" + p.string() + "\" streamed 900 of 1000 entries — inputs kept");
  EXPECT_EQ(table_names(dir_.path()).size(), 1u);
  // The aborted compaction must also remove its unfinished output, or temporary files would gather
  // with each new attempt.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(DbTest, CompactionSettings) {
  for (int t = 1; t <= 5; ++t) {
    std::vector<std::pair<std::string, std::string>> kv;
    // The suffix t keeps the keys of the five tables apart while their ranges overlap, so the
    // merge has to interleave them and the total of 5 * 200 = 1000 pairs shows any loss.
    for (int i = 0; i < 200; ++i) kv.emplace_back("k" + std::to_string(1000 + i) + "-" + std::to_string(t), std::string(50, 'v'));
    make_table(dir_ / sst_file_name(0, t), kv);
  }
  auto db = Database::open(dir_.path());
  {
    ScopedEnv max("VESK_DB_COMPACT_MAX_BYTES", "1000");
    ASSERT_TRUE(db->compact().ok());
    // Inputs above the byte limit are left alone: compact reports success and changes nothing. The
    // setting is read when compact runs, not when the database is opened, so a ScopedEnv around
    // the call is enough.
    EXPECT_EQ(table_names(dir_.path()).size(), 5u);
  }
  {
    ScopedEnv out("VESK_DB_COMPACT_OUTPUT_BYTES", "+4096");
    ASSERT_TRUE(db->compact().ok());
  }
  auto names = table_names(dir_.path());
  // The small output limit splits the merged data into more tables than there were inputs.
  EXPECT_GT(names.size(), 5u);
  uint64_t last = 0;
  auto listed = list_ssts_leveled(dir_.path());
  for (const auto& h : *listed) {
    EXPECT_EQ(h.level, 1);
    // Each output needs a number of its own, since the number is part of the file name and two
    // equal ones on a level would overwrite each other. Starting from 0 also rules out number 0.
    EXPECT_GT(h.seq, last);
    last = h.seq;
  }
  EXPECT_EQ(scan(db->iter()).size(), 1000u);
  EXPECT_TRUE(db->spawn_background_compact());
  // A second request right after the first also answers true, whether or not the first is still
  // running.
  EXPECT_TRUE(db->spawn_background_compact());
  db->wait_for_background();
}

TEST_F(DbTest, IngestRanking) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->ingest_sorted_bodies({}).ok());
  // An empty ingest installs no table and takes no sequence number.
  EXPECT_EQ(db->seq(), 0u);
  ASSERT_TRUE(db->put(B("a"), B("old-table")).ok());
  ASSERT_TRUE(db->put(B("b"), B("old-table")).ok());
  ASSERT_TRUE(db->flush().ok());
  ASSERT_TRUE(db->put(B("b"), B("memtable")).ok());
  ASSERT_TRUE(db->ingest_sorted_bodies({{B("a"), B("ingested")}, {B("b"), B("ingested")}, {B("c"), B("ingested")}}).ok());
  EXPECT_EQ(get_s(*db, "a"), "ingested");  // above older tables
  EXPECT_EQ(get_s(*db, "b"), "memtable");  // below the memtable
  // A flush right after the ingest must not replace the ingested table.
  ASSERT_TRUE(db->flush().ok());
  // If the flush named its table with the number the ingest had used, it would write over the
  // ingested file, and both a and c would lose their ingested values.
  EXPECT_EQ(get_s(*db, "a"), "ingested");
  EXPECT_EQ(get_s(*db, "b"), "memtable");
  EXPECT_EQ(get_s(*db, "c"), "ingested");
  // The header fields read below reach up to byte 22, so 21 bytes cannot hold one. The image is
  // refused before a file is installed.
  auto bad = db->install_sorted_sst(Bytes(21, 'V'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "install_sorted_sst: not a vesk-db SST image (bad magic/length)");
  auto img = ingest::build_sorted_sst_bytes({{B("x"), B("1")}});
  EXPECT_EQ(vesk_core::load_le32(img->data() + 14), 7u);
  EXPECT_EQ(vesk_core::load_le32(img->data() + 18), 24u);
  EXPECT_EQ(vesk_core::load_le64(img->data() + 6), 1u);
}

// Pairs the caller keeps give the same table image as owned copies, and read back.
TEST_F(DbTest, IngestOfSpansIsTheSameTable) {
  const std::vector<std::pair<Bytes, Bytes>> owned = {{B("\x01k"), B("9")}, {B("a"), B("")}, {B("b"), B(std::string(5000, 'v'))}};
  std::vector<std::pair<ByteSpan, ByteSpan>> spans;
  // The spans point into owned, which therefore has to outlive each call that uses them.
  for (const auto& [k, v] : owned) spans.emplace_back(k, v);
  EXPECT_EQ(ingest::build_sorted_sst_spans(spans).value(), ingest::build_sorted_sst_bytes(owned).value());
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->ingest_sorted_spans({}).ok());
  ASSERT_TRUE(db->ingest_sorted_spans(spans).ok());
  EXPECT_EQ(get_s(*db, "b"), std::string(5000, 'v'));
  EXPECT_EQ(get_s(*db, "\x01k"), "9");
}

// Tells whether any given key has an entry in the memtable, which would outrank an ingested table.
// Values in the pairs are ignored, and keys held only by tables do not count.
TEST_F(DbTest, MemtableHoldsAnyOfTheKeys) {
  auto db = Database::open(dir_.path());
  EXPECT_FALSE(db->memtable_holds_any({{B("a"), B("")}}));
  ASSERT_TRUE(db->put(B("a"), B("table")).ok());
  ASSERT_TRUE(db->flush().ok());
  ASSERT_TRUE(db->put(B("b"), B("memtable")).ok());
  ASSERT_TRUE(db->del(B("d")).ok());
  // The keys ab, ba and bb lie around b without matching it, which catches a search that stops at
  // a neighbour. The deleted d counts as held, because its tombstone would hide an ingested value
  // too.
  struct Case { std::vector<const char*> keys; bool held; } cases[] = {
      {{}, false}, {{"a"}, false}, {{"a", "c"}, false}, {{"ab", "ba", "bb"}, false},
      {{"b"}, true}, {{"a", "b"}, true}, {{"d"}, true}, {{"c", "d", "e"}, true}};
  for (const auto& c : cases) {
    std::vector<std::pair<ByteSpan, ByteSpan>> pairs;
    for (const char* k : c.keys) pairs.emplace_back(vesk_core::as_bytes(std::string_view(k)), ByteSpan());
    EXPECT_EQ(db->memtable_holds_any(pairs), c.held) << (c.keys.empty() ? "" : c.keys.back());
  }
  ASSERT_TRUE(db->flush().ok());
  EXPECT_FALSE(db->memtable_holds_any({{vesk_core::as_bytes(std::string_view("b")), ByteSpan()},
                                       {vesk_core::as_bytes(std::string_view("d")), ByteSpan()}}));
}

TEST_F(DbTest, IngestSwitchAndDeferredCompaction) {
  // The setting is compared with a fixed set of spellings, not without regard to case: TRUE is
  // accepted while True and ON are not. An empty value counts as off.
  struct Case { const char* v; bool on; } cases[] = {{"1", true}, {"on", true}, {"yes", true}, {"true", true},
                                                      {"TRUE", true}, {"True", false}, {"ON", false}, {"0", false},
                                                      {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    ScopedEnv e("ORMEK_DB_SST_INGEST", c.v);
    EXPECT_EQ(ingest::sst_ingest_enabled(), c.on) << (c.v ? c.v : "unset");
  }
  auto db = Database::open(dir_.path());
  // Deferring lets tables pile up far beyond the usual five during a bulk load, but not without
  // end: the 65th table forces a compaction.
  db->set_defer_compaction(true);
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(db->ingest_sorted_bodies({{B("k" + std::to_string(1000 + i)), B("v")}}).ok());
  }
  // The 65th ingest compacted before returning.
  EXPECT_LT(table_names(dir_.path()).size(), 65u);
  EXPECT_EQ(scan(db->iter()).size(), 65u);
}

TEST_F(DbTest, WalTailTruncatedAtOpen) {
  {
    auto db = Database::open(dir_.path());
    ASSERT_TRUE(db->put(B("a"), B("1")).ok());
    ASSERT_TRUE(db->put(B("b"), B("2")).ok());
  }
  auto walp = dir_ / "vesk.wal";
  // One missing byte makes the last record incomplete. Replay has to stop before it and keep the
  // record for a.
  std::filesystem::resize_file(walp, std::filesystem::file_size(walp) - 1);  // torn last record
  {
    auto db = Database::open(dir_.path());
    EXPECT_EQ(get_s(*db, "a"), "1");
    EXPECT_FALSE(get_s(*db, "b"));
    // The open above cut off the torn bytes. If they had stayed, this record would lie behind
    // them, and the next replay would stop before reaching it.
    ASSERT_TRUE(db->put(B("c"), B("3")).ok());
  }
  auto db = Database::open(dir_.path());
  EXPECT_EQ(get_s(*db, "a"), "1");
  EXPECT_EQ(get_s(*db, "c"), "3");  // appended after the torn tail, still replayed
}

TEST_F(DbTest, ConcurrentReadersAndWriters) {
  auto db = Database::open(dir_.path());
  // The 3000 churn records of about 60 bytes each come to some 180000 bytes, so the small limit
  // causes many flushes, with compactions, while the reader runs.
  db->set_max_wal_bytes(20000);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (int i = 0; i < 50; ++i) {
        auto r = db->get(B("stable" + std::to_string(i)));
        ASSERT_TRUE(r.ok()) << r.error();
        // The reader starts before the stable keys are written, so a missing key is fine here; an
        // error or another value is not. After the join each key must be present.
        if (*r) {
          EXPECT_EQ(S(**r), "s");
        }
      }
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->put(B("stable" + std::to_string(i)), B("s")).ok());
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(db->put(B("churn" + std::to_string(i % 300)), Bytes(40, 'c')).ok());
  stop = true;
  reader.join();
  db->wait_for_background();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(get_s(*db, "stable" + std::to_string(i)), "s");
}

}  // namespace
}  // namespace vesk_db

namespace vesk_db {
namespace {

// A failed append is cut back off the log: the key stays out of the memtable and later
// records are still replayed.
TEST_F(DbTest, FailedWalAppendIsCutBack) {
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("a"), B("1")).ok());
  const auto wal = dir_ / "vesk.wal";
  const uint64_t before = std::filesystem::file_size(wal);
  auto r = [&] {
    // The room left is enough for the record's header but not for its 1000-byte value, so the
    // write fails partway through. The lambda ends the cap before the checks and later writes need
    // to extend files again.
    vesk_core::testing::FileSizeCap cap(before + 100);  // the next large record can only be written in part
    return db->put(B("big"), Bytes(1000, 'x'));
  }();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("wal write body: ", 0), 0u) << r.error();
  EXPECT_FALSE(get_s(*db, "big"));
  // The exact old size shows that the partial record was removed. Left in place, it would stop the
  // next replay before the record for b.
  EXPECT_EQ(std::filesystem::file_size(wal), before);
  ASSERT_TRUE(db->put(B("b"), B("2")).ok());
  test::close_db(db);
  auto db2 = Database::open(dir_.path());
  EXPECT_EQ(get_s(*db2, "a"), "1");
  EXPECT_EQ(get_s(*db2, "b"), "2");
  EXPECT_FALSE(get_s(*db2, "big"));
}


#ifdef VESK_DB_TEST_HOOKS
// Faults of the log's replacement after a flush, forced at the flush's pause point: a
// write lands after the memtable was set aside (so the log's tail must be copied), then
// the copy or its rename is made to fail by a directory standing at the file's name.
class LogReplacementFault : public DbTest {
 protected:
  // Runs one flush with a write and an obstacle slipped in while the table is being written. The
  // result goes to flushed_ without a check, because one test expects this flush to fail and the
  // other expects it to succeed.
  void flush_with(const std::filesystem::path& in_the_way) {
    bool once = false;
    // The hook captures local variables by reference, so it has to be cleared before this function
    // returns; a later flush would otherwise use variables that are gone.
    set_test_hook([&](HookPoint p) {
      // The flag lets only the first pass through the pause point act, so a further flush does not
      // write late again or replace the file a second time.
      if (p != HookPoint::kFlushWritingTable || once) return;
      once = true;
      ASSERT_TRUE(db_->put(B("late"), B("2")).ok());
      std::filesystem::remove(in_the_way);
      std::filesystem::create_directory(in_the_way);
    });
    flushed_ = db_->flush();
    set_test_hook(nullptr);
    // Guards against a test that passes without its fault: if the pause point was not reached,
    // nothing was put in the way.
    ASSERT_TRUE(once);
  }
  void reopen() {
    // The old handle has to go first, because its lock would make the open below fail.
    test::close_db(db_);
    db_ = Database::open(dir_.path());
    ASSERT_TRUE(db_.ok()) << db_.error();
  }
  // Base class members are initialised first, so dir_ and the environment settings are in place
  // when this opens the database.
  DbResult<Database> db_ = Database::open(dir_.path());
  DbResult<void> flushed_;
};

// The log could not be replaced nor opened again: a sync must not answer "synced" until a
// synced file holds the memtable's writes.
TEST_F(LogReplacementFault, SyncOfAnUnusableLogWritesTheMemtablesOutFirst) {
  ASSERT_TRUE(db_->put(B("early"), B("1")).ok());
  flush_with(dir_ / "vesk.wal");
  ASSERT_FALSE(flushed_.ok());
  // The directory still stands at the log's name, so the writes cannot be made durable, and the
  // sync has to say so.
  EXPECT_FALSE(db_->sync_wal().ok());
  std::filesystem::remove(dir_ / "vesk.wal");
  // With the name free again, the sync succeeds, and from here on both keys must survive a
  // restart, including late, whose log file was removed.
  ASSERT_TRUE(db_->sync_wal().ok());
  reopen();
  EXPECT_EQ(get_s(*db_, "early"), "1");
  EXPECT_EQ(get_s(*db_, "late"), "2");
}

// The log kept the records the flush wrote out (its tail could not be copied): an ingest
// must not install a table those older records would outrank once a restart replays them.
TEST_F(LogReplacementFault, IngestAfterAnUncutLogIsNotHiddenByItAfterARestart) {
  ASSERT_TRUE(db_->put(B("k"), B("old")).ok());
  flush_with(dir_ / "vesk.wal.rewrite");
  // The flush itself succeeds, since its table is complete; only shortening the log failed, so the
  // log still holds the old record for k.
  ASSERT_TRUE(flushed_.ok()) << flushed_.error();
  // The ingest first tries to shorten the log again and fails on the same obstacle. It then
  // installs nothing, so k keeps its old value.
  auto refused = db_->ingest_sorted_bodies({{B("k"), B("new")}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("wal rewrite create: ", 0), 0u) << refused.error();
  EXPECT_EQ(get_s(*db_, "k"), "old");
  std::filesystem::remove(dir_ / "vesk.wal.rewrite");
  ASSERT_TRUE(db_->ingest_sorted_bodies({{B("k"), B("new")}}).ok());
  reopen();
  // Replaying an old record for k would put it in the memtable, above the ingested table. Reading
  // new shows that the log was cut before the install, and late shows that the cut kept the tail.
  EXPECT_EQ(get_s(*db_, "k"), "new");
  EXPECT_EQ(get_s(*db_, "late"), "2");
}
#endif

}  // namespace
}  // namespace vesk_db
