// Every road a peer's or the log's block comes in by, against every forgery: what becomes
// of the block, whether the tip moved, and whom it is blamed on.
#include <gtest/gtest.h>
#include <zstd.h>

#include "ormek_node/arms/dag_road.hpp"
#include "ormek_node/arms/gossip_blocks.hpp"
#include "ormek_relays/range_tasks.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "ormek_relays/serve_read.hpp"
#include "ormek_record/record.hpp"
#include "pipeline_support.hpp"
#include "runtime_support.hpp"
#include "test_support.hpp"

namespace ormek_node {
namespace {

using ormek_chain_log::block::Block;
using vesk_core::Bytes;

using ormek_pipeline::intake::Outcome;

struct Forgery {
  const char* name;
  Bytes record;
  bool body;  // a genuine header over a body that fails: the sender's fault
};

Bytes record_of(const Block& b) { return *ormek_chain_log::chain_log::encode_record(b); }

// A version-1 record whose zstd stream expands to `n` zero bytes.
Bytes expanding_record(uint64_t height, size_t n) {
  const Bytes zeros(n, 0);
  Bytes out(ormek_record::kFrameHeaderSize + ZSTD_compressBound(n));
  const size_t c = ZSTD_compress(out.data() + ormek_record::kFrameHeaderSize, out.size() - ormek_record::kFrameHeaderSize,
                                 zeros.data(), n, 19);
  out.resize(ormek_record::kFrameHeaderSize + c);
  out[0] = ormek_record::kFrameByte;
  out[1] = ormek_record::kVersionPlain;
  for (int i = 0; i < 8; ++i) out[2 + i] = uint8_t(height >> (8 * i));
  return out;
}

struct Roads : ::testing::Test {
  pipeline_testing::TestChain c;
  Block genuine = c.extend(c.tip, 1)[0];

  std::vector<Forgery> forgeries() {
    std::vector<Forgery> out;
    Block unpinned = genuine;
    pipeline_testing::resign(unpinned.header, 3);
    out.push_back({"unpinned producer", record_of(unpinned), false});
    Block bad_sig = genuine;
    bad_sig.header.producer_sig.bytes[10] ^= 0x20;
    out.push_back({"bad signature", record_of(bad_sig), false});
    Block forged = genuine;
    forged.transition.mutations.push_back(ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, 1});
    out.push_back({"forged body under a genuine header", record_of(forged), true});
    Block events = genuine;
    events.events.push_back(ormek_events::Send{});
    out.push_back({"wrong events list", record_of(events), true});
    Block big = genuine;
    big.transition.mutations.assign(ormek_chain_log::chain_log::kMaxBlockBody / 64,
                                    ormek_state::SetBalance{vesk_core::Hash32{}, vesk_core::Hash32{}, 1});
    EXPECT_GT(ormek_chain_log::block::to_msgpack_named(big).size(), ormek_chain_log::chain_log::kMaxBlockBody);
    out.push_back({"oversized body", record_of(big), false});
    out.push_back({"expanding record", expanding_record(1, ormek_chain_log::chain_log::kMaxBlockBody + 1), false});
    Bytes cut = record_of(genuine);
    cut.erase(cut.end() - std::min<std::ptrdiff_t>(9, std::ptrdiff_t(cut.size())), cut.end());
    out.push_back({"truncated record", cut, false});
    return out;
  }
};

// The DAG road's ports: no peers to ask, nothing published anywhere.
struct QuietPorts : arms::DagPorts {
  arms::Instant now() override { return arms::Instant{} + std::chrono::hours(1); }
  std::vector<std::string> connected_peers() override { return {}; }
  void fetch_parents(const std::string&, std::vector<vesk_core::Hash32>) override {}
  vesk_core::Result<void, std::string> publish(const char*, Bytes) override { return {}; }
  void applied(const ormek_pipeline::block::ChainTip&) override {}
};

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
};

// The roads a block comes in by. Each takes one record from `peer` onto a tip holding
// genesis and tells what became of it; `next` is the tip's next height afterwards.
struct RoadRun {
  ormek_pipeline::intake::Verdict verdict;
  std::vector<std::string> blamed;
  uint64_t next = 0;
  size_t logged = 0;
  bool halted = false;
  // The genuine block on the same road afterwards, from another peer.
  uint64_t next_after_genuine = 0;
};

enum class Way { StraightGossip, StraightRange, StraightAnswer, DagGossip, DagRange, BootReplay, SnapshotCreate, Mint };

const char* way_name(Way w) {
  switch (w) {
    case Way::StraightGossip: return "straight-line gossip";
    case Way::StraightRange: return "straight-line range record";
    case Way::StraightAnswer: return "straight-line range answer";
    case Way::DagGossip: return "DAG gossip";
    case Way::DagRange: return "DAG range answer";
    case Way::BootReplay: return "boot replay";
    case Way::SnapshotCreate: return "snapshot-create";
    case Way::Mint: return "mint";
  }
  return "?";
}

bool own_road(Way w) { return w == Way::BootReplay || w == Way::SnapshotCreate || w == Way::Mint; }

RoadRun run_road(Way way, const pipeline_testing::TestChain& c, const Bytes& record, const Block& genuine,
                 const std::string& peer) {
  RoadRun out;
  auto blame = [&](const std::string& p, const std::string&) { out.blamed.push_back(p); };
  runtime_testing::FakeLog log;
  runtime_testing::Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  ormek_pipeline::block::ChainTip tip = c.tip;
  switch (way) {
    case Way::StraightGossip:
    case Way::StraightRange:
    case Way::StraightAnswer: {
      arms::GossipBlocks g{c.gate, &append, err.f};
      g.intake.blame = blame;
      g.alert = nullptr;
      const auto road = way == Way::StraightGossip ? ormek_pipeline::intake::Road::Gossip : ormek_pipeline::intake::Road::Range;
      if (way == Way::StraightAnswer) {
        auto a = ormek_relays::range_tasks::decode_answer(ormek_relays::serve_read::encode_raw_records_resp_cut({record}, false));
        EXPECT_TRUE(a.ok());
        if (a.ok()) g.take_range(std::move(a->blocks), peer, tip, out.halted, nullptr, std::move(a->records));
        out.verdict.outcome = tip.next_height() > 1 ? Outcome::Applied
                              : g.intake.bodies_refused > 0 ? Outcome::RefusedBody
                                                            : Outcome::RefusedHeader;
        if (out.verdict.outcome == Outcome::RefusedBody) out.verdict.peer = g.intake.last_blamed;
      } else {
        out.verdict = g.offer(record, ormek_pipeline::intake::Origin{peer, road}, tip, out.halted, nullptr);
      }
      out.next = tip.next_height();
      out.logged = log.records.size();
      (void)g.offer(record_of(genuine), ormek_pipeline::intake::Origin{"12D3KooWhonest", road}, tip, out.halted, nullptr);
      out.next_after_genuine = tip.next_height();
      break;
    }
    case Way::DagGossip:
    case Way::DagRange: {
      QuietPorts ports;
      arms::DagRoad road({}, c.gate, &append, &ports, c.tip, err.f);
      road.intake.blame = blame;
      road.alert = nullptr;
      if (way == Way::DagGossip) {
        out.verdict = road.offer(record, ormek_pipeline::intake::Origin{peer, ormek_pipeline::intake::Road::Gossip}, tip);
      } else {
        auto a = ormek_relays::range_tasks::decode_answer(ormek_relays::serve_read::encode_raw_records_resp_cut({record}, false));
        EXPECT_TRUE(a.ok());
        if (a.ok()) road.take_range(std::move(a->blocks), 2, tip, std::move(a->records), peer);
        out.verdict.outcome = tip.next_height() > 1 ? Outcome::Applied
                              : road.last_refusal                 ? Outcome::RefusedBody
                                                                  : Outcome::RefusedHeader;
        if (road.last_refusal) out.verdict.peer = road.last_refusal->peer;
        if (road.last_refusal) {
          EXPECT_TRUE(road.refused_range_height);
        }
      }
      out.next = tip.next_height();
      out.logged = log.records.size();
      if (way == Way::DagGossip)
        (void)road.offer(record_of(genuine), ormek_pipeline::intake::Origin{"12D3KooWhonest", ormek_pipeline::intake::Road::Gossip}, tip);
      else
        road.take_range({genuine}, 2, tip, {}, "12D3KooWhonest");
      out.next_after_genuine = tip.next_height();
      break;
    }
    case Way::BootReplay:
    case Way::SnapshotCreate: {
      // The log's records, decoded on the replay's workers, each through the door.
      const auto door =
          ormek_pipeline::intake::replay_road(c.gate, way == Way::BootReplay ? ormek_pipeline::intake::Road::BootReplay : ormek_pipeline::intake::Road::SnapshotCreate);
      std::optional<std::string> why;
      if (auto b = ormek_chain_log::chain_log::decode_record(record)) {
        // As the replay does: the worker's note on the block, then the block handed over.
        auto note = door.prepare.prepare ? door.prepare.prepare(*b) : nullptr;
        if (door.prepare.handing) door.prepare.handing(&*b, note.get());
        why = door.apply(tip, std::move(*b));
        if (door.prepare.handing) door.prepare.handing(nullptr, nullptr);
      } else {
        why = "undecodable";
      }
      out.verdict.outcome = why ? Outcome::RefusedHeader : Outcome::Applied;
      out.next = tip.next_height();
      (void)door.apply(tip, Block(genuine));
      out.next_after_genuine = tip.next_height();
      break;
    }
    case Way::Mint: {
      ormek_pipeline::intake::BlockIntake own(c.gate);
      own.blame = blame;
      ormek_pipeline::intake::TipLedger into(own, tip);
      if (auto b = ormek_chain_log::chain_log::decode_record(record))
        out.verdict = own.offer(std::move(*b), ormek_pipeline::intake::Origin{{}, ormek_pipeline::intake::Road::Mint}, into);
      out.next = tip.next_height();
      (void)own.offer(Block(genuine), ormek_pipeline::intake::Origin{{}, ormek_pipeline::intake::Road::Mint}, into);
      out.next_after_genuine = tip.next_height();
      break;
    }
  }
  return out;
}

// Every road against every forgery: refused, the tip and the log unmoved, nothing
// halted; a forged body under a genuine header blamed on the peer that sent it (nobody on
// the node's own roads), every other forgery on nobody; and the genuine block still comes
// in on the same road afterwards.
TEST_F(Roads, EveryRoadRefusesEveryForgeryAndBlamesOnlyTheSenderOfABody) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "0");
  const std::string peer = "12D3KooWforger";
  const auto forged = forgeries();
  for (Way way : {Way::StraightGossip, Way::StraightRange, Way::StraightAnswer, Way::DagGossip, Way::DagRange,
                  Way::BootReplay, Way::SnapshotCreate, Way::Mint}) {
    SCOPED_TRACE(way_name(way));
    for (const auto& f : forged) {
      SCOPED_TRACE(f.name);
      const RoadRun r = run_road(way, c, f.record, genuine, peer);
      const bool blamed = f.body && !own_road(way);
      // The replays report a refusal as text; the log's own record blames nobody.
      if (way != Way::BootReplay && way != Way::SnapshotCreate && !(way == Way::Mint && !f.body)) {
        EXPECT_EQ(r.verdict.outcome, f.body ? Outcome::RefusedBody : Outcome::RefusedHeader)
            << ormek_pipeline::intake::outcome_name(r.verdict.outcome) << ": " << r.verdict.why;
        EXPECT_EQ(r.verdict.peer, blamed ? peer : std::string());
      } else {
        EXPECT_NE(r.verdict.outcome, Outcome::Applied);
      }
      EXPECT_FALSE(r.halted);
      EXPECT_EQ(r.next, 1u);
      EXPECT_EQ(r.logged, 0u);
      EXPECT_EQ(r.blamed, blamed ? std::vector<std::string>{peer} : std::vector<std::string>{});
      EXPECT_EQ(r.next_after_genuine, 2u);
    }
  }
}

// The genuine block applies on every road with nobody blamed.
TEST_F(Roads, TheGenuineBlockIsAppliedOnEveryRoad) {
  EnvVar depth("ORMEK_DAG_FINAL_DEPTH", "0");
  for (Way way : {Way::StraightGossip, Way::StraightRange, Way::StraightAnswer, Way::DagGossip, Way::DagRange,
                  Way::BootReplay, Way::SnapshotCreate, Way::Mint}) {
    SCOPED_TRACE(way_name(way));
    const RoadRun r = run_road(way, c, record_of(genuine), genuine, "12D3KooWpeer");
    EXPECT_EQ(r.verdict.outcome, Outcome::Applied) << r.verdict.why;
    EXPECT_EQ(r.next, 2u);
    EXPECT_TRUE(r.blamed.empty());
  }
}

// A block ahead of the tip waits on the peers' roads; a forged body under the chain's own
// header (one finality may have certified) is its sender's fault, not a halt, and the
// genuine body applies after it.
TEST_F(Roads, AheadIsHeldAndOnePeersForgedBodyUnderTheChainsHeaderNeverHalts) {
  runtime_testing::FakeLog log;
  runtime_testing::Console err;
  arms::ChainLogAppend append{log.fn(), err.f};
  arms::GossipBlocks g{c.gate, &append, err.f};
  g.alert = nullptr;
  ormek_pipeline::block::ChainTip tip = c.tip;
  bool halted = false;
  const Block second = c.extend(c.tip, 2)[1];
  EXPECT_EQ(g.offer(record_of(second), {"12D3KooWpeer", ormek_pipeline::intake::Road::Gossip}, tip, halted, nullptr).outcome,
            Outcome::Held);
  Block forged = genuine;
  forged.transition.mutations.push_back(ormek_state::SetBalance{vesk_core::Hash32{0x66}, ormek_state::NATIVE, 1});
  ASSERT_EQ(forged.hash(), genuine.hash());
  std::vector<std::string> blamed;
  g.intake.blame = [&](const std::string& p, const std::string&) { blamed.push_back(p); };
  const auto v = g.offer(record_of(forged), {"12D3KooWforger", ormek_pipeline::intake::Road::Gossip}, tip, halted, nullptr);
  EXPECT_EQ(v.outcome, Outcome::RefusedBody);
  EXPECT_FALSE(halted);
  EXPECT_EQ(blamed, std::vector<std::string>{"12D3KooWforger"});
  EXPECT_EQ(tip.next_height(), 1u);
  // The genuine body from an honest peer applies, and the block that waited follows it.
  EXPECT_EQ(g.offer(record_of(genuine), {"12D3KooWpeer", ormek_pipeline::intake::Road::Gossip}, tip, halted, nullptr).outcome,
            Outcome::Applied);
  EXPECT_EQ(tip.next_height(), 3u);
}

}  // namespace
}  // namespace ormek_node
