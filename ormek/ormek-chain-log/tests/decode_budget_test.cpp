// The decode budget counts what decoding costs in memory: a record's values are charged
// their in-memory size before their vectors are sized, so records that are small on the
// wire and large in memory are refused before they are allocated, whatever their shape,
// while honest blocks at the limits still decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "chain_log_support.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "peak_rss.hpp"

namespace ormek_chain_log {
namespace {

using block::Block;
using chain_log::DecodeBudget;
using chain_log::kMaxBlockElements;

using ormek_chain_log::testing::PeakRss;

constexpr size_t kMiB = size_t{1} << 20;

Block block_of(size_t n, const ormek_state::StateMutation& m) {
  Block b;
  b.header.height = 7;
  b.transition.at_height = 7;
  b.transition.mutations.assign(n, m);
  return b;
}

vesk_core::Bytes record(const Block& b) {
  auto r = chain_log::encode_record(b);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : vesk_core::Bytes{};
}

const ormek_state::StateMutation kLeaf = ormek_state::PushEventHash{vesk_core::Hash32{}};

// Shapes a few KiB on the wire that decode to far more in memory than their bodies.
struct Shape {
  const char* name;
  vesk_core::Bytes record;
};

std::vector<Shape> expanding_shapes() {
  std::vector<Shape> out;
  // The most leaves a block may hold: 336 bytes each in memory, 84 MiB in all.
  out.push_back({"262,144 event leaves", record(block_of(kMaxBlockElements, kLeaf))});
  // One spend whose note list holds 15 million absent notes: 1 byte each on the wire, 40 in
  // memory, under no element limit (a 600 MiB list).
  {
    ormek_state::ShieldedSpend spend;
    spend.note_ciphertexts.assign(size_t{15} << 20, std::nullopt);
    out.push_back({"15 M absent notes in one spend", record(block_of(1, spend))});
  }
  // A header with 4 million empty extensions: 3 bytes each on the wire, 32 in memory.
  {
    Block b;
    b.header.height = 7;
    b.transition.at_height = 7;
    b.header.extensions.assign(size_t{4} << 20, ormek_header::HeaderExtension{});
    out.push_back({"4 M header extensions", record(b)});
  }
  return out;
}

// An answer of 4 or 6 records of each shape read under one budget: the records decoded
// stay held (as an answer's blocks are until it is handed on), the rest are refused once
// the charge would pass the budget, and memory stays within the budget's figure; one
// record of a shape alone takes no more than one record's cost.
TEST(DecodeBudget, ExpandingRecordsAreRefusedBeforeTheyAreAllocated) {
  for (const auto& shape : expanding_shapes()) {
    SCOPED_TRACE(shape.name);
    ASSERT_FALSE(shape.record.empty());
    ASSERT_LT(shape.record.size(), size_t{64} << 10);  // small on the wire
    for (const size_t records : {size_t{4}, size_t{6}}) {
      SCOPED_TRACE(records);
      std::vector<Block> held;
      PeakRss rss;
      DecodeBudget budget;
      size_t decoded = 0;
      for (size_t i = 0; i < records && !budget.spent; ++i) {
        if (auto b = chain_log::decode_record(shape.record, &budget)) {
          held.push_back(std::move(*b));
          ++decoded;
        }
      }
      // Refused by the budget, or by the decoder on its own terms before that.
      EXPECT_TRUE(budget.spent || decoded == 0);
      EXPECT_LT(decoded, records);
      EXPECT_LE(rss.above_start(), chain_log::kAnswerDecodeBudget + 48 * kMiB);
    }
    // Alone and without a budget, a record is held to one record's cost all the same.
    PeakRss rss;
    auto alone = chain_log::decode_record(shape.record);
    EXPECT_LE(rss.above_start(), chain_log::kMaxRecordCost + 48 * kMiB);
    if (alone) {
      EXPECT_TRUE(chain_log::within_block_limits(*alone));
    }
  }
}

// Honest blocks at the limits decode, alone and under a fresh answer budget, and the budget
// is charged their body and at least their elements' in-memory size.
TEST(DecodeBudget, HonestBlocksAtTheLimitsStillDecode) {
  std::vector<std::pair<const char*, Block>> blocks;
  blocks.emplace_back("the most leaves a block may hold", block_of(kMaxBlockElements, kLeaf));
  {
    // Leaves and events to near the body limit.
    Block b = block_of(200000, kLeaf);
    b.events.assign(30000, ormek_events::OrmekEvent(ormek_events::Send{}));
    blocks.emplace_back("leaves and events to near the body limit", std::move(b));
  }
  {
    // Balances to near the 16 MiB body limit (about 170 bytes each on the wire).
    ormek_state::SetBalance sb;
    sb.wallet.fill(0xab);
    sb.token.fill(0xcd);
    sb.amount = 12345;
    blocks.emplace_back("balances to near the body limit", block_of(90000, sb));
  }
  for (const auto& c : ormek_chain_log::testing::seeded_chain(1, 4, 7, 3)) blocks.emplace_back("a seeded block", c);
  for (const auto& [name, b] : blocks) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(chain_log::within_block_limits(b));
    ASSERT_LE(block::to_msgpack_named(b).size(), chain_log::kMaxBlockBody);
    const auto rec = record(b);
    auto alone = chain_log::decode_record(rec);
    ASSERT_TRUE(alone.has_value());
    EXPECT_TRUE(*alone == b);
    DecodeBudget budget;
    auto under = chain_log::decode_record(rec, &budget);
    ASSERT_TRUE(under.has_value());
    EXPECT_TRUE(*under == b);
    EXPECT_FALSE(budget.spent);
    const size_t values =
        b.transition.mutations.size() * sizeof(ormek_state::StateMutation) + b.events.size() * sizeof(ormek_events::OrmekEvent);
    EXPECT_LE(budget.left, chain_log::kAnswerDecodeBudget - values);
  }
}

}  // namespace
}  // namespace ormek_chain_log
