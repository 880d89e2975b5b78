// Levels below 0 hold tables with disjoint key ranges: a compaction merges the next
// level's tables that its inputs meet, and reads treat such a level as one sorted run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "test_util.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::S;
using test::ScopedEnv;
using test::TempDir;
using KV = std::vector<std::pair<std::string, std::string>>;

void make_table(const std::filesystem::path& path, const KV& kv) {
  auto w = FileSstWriter::create(path, kv.size());
  ASSERT_TRUE(w.ok()) << w.error();
  for (const auto& [k, v] : kv) ASSERT_TRUE(w->add(B(k), B(v)).ok());
  auto f = w->finish();
  ASSERT_TRUE(f.ok()) << f.error();
  std::filesystem::rename(f->first, f->second);
}

KV scan(DbIterator it) {
  KV out;
  while (auto p = it.next()) out.emplace_back(S(p->first), S(p->second));
  return out;
}

// Table names and key ranges of one level, in key order; fails when two ranges meet.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> level_tables(const std::filesystem::path& dir,
                                                                                     int level) {
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> out;
  auto listed = list_ssts_leveled(dir);
  EXPECT_TRUE(listed.ok());
  if (!listed.ok()) return out;
  for (const auto& h : *listed) {
    if (h.level != level) continue;
    auto r = SstReader::open(h.path);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) continue;
    const SstKeyRange* kr = (*r)->key_range();
    EXPECT_TRUE(kr && !kr->empty) << h.path;
    if (!kr || kr->empty) continue;
    out.push_back({h.path.filename().string(), {S(kr->first), S(kr->last)}});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  for (size_t i = 1; i < out.size(); ++i) {
    EXPECT_LT(out[i - 1].second.second, out[i].second.first) << out[i - 1].first << " overlaps " << out[i].first;
  }
  return out;
}

// Every point read and every seek (at each key and just after it) agrees with the model.
void expect_model(const Database& db, const std::map<std::string, std::string>& model, const std::vector<std::string>& probes) {
  for (const auto& k : probes) {
    auto got = db.get(B(k));
    ASSERT_TRUE(got.ok()) << got.error();
    auto it = model.find(k);
    if (it == model.end() || it->second.empty()) {
      EXPECT_FALSE(*got) << k;
    } else {
      ASSERT_TRUE(*got) << k;
      EXPECT_EQ(S(**got), it->second) << k;
    }
    for (const std::string& start : {k, k + "0"}) {
      KV want;
      for (auto m = model.lower_bound(start); m != model.end(); ++m) {
        if (!m->second.empty()) want.emplace_back(m->first, m->second);
      }
      EXPECT_EQ(scan(db.iter_from(B(start))), want) << start;
    }
  }
}

std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

class LevelTest : public ::testing::Test {
 protected:
  ScopedEnv quiet_{"VESK_DB_QUIET", "1"};
  ScopedEnv log_{"VESK_DB_LOG", nullptr};
  TempDir dir_;
};

// A compaction into a level of many tables rewrites only the tables its inputs meet; the
// level stays disjoint, and tombstones go since nothing lies deeper.
TEST_F(LevelTest, CompactionMergesOnlyTheTablesItMeets) {
  std::map<std::string, std::string> model;
  for (int t = 0; t < 12; ++t) {
    KV kv;
    for (int i = 0; i < 30; ++i) kv.emplace_back(key(t * 30 + i), "old-" + key(t * 30 + i));
    make_table(dir_ / sst_file_name(1, uint64_t(t + 1)), kv);
    for (const auto& [k, v] : kv) model[k] = v;
  }
  make_table(dir_ / sst_file_name(0, 13), {{key(215), "l0"}, {key(300), "l0"}});
  model[key(215)] = model[key(300)] = "l0";
  auto db = Database::open(dir_.path());
  const auto before = level_tables(dir_.path(), 1);
  ASSERT_EQ(before.size(), 12u);

  for (int i = 200; i <= 220; ++i) {
    ASSERT_TRUE(db->put(B(key(i)), B("new")).ok());
    model[key(i)] = "new";
  }
  ASSERT_TRUE(db->del(B(key(210))).ok());
  model.erase(key(210));
  ASSERT_TRUE(db->compact().ok());
  EXPECT_EQ(db->memtable_keys(), 0u);
  const auto after = level_tables(dir_.path(), 1);
  std::set<std::string> names_after;
  for (const auto& t : after) names_after.insert(t.first);
  size_t kept = 0;
  for (const auto& [name, range] : before) {
    const bool meets = range.second >= key(200) && range.first <= key(300);
    EXPECT_EQ(names_after.count(name), meets ? 0u : 1u) << name << " " << range.first << ".." << range.second;
    kept += names_after.count(name);
  }
  EXPECT_EQ(kept, 7u);  // the tables below k0180 and the one above k0329
  bool tombstone_left = false;
  ASSERT_TRUE(db->for_each_raw([&](ByteSpan k, ByteSpan) {
                  tombstone_left |= Bytes(k.begin(), k.end()) == B(key(210));
                  return true;
                }).ok());
  EXPECT_FALSE(tombstone_left);

  std::vector<std::string> probes;
  for (int i = 0; i <= 401; i += 7) probes.push_back(key(i));
  for (int i = 198; i <= 222; ++i) probes.push_back(key(i));
  expect_model(*db, model, probes);
  test::close_db(db);
  auto again = Database::open(dir_.path());
  expect_model(*again, model, {key(205), key(210), key(215), key(300), key(359)});
}

// A level left overlapping by an older layout: a table that joins the merge widens it, so
// a newer table inside the joined one's range joins too and its values are not undercut
// by an output that outranks it.
TEST_F(LevelTest, OverlappingNextLevelJoinsTransitively) {
  make_table(dir_ / "vesk_L01_0000000000000001.sst", {{"a", "1"}, {"m", "1"}, {"z", "1"}});
  make_table(dir_ / "vesk_L01_0000000000000002.sst", {{"m", "2"}, {"n", "2"}});
  make_table(dir_ / "vesk_L01_0000000000000003.sst", {{"zz", "3"}});  // beyond every input
  make_table(dir_ / "vesk_L00_0000000000000004.sst", {{"b", "4"}});
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("y"), B("mem")).ok());
  ASSERT_TRUE(db->compact().ok());
  const auto l1 = level_tables(dir_.path(), 1);
  ASSERT_EQ(l1.size(), 2u);
  EXPECT_EQ(l1[1].first, "vesk_L01_0000000000000003.sst");
  std::map<std::string, std::string> model = {{"a", "1"}, {"b", "4"}, {"m", "2"}, {"n", "2"}, {"y", "mem"}, {"z", "1"}, {"zz", "3"}};
  expect_model(*db, model, {"a", "b", "m", "n", "x", "y", "z", "zz"});
}

// A next-level table that cannot be opened keeps the merge from joining that level: the
// compaction still succeeds, its output overlaps the level, and tombstones are kept.
TEST_F(LevelTest, UnreadableNextLevelTableDoesNotStopCompaction) {
  make_table(dir_ / "vesk_L01_0000000000000001.sst", {{"a", "deep"}, {"c", "deep"}});
  Bytes v4 = test::read_all(dir_ / "vesk_L01_0000000000000001.sst");
  v4[4] = 4;
  test::write_all_file(dir_ / "vesk_L01_0000000000000002.sst", v4);
  make_table(dir_ / "vesk_L00_0000000000000003.sst", {{"a", ""}, {"b", "new"}});
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("z"), B("mem")).ok());
  ASSERT_TRUE(db->compact().ok());
  std::vector<std::string> names;
  auto listed = list_ssts_leveled(dir_.path());
  ASSERT_TRUE(listed.ok());
  for (const auto& h : *listed) names.push_back(h.path.filename().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "vesk_L01_0000000000000001.sst");
  EXPECT_EQ(names[1], "vesk_L01_0000000000000002.sst");
  auto out = SstReader::open(dir_ / names[2]);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->pairs(), (std::vector<std::pair<Bytes, Bytes>>{{B("a"), {}}, {B("b"), B("new")}, {B("z"), B("mem")}}));
}

// Reads across a sorted level under newer sources: ties at table edges, tombstones above
// a table's first key, gaps between tables, a table without keys, and seeks that cross
// from one table of the run to the next.
TEST_F(LevelTest, ReadsThroughASortedLevel) {
  const std::vector<KV> level2 = {{{"b1", "2"}, {"b2", "2"}}, {{"d1", "2"}, {"d2", "2"}}, {{"f1", "2"}}, {{"h1", "2"}, {"h2", "2"}}};
  std::map<std::string, std::string> model;
  uint64_t n = 1;
  for (const auto& kv : level2) {
    make_table(dir_ / sst_file_name(2, n++), kv);
    for (const auto& [k, v] : kv) model[k] = v;
  }
  make_table(dir_ / sst_file_name(2, n++), {});
  make_table(dir_ / sst_file_name(1, n++), {{"c", "1"}, {"d1", ""}});
  make_table(dir_ / sst_file_name(1, n++), {{"e", "1"}, {"f1", "1"}});
  make_table(dir_ / sst_file_name(0, n++), {{"b2", ""}, {"h1", "0"}});
  for (const auto& [k, v] : KV{{"c", "1"}, {"d1", ""}, {"e", "1"}, {"f1", "1"}, {"b2", ""}, {"h1", "0"}}) model[k] = v;
  auto db = Database::open(dir_.path());
  ASSERT_TRUE(db->put(B("d2"), B("mem")).ok());
  model["d2"] = "mem";
  std::vector<std::string> probes = {"a"};
  for (const auto& [k, v] : model) probes.push_back(k);
  for (const char* extra : {"b", "b3", "g", "h3", "i"}) probes.push_back(extra);
  expect_model(*db, model, probes);
  EXPECT_EQ(scan(db->iter()).size(), 7u);
}


// Reads that search a level-1 table in vain, answered by the level below, merge that table
// down once they have cost about what the merge does (at least 100 such reads): the level
// stays disjoint and every read still sees the newest values. Nothing moves when the
// level-1 table holds the keys read, or when another level-1 table meets it (the older one
// would then outrank its newer values), or while compaction is deferred for a bulk load.
TEST_F(LevelTest, ReadsSearchingALevelInVainMergeItsTableDown) {
  struct Case {
    const char* name;
    bool seek;               // reads by iter_from, else by get
    bool read_level1_keys;   // read keys the level-1 table holds
    bool overlapping_level1;
    bool defer;
    bool moves;
  };
  const Case cases[] = {
      {"gets answered below", false, false, false, false, true},
      {"seeks answered below", true, false, false, false, true},
      {"gets answered by the table", false, true, false, false, false},
      {"level 1 overlaps itself", false, false, true, false, false},
      {"compaction deferred", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::string> model;
    for (int t = 0; t < 2; ++t) {
      KV kv;
      for (int i = t * 100; i < t * 100 + 100; ++i) kv.emplace_back(key(i), "deep");
      make_table(dir / sst_file_name(2, uint64_t(t + 1)), kv);
      for (const auto& [k, v] : kv) model[k] = v;
    }
    uint64_t n = 3;
    if (c.overlapping_level1) {
      make_table(dir / sst_file_name(1, n++), {{key(140), "older"}, {key(170), "older"}});
      model[key(140)] = model[key(170)] = "older";
    }
    KV mid;
    for (int i = 50; i < 150; i += 10) mid.emplace_back(key(i), i == 60 ? "" : "mid");
    make_table(dir / sst_file_name(1, n++), mid);
    for (const auto& [k, v] : mid) model[k] = v;
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db.ok()) << db.error();
    db->set_defer_compaction(c.defer);
    for (int r = 0; r < 150; ++r) {
      const std::string k = key(c.read_level1_keys ? 50 + 10 * (r % 10) : 51 + r % 90);
      if (c.seek) {
        auto it = db->iter_from(B(k));
        ASSERT_TRUE(it.next());
      } else {
        ASSERT_TRUE(db->get(B(k)).ok());
      }
    }
    db->wait_for_background();
    auto listed = list_ssts_leveled(dir.path());
    ASSERT_TRUE(listed.ok());
    const auto level1 = std::count_if(listed->begin(), listed->end(), [](const SstHandle& h) { return h.level == 1; });
    EXPECT_EQ(level1, c.moves ? 0 : (c.overlapping_level1 ? 2 : 1));
    const auto level2 = level_tables(dir.path(), 2);
    if (c.moves) {
      // Both level-2 tables met the merged one; nothing lies deeper, so the tombstone went.
      ASSERT_FALSE(level2.empty());
      EXPECT_EQ(level2.front().second.first, key(0));
      EXPECT_EQ(level2.back().second.second, key(199));
      bool tombstone_left = false;
      ASSERT_TRUE(db->for_each_raw([&](ByteSpan k, ByteSpan) {
                      tombstone_left |= Bytes(k.begin(), k.end()) == B(key(60));
                      return true;
                    }).ok());
      EXPECT_FALSE(tombstone_left);
    } else {
      EXPECT_EQ(level2.size(), 2u);
    }
    std::vector<std::string> probes;
    for (int i = 0; i <= 200; i += 3) probes.push_back(key(i));
    for (int i = 58; i <= 62; ++i) probes.push_back(key(i));
    expect_model(*db, model, probes);
  }
}

}  // namespace
}  // namespace vesk_db
