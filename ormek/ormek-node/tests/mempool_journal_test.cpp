// The mempool journal: appends that survive a reopen, torn and damaged files, what leaves
// it and the rewrite that makes the file small again.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "ormek_node/mempool/mempool_file.hpp"
#include "ormek_node/mempool/mempool_journal.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_tx/tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "test_support.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_node {
namespace {

namespace mj = mempool_journal;

std::vector<ormek_tx::SignedTx> some_txs(size_t n, const std::string& prefix = "J") {
  const auto w = ormek_tx::ed25519_keygen();
  std::vector<ormek_tx::SignedTx> out;
  for (size_t i = 0; i < n; ++i) {
    ormek_tx::TokenDeploy d;
    d.creator = w.wallet_id;
    d.ticker = prefix + std::to_string(i);
    d.initial_supply = 1000 + i;
    out.push_back(ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), w.seed, w.public_key));
  }
  return out;
}

mj::Record record(const ormek_tx::SignedTx& tx) {
  auto r = mj::record_of(tx);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

std::unique_ptr<mj::Journal> open(const std::filesystem::path& dir) {
  auto j = mj::Journal::open(dir, stderr);
  EXPECT_TRUE(j.ok()) << j.error();
  return j.ok() ? std::move(*j) : nullptr;
}

vesk_core::Bytes file_bytes(const std::filesystem::path& p) {
  auto b = vesk_core::read_file(p);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : vesk_core::Bytes{};
}

// Appends every record at once from the caller and waits for all the answers.
std::vector<bool> append_all(mj::Journal& j, const std::vector<ormek_tx::SignedTx>& txs) {
  std::vector<std::promise<bool>> answers(txs.size());
  for (size_t i = 0; i < txs.size(); ++i)
    j.append(record(txs[i]), [&answers, i](bool durable) { answers[i].set_value(durable); });
  std::vector<bool> out;
  for (auto& a : answers) out.push_back(a.get_future().get());
  return out;
}

TEST(MempoolJournal, AppendsSurviveAReopenInTheirOrder) {
  testing::TempDir dir("mempool-journal");
  const auto txs = some_txs(40);
  {
    auto j = open(dir.path);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->take_recovered().empty());
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(j->append_wait(record(txs[i])));
    // From many threads at once: group-committed, each answered durable.
    std::vector<std::thread> threads;
    std::atomic<int> durable{0};
    for (int t = 0; t < 5; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = 5 + size_t(t) * 7; i < 5 + size_t(t + 1) * 7; ++i) durable += j->append_wait(record(txs[i]));
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(durable.load(), 35);
    // A transaction the journal holds is durable at once and not written again.
    EXPECT_TRUE(j->append_wait(record(txs[0])));
    const auto s = j->stats();
    EXPECT_EQ(s.live, 40u);
    EXPECT_EQ(s.records, 40u);
    EXPECT_EQ(s.appended, 40u);
    EXPECT_LE(s.syncs, 40u);
    EXPECT_EQ(s.file_bytes, file_bytes(dir.path / mj::kFileName).size());
  }
  auto j = open(dir.path);
  ASSERT_TRUE(j);
  auto back = j->take_recovered();
  ASSERT_EQ(back.size(), 40u);
  // The five single appends first, in their order; each thread's appends in its order.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(back[i], txs[i]);
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < back.size(); ++i) pos[vesk_codec::to_json_string(back[i])] = i;
  for (size_t i = 6; i < 40; ++i) {
    if ((i - 5) % 7 != 0) {
      EXPECT_LT(pos[vesk_codec::to_json_string(txs[i - 1])], pos[vesk_codec::to_json_string(txs[i])]);
    }
  }
  EXPECT_TRUE(j->take_recovered().empty());
  EXPECT_EQ(j->stats().live, 40u);
}

TEST(MempoolJournal, ATornOrDamagedTailIsCutAtTheLastWholeRecord) {
  const auto txs = some_txs(3);
  std::vector<mj::Record> recs;
  for (const auto& t : txs) recs.push_back(record(t));
  const auto full = mj::encode({&recs[0], &recs[1], &recs[2]});
  const size_t ends[] = {mj::kMagicSize, mj::kMagicSize + recs[0].bytes.size(),
                         mj::kMagicSize + recs[0].bytes.size() + recs[1].bytes.size(), full.size()};
  const auto whole_before = [&](size_t cut) {
    size_t n = 0;
    while (n < 3 && ends[n + 1] <= cut) ++n;
    return n;
  };
  // Every cut of the file, as a crash between any two bytes of any write would leave it.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    const auto r = mj::decode(vesk_core::ByteSpan(full.data(), cut));
    ASSERT_EQ(r.txs.size(), whole_before(cut)) << cut;
    EXPECT_EQ(r.good_bytes, cut < mj::kMagicSize ? 0 : ends[whole_before(cut)]) << cut;
    EXPECT_EQ(r.error, std::nullopt) << cut;
  }
  const auto extra = some_txs(1, "X")[0];
  // A cut file opened: the file then ends at its last whole record and what is appended
  // after it reads back too.
  for (size_t cut : {size_t(0), size_t(5), ends[0], ends[1] - 1, ends[1], ends[1] + 3, ends[2] + 10, full.size() - 1,
                     full.size()}) {
    SCOPED_TRACE(cut);
    testing::TempDir dir("mempool-journal-cut");
    const auto path = dir.path / mj::kFileName;
    ASSERT_TRUE(vesk_core::write_file_atomic(path, vesk_core::ByteSpan(full.data(), cut)).ok());
    const size_t n = whole_before(cut);
    {
      auto j = open(dir.path);
      ASSERT_TRUE(j);
      auto back = j->take_recovered();
      ASSERT_EQ(back.size(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(back[i], txs[i]);
      EXPECT_EQ(file_bytes(path).size(), ends[n]);
      EXPECT_TRUE(j->append_wait(record(extra)));
    }
    auto j = open(dir.path);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->take_recovered().size(), n + 1);
  }
  struct Case {
    const char* what;
    std::function<void(vesk_core::Bytes&)> damage;
    size_t kept;
    uint64_t skipped;
    bool error;
  } cases[] = {
      {"a payload byte of the last record flipped", [&](vesk_core::Bytes& f) { f[ends[2] + 20] ^= 1; }, 2, 0, false},
      {"a check byte of the middle record flipped", [&](vesk_core::Bytes& f) { f[ends[1] + 5] ^= 0x80; }, 1, 0, false},
      {"a length far past the end", [&](vesk_core::Bytes& f) { f[ends[1] + 3] = 0x7f; }, 1, 0, false},
      {"zeros after the last record", [&](vesk_core::Bytes& f) { f.insert(f.end(), 64, 0); }, 3, 0, false},
      {"a bad magic", [&](vesk_core::Bytes& f) { f[1] = 'X'; }, 0, 0, true},
      {"a whole record that is no transaction",
       [&](vesk_core::Bytes& f) {
         vesk_core::Bytes junk;
         const vesk_core::Bytes payload{0xc1, 0xc1, 0xc1};
         mempool_file::put_entry(junk, payload);
         f.insert(f.begin() + long(ends[1]), junk.begin(), junk.end());
       },
       3, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = full;
    c.damage(f);
    const auto r = mj::decode(f);
    EXPECT_EQ(r.txs.size(), c.kept);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.error.has_value(), c.error);
    for (size_t i = 0; i < r.txs.size(); ++i) EXPECT_EQ(r.txs[i], txs[i]);
  }
}

TEST(MempoolJournal, AFileThatIsNoJournalIsMovedAsideAndANewOneBegun) {
  testing::TempDir dir("mempool-journal-bad");
  const auto path = dir.path / mj::kFileName;
  std::ofstream(path, std::ios::binary) << "this is not a journal at all";
  auto j = open(dir.path);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->take_recovered().empty());
  auto aside = path;
  aside += ".damaged";
  EXPECT_TRUE(std::filesystem::exists(aside));
  const auto tx = some_txs(1)[0];
  EXPECT_TRUE(j->append_wait(record(tx)));
  j.reset();
  j = open(dir.path);
  EXPECT_EQ(j->take_recovered(), std::vector<ormek_tx::SignedTx>{tx});
}

TEST(MempoolJournal, WhatLeavesIsGoneAfterAReopenAndTheFileIsRewrittenOnceMostLeft) {
  testing::TempDir dir("mempool-journal-settle");
  const auto path = dir.path / mj::kFileName;
  const size_t n = 2 * mj::kCompactMin + 100;
  const auto txs = some_txs(n);
  auto j = open(dir.path);
  ASSERT_TRUE(j);
  for (bool d : append_all(*j, txs)) ASSERT_TRUE(d);
  const uint64_t big = file_bytes(path).size();
  std::set<vesk_core::Hash32> keep;
  for (size_t i = 0; i < n; i += 20) keep.insert(ormek_tx::OrmekTx::hash(txs[i].tx));
  // A few leave: they are gone from memory, the file stays as it is.
  j->settle([&](const vesk_core::Hash32& id) { return id != ormek_tx::OrmekTx::hash(txs[1].tx); });
  EXPECT_EQ(j->stats().live, n - 1);
  EXPECT_EQ(j->stats().records, n);
  // Most leave: the writer rewrites the file (before it writes what comes after).
  j->settle([&](const vesk_core::Hash32& id) { return keep.contains(id); });
  const auto later = some_txs(2, "L");
  EXPECT_TRUE(j->append_wait(record(later[0])));
  EXPECT_TRUE(j->append_wait(record(later[1])));
  const auto s = j->stats();
  EXPECT_EQ(s.rewrites, 1u);
  EXPECT_EQ(s.live, keep.size() + 2);
  EXPECT_EQ(s.records, keep.size() + 2);
  EXPECT_LT(file_bytes(path).size(), big / 10);
  EXPECT_FALSE(std::filesystem::exists(vesk_core::tmp_sibling(path)));
  j.reset();
  j = open(dir.path);
  auto back = j->take_recovered();
  ASSERT_EQ(back.size(), keep.size() + 2);
  for (size_t i = 0, k = 0; i < n; i += 20, ++k) EXPECT_EQ(back[k], txs[i]);
  EXPECT_EQ(back[keep.size()], later[0]);
  EXPECT_EQ(back[keep.size() + 1], later[1]);
}

// The start reads at most kMaxFileBytes of the journal. Transactions near the entry bound
// (which the mempool admits) pass that in about 500 appends, far below kMaxLive: an append
// that does not fit is refused, so everything answered durable reads back; once most of
// the file has left, the next append that would not fit compacts it first. (Here under a
// cap of 16 MiB, which the open reads and the appends write alike.)
TEST(MempoolJournal, TheFileNeverGrowsPastWhatAStartReadsBack) {
  testing::TempDir dir("mempool-journal-cap");
  const auto path = dir.path / mj::kFileName;
  const auto w = ormek_tx::ed25519_keygen();
  const auto big = [&](size_t i) {
    ormek_tx::ContractDeploy d;
    d.from = w.wallet_id;
    d.bytecode.assign(mempool_file::kMaxEntryBytes - 4096, uint8_t('a' + i % 26));
    d.gas_limit = i;
    return ormek_tx::ed25519_sign_tx(ormek_tx::OrmekTx(d), w.seed, w.public_key);
  };
  {
    auto pool = ormek_narwhal_mempool::MempoolBackend::plain();
    std::vector<ormek_tx::SignedTx> one{big(0)};
    ASSERT_EQ(pool->ingest(std::move(one)).accepted, 1u);
  }
  const size_t each = record(big(0)).bytes.size();
  constexpr uint64_t kCap = uint64_t(16) << 20;
  const auto open_capped = [&] {
    auto j = mj::Journal::open(dir.path, stderr, kCap);
    return j.ok() ? std::move(*j) : nullptr;
  };
  const size_t n = (kCap - mj::kMagicSize) / each + 4;
  std::vector<vesk_core::Hash32> ids;
  std::vector<bool> durable;
  {
    auto j = open_capped();
    ASSERT_TRUE(j);
    std::vector<std::promise<bool>> answers(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = record(big(i));
      ids.push_back(r.id);
      j->append(std::move(r), [&answers, i](bool d) { answers[i].set_value(d); });
    }
    for (auto& a : answers) durable.push_back(a.get_future().get());
    EXPECT_LE(j->stats().file_bytes, kCap);
  }
  std::vector<vesk_core::Hash32> kept;
  for (size_t i = 0; i < n; ++i)
    if (durable[i]) kept.push_back(ids[i]);
  EXPECT_LT(kept.size(), n);
  EXPECT_LE(std::filesystem::file_size(path), kCap);
  auto j = open_capped();
  ASSERT_TRUE(j);
  std::vector<vesk_core::Hash32> back;
  for (const auto& tx : j->take_recovered()) back.push_back(ormek_tx::OrmekTx::hash(tx.tx));
  ASSERT_EQ(back.size(), kept.size());
  EXPECT_TRUE(back == kept);

  // All but four leave: far fewer than kCompactMin records, but most of the bytes.
  const std::set<vesk_core::Hash32> stay(kept.begin(), kept.begin() + 4);
  j->settle([&](const vesk_core::Hash32& id) { return stay.contains(id); });
  const auto later = big(n);
  EXPECT_TRUE(j->append_wait(record(later)));
  EXPECT_EQ(j->stats().rewrites, 1u);
  uint64_t five = record(later).bytes.size();
  for (size_t i = 0; i < 4; ++i) five += record(big(i)).bytes.size();
  EXPECT_EQ(std::filesystem::file_size(path), mj::kMagicSize + five);
  j.reset();
  j = open_capped();
  ASSERT_TRUE(j);
  const auto again = j->take_recovered();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again.back(), later);
}

}  // namespace
}  // namespace ormek_node
