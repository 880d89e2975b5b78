// Model-based test: the engine and a std::map driven with the same random operations
// (puts, deletes, batches, flushes, compactions, ingests, reopens) while background
// flush and compaction threads run; they must always agree.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine.hpp"
#include "test_util.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::ScopedEnv;
using test::TempDir;

class ModelTest : public ::testing::TestWithParam<uint64_t> {};

// Where a key lives: every table's stored version (newest table last) and the memtable's.
std::string sources_of(const Database& db, const Bytes& k) {
  std::string out;
  if (auto paths = list_ssts(db.dir()); paths.ok()) {
    for (const auto& p : *paths) {
      auto r = SstReader::open(p);
      if (!r.ok()) continue;
      auto v = (*r)->lookup_cached(k, nullptr);
      if (v.ok() && *v) out += " " + p.filename().string() + "=[" + test::S(**v) + "]";
    }
  }
  return out + " (memtable keys " + std::to_string(db.memtable_keys()) + ")";
}

void check_all(const Database& db, const std::map<Bytes, Bytes>& model, std::mt19937_64& rng, int keyspace) {
  for (int i = 0; i < 60; ++i) {
    Bytes k = B("key" + std::to_string(rng() % keyspace));
    auto got = db.get(k);
    ASSERT_TRUE(got.ok()) << got.error();
    auto it = model.find(k);
    if (it == model.end()) {
      ASSERT_FALSE(*got) << test::S(k) << sources_of(db, k);
    } else {
      ASSERT_TRUE(*got) << test::S(k) << sources_of(db, k);
      ASSERT_EQ(**got, it->second) << test::S(k) << sources_of(db, k);
    }
  }
  Bytes start = B("key" + std::to_string(rng() % keyspace));
  auto it = db.iter_from(start);
  auto m = model.lower_bound(start);
  for (int n = 0; n < 30; ++n, ++m) {
    auto p = it.next();
    if (m == model.end()) {
      ASSERT_FALSE(p);
      break;
    }
    ASSERT_TRUE(p);
    if (p->first != m->first) {
      auto g = db.get(m->first);
      std::string dump;
      (void)db.for_each_raw([&](ByteSpan k, ByteSpan v) {
        if (Bytes(k.begin(), k.end()) == m->first) dump += "[" + test::S(Bytes(v.begin(), v.end())) + "]";
        return true;
      });
      ADD_FAILURE() << "start " << test::S(start) << " get=" << (g.ok() && *g ? test::S(**g) : "none") << " raw=" << dump;
    }
    ASSERT_EQ(p->first, m->first);
    ASSERT_EQ(p->second, m->second);
  }
}

TEST_P(ModelTest, AgreesWithMap) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  // Seeds from 4 on cut compaction outputs small, so levels hold many disjoint tables;
  // seed 6 so small that the data spans three levels.
  ScopedEnv output("VESK_DB_COMPACT_OUTPUT_BYTES", GetParam() >= 6 ? "256" : GetParam() >= 4 ? "1024" : nullptr);
#ifdef VESK_DB_TEST_HOOKS
  // There, too, a few reads in vain merge a table down, so those merges run in the
  // background against every other operation.
  struct SeekCredit {
    explicit SeekCredit(int64_t c) { set_test_seek_credit(c); }
    ~SeekCredit() { set_test_seek_credit(0); }
  } seek_credit(GetParam() >= 4 ? 3 : 0);
#endif
  TempDir dir;
  std::mt19937_64 rng(GetParam());
  const int keyspace = 400;
  std::map<Bytes, Bytes> model;
  auto db = std::make_unique<Database>(*Database::open(dir.path()));
  db->set_max_wal_bytes(16384);  // frequent background flushes and compactions
  auto value = [&](int n) {
    Bytes v(1 + rng() % 60);
    for (auto& c : v) c = uint8_t('a' + rng() % 26);
    v[0] = uint8_t('0' + n % 10);
    return v;
  };
  const int steps = int(std::getenv("VESK_DB_MODEL_STEPS") ? std::atoi(std::getenv("VESK_DB_MODEL_STEPS")) : 1000);
  for (int step = 0; step < steps; ++step) {
    const int op = int(rng() % 100);
    if (op < 50) {
      Bytes k = B("key" + std::to_string(rng() % keyspace)), v = value(step);
      ASSERT_TRUE(db->put(k, v).ok());
      model[k] = v;
    } else if (op < 65) {
      Bytes k = B("key" + std::to_string(rng() % keyspace));
      ASSERT_TRUE(db->del(k).ok());
      model.erase(k);
    } else if (op < 80) {
      std::vector<std::pair<Bytes, Bytes>> pairs;
      for (int i = 0, n = 1 + int(rng() % 8); i < n; ++i) {
        Bytes k = B("key" + std::to_string(rng() % keyspace));
        pairs.emplace_back(k, rng() % 4 == 0 ? Bytes() : value(step));
      }
      ASSERT_TRUE(db->put_many(pairs).ok());
      for (const auto& [k, v] : pairs) {
        if (v.empty()) model.erase(k); else model[k] = v;
      }
    } else if (op < 84) {
      auto r = db->flush();
      ASSERT_TRUE(r.ok()) << r.error();
    } else if (op < 86) {
      auto r = db->compact();
      ASSERT_TRUE(r.ok()) << r.error();
    } else if (op < 89) {
      // Ingest ranks below the memtable: empty it first so the batch's values are the newest.
      ASSERT_TRUE(db->flush().ok());
      std::map<Bytes, Bytes> batch;
      for (int i = 0, n = 1 + int(rng() % 30); i < n; ++i) {
        batch[B("key" + std::to_string(rng() % keyspace))] = rng() % 5 == 0 ? Bytes() : value(step);
      }
      std::vector<std::pair<Bytes, Bytes>> pairs(batch.begin(), batch.end());
      ASSERT_TRUE(db->ingest_sorted_bodies(pairs).ok());
      for (const auto& [k, v] : pairs) {
        if (v.empty()) model.erase(k); else model[k] = v;
      }
    } else if (op < 90) {
      db->wait_for_background();
      db.reset();
      db = std::make_unique<Database>(*Database::open(dir.path()));
      db->set_max_wal_bytes(16384);
    } else {
      check_all(*db, model, rng, keyspace);
      if (HasFatalFailure()) return;
    }
  }
  // Full scan at the end, before and after a reopen.
  for (int round = 0; round < 2; ++round) {
    auto it = db->iter();
    auto m = model.begin();
    while (auto p = it.next()) {
      ASSERT_NE(m, model.end());
      ASSERT_EQ(p->first, m->first);
      ASSERT_EQ(p->second, m->second);
      ++m;
    }
    ASSERT_EQ(m, model.end());
    db->wait_for_background();
    db.reset();
    db = std::make_unique<Database>(*Database::open(dir.path()));
  }
  db->wait_for_background();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Values(1, 2, 3, 4, 5, 6));

// Large batches go into the memtable sorted, each insert starting from the last: repeated
// keys (the later pair wins), tombstones and keys the memtable already holds must read as
// in list order, an iterator opened before a batch must not see it, and the log replays it.
TEST(ModelLargeBatches, AgreeWithMap) {
  ScopedEnv quiet("VESK_DB_QUIET", "1");
  TempDir dir;
  std::mt19937_64 rng(7);
  const int keyspace = 600;
  std::map<Bytes, Bytes> model;
  auto db = std::make_unique<Database>(*Database::open(dir.path()));
  auto check = [&] {
    for (int k = 0; k < keyspace; ++k) {
      const Bytes key = B("key" + std::to_string(k));
      auto got = db->get(key);
      ASSERT_TRUE(got.ok());
      auto it = model.find(key);
      ASSERT_EQ(bool(*got), it != model.end()) << k;
      if (*got) {
        ASSERT_EQ(**got, it->second) << k;
      }
    }
    auto it = db->iter();
    auto m = model.begin();
    while (auto p = it.next()) {
      ASSERT_NE(m, model.end());
      ASSERT_EQ(p->first, m->first);
      ASSERT_EQ(p->second, m->second);
      ++m;
    }
    ASSERT_EQ(m, model.end());
  };
  for (int step = 0; step < 120; ++step) {
    if (step % 10 == 9) {
      ASSERT_TRUE(db->flush().ok());
    }
    std::vector<std::pair<Bytes, Bytes>> pairs;
    const int n = step % 3 == 0 ? 32 : 32 + int(rng() % 300);
    for (int i = 0; i < n; ++i) {
      // A narrow range now and then, so one key comes several times in a batch.
      const int k = step % 4 == 0 ? int(rng() % 40) : int(rng() % keyspace);
      Bytes v;
      if (rng() % 6 != 0) v = B("v" + std::to_string(step) + "." + std::to_string(i));
      pairs.emplace_back(B("key" + std::to_string(k)), std::move(v));
    }
    const std::map<Bytes, Bytes> before = model;
    auto old_view = db->iter();
    ASSERT_TRUE(db->put_many(pairs).ok());
    for (const auto& [k, v] : pairs) {
      if (v.empty()) {
        model.erase(k);
      } else {
        model[k] = v;
      }
    }
    auto m = before.begin();
    while (auto p = old_view.next()) {  // the snapshot taken before the batch
      ASSERT_NE(m, before.end());
      ASSERT_EQ(p->first, m->first);
      ASSERT_EQ(p->second, m->second);
      ++m;
    }
    ASSERT_EQ(m, before.end());
    check();
    if (HasFatalFailure()) return;
  }
  db->wait_for_background();
  db.reset();
  db = std::make_unique<Database>(*Database::open(dir.path()));
  check();
  db->wait_for_background();
}

}  // namespace
}  // namespace vesk_db
