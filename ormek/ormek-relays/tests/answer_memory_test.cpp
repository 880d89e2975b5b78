// Answers that are small on the wire and large in memory, on the readers of the range and
// by-hash roads: records of the most event leaves a block may hold (1.4 KB each on the
// wire, 84 MiB in memory) sent 4 and 6 times in one answer are refused before they are
// allocated, whatever the answer's form, the process's resident memory stays within one
// answer's budget, and the sender's share is charged while the answer decodes and given
// back after.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_relays/serve_read.hpp"
#include "peak_rss.hpp"

namespace ormek_relays {
namespace {

using ormek_chain_log::block::Block;
using ormek_chain_log::chain_log::kAnswerDecodeBudget;
using ormek_chain_log::chain_log::kMaxBlockElements;
using vesk_core::Bytes;

constexpr size_t kMiB = size_t{1} << 20;

using ormek_chain_log::testing::PeakRss;

Block leaves_block(uint64_t height) {
  Block b;
  b.header.height = height;
  b.transition.at_height = height;
  b.transition.mutations.assign(kMaxBlockElements, ormek_state::PushEventHash{vesk_core::Hash32{}});
  return b;
}

// One answer of `n` such blocks in each form a peer may answer in: raw records (range
// answers), and the block lists (by-hash answers: plain and zstd).
struct Form {
  const char* name;
  Bytes (*make)(size_t n);
};
Bytes raw_answer(size_t n) {
  std::vector<Bytes> recs;
  for (size_t i = 0; i < n; ++i) {
    auto r = ormek_chain_log::chain_log::encode_record(leaves_block(7 + i));
    EXPECT_TRUE(r.ok());
    recs.push_back(*r);
  }
  return serve_read::encode_raw_records_resp_cut(recs, false);
}
Bytes blocks_answer(size_t n, bool zstd) {
  // The writer stops at 64 MiB of body: a list holds at most 5 of these blocks.
  std::vector<Block> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(leaves_block(7 + i));
  return serve_read::encode_backfill_resp_opts(blocks, zstd);
}
const Form kForms[] = {
    {"raw records", raw_answer},
    {"block list", [](size_t n) { return blocks_answer(n, false); }},
    {"zstd block list", [](size_t n) { return blocks_answer(n, true); }},
};

TEST(AnswerMemory, ExpandingAnswersAreRefusedBeforeTheyAreAllocated) {
  for (const Form& form : kForms) {
    for (const size_t n : {size_t{4}, size_t{6}}) {
      SCOPED_TRACE(testing::Message() << form.name << ", " << n << " records");
      const Bytes answer = form.make(n);
      if (form.make != raw_answer) {
        // The zstd list is a few KiB; the plain list carries its 50-byte leaves uncompressed.
        ASSERT_LE(answer.size(), n * 14 * kMiB);
      } else {
        ASSERT_LT(answer.size(), n * (size_t{16} << 10));
      }
      // Each reader in a window of its own (the sanitizer's quarantine keeps what one
      // frees resident for a while).
      size_t peak = 0;
      {
        PeakRss rss;
        auto plain = serve_read::decode_backfill_resp(answer);
        peak = rss.above_start();
        ASSERT_FALSE(plain.ok());
        EXPECT_EQ(plain.error(), serve_read::kBudgetError);
      }
      EXPECT_LE(peak, kAnswerDecodeBudget + 48 * kMiB);
      {
        PeakRss rss;
        auto task = range_tasks::decode_answer(answer);
        peak = std::max(peak, rss.above_start());
        ASSERT_FALSE(task.ok());
        EXPECT_EQ(task.error(), serve_read::kBudgetError);
      }
      std::printf("%s, %zu records (%zu B): peak RSS +%zu MiB\n", form.name, n, answer.size(), peak / kMiB);
      EXPECT_LE(peak, kAnswerDecodeBudget + 48 * kMiB);

      // Charged to the sender as it decodes: the peer past its share is refused and
      // reported, and every byte charged is given back.
      std::vector<vesk_p2p::PeerId> reported;
      auto account = std::make_shared<vesk_p2p::HeldBytes>(vesk_p2p::HeldBytes::Limits{size_t{256} << 20, size_t{1} << 30},
                                                           [&](const vesk_p2p::PeerId& p) { reported.push_back(p); });
      const auto peer = vesk_p2p::PeerId::random();
      ASSERT_EQ(account->charge(peer, size_t{240} << 20), vesk_p2p::HeldBytes::Charge::Held);
      auto charged = range_tasks::decode_answer(answer, account, peer);
      ASSERT_FALSE(charged.ok());
      EXPECT_EQ(charged.error(), range_tasks::kHeldError);
      EXPECT_EQ(account->held(peer), size_t{240} << 20);
      EXPECT_EQ(reported.size(), 1u);
    }
  }
}

// One maximal honest block still decodes in every form, charged to its sender while it
// decodes and given back after.
TEST(AnswerMemory, OneMaximalBlockStillDecodesInEveryForm) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const Bytes answer = form.make(1);
    auto plain = serve_read::decode_backfill_resp(answer);
    ASSERT_TRUE(plain.ok()) << plain.error();
    ASSERT_EQ(plain->size(), 1u);
    EXPECT_TRUE((*plain)[0] == leaves_block(7));
    auto account = std::make_shared<vesk_p2p::HeldBytes>(vesk_p2p::HeldBytes::Limits{size_t{256} << 20, size_t{1} << 30});
    const auto peer = vesk_p2p::PeerId::random();
    auto task = range_tasks::decode_answer(answer, account, peer);
    ASSERT_TRUE(task.ok()) << task.error();
    EXPECT_EQ(task->blocks.size(), 1u);
    EXPECT_EQ(account->held(peer), 0u);
  }
}

// A full range answer of small honest blocks: each record draws its values a chunk at a
// time from the sender's share, and gives back what it did not use, so the answer fits.
TEST(AnswerMemory, AFullAnswerOfSmallBlocksFitsTheSendersShare) {
  std::vector<Bytes> recs;
  for (uint64_t h = 1; h <= 1024; ++h) {
    Block b;
    b.header.height = h;
    b.transition.at_height = h;
    b.transition.mutations.assign(8, ormek_state::PushEventHash{vesk_core::Hash32{}});
    auto r = ormek_chain_log::chain_log::encode_record(b);
    ASSERT_TRUE(r.ok());
    recs.push_back(*r);
  }
  const Bytes answer = serve_read::encode_raw_records_resp_cut(recs, false);
  auto account = std::make_shared<vesk_p2p::HeldBytes>(vesk_p2p::HeldBytes::Limits{size_t{256} << 20, size_t{1} << 30});
  const auto peer = vesk_p2p::PeerId::random();
  auto task = range_tasks::decode_answer(answer, account, peer);
  ASSERT_TRUE(task.ok()) << task.error();
  EXPECT_EQ(task->blocks.size(), 1024u);
  EXPECT_EQ(account->held(peer), 0u);
}

}  // namespace
}  // namespace ormek_relays
