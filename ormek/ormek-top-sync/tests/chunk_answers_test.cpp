// Classifying chunk answers: counters, rests, served tops, the "[D]" and "[diag]" lines,
// the batch decode and a lost batch.
#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_top_sync/block_sync/answers.hpp"

namespace a = ormek_top_sync::block_sync::answers;
using namespace sv_test;
using namespace std::chrono_literals;
using vesk_core::Bytes;

namespace {

// Builds an 8-byte answer: seven marker characters and a zero byte. That length is the bytes=8 the
// log lines expect.
Bytes busy_reply() {
  Bytes b = as_bytes_of("ORMEKB1");
  b.push_back(0);
  return b;
}
// Encodes heights from..to, both ends included, compresses them with zstd and puts the tag V in
// front. page(100, 103) therefore carries four headers.
Bytes page(uint64_t from, uint64_t to) {
  return tagged('V', zstd_of(ormek_header::encode_v1_header_page(gated_chain(from, to))));
}

// State for one test. The fixed clock starts 1000 s after the epoch, so tests can subtract from
// now and compare times exactly.
struct Fixture {
  a::AnswerBook book;
  std::vector<std::string> lines;
  a::Clock::time_point now = a::Clock::time_point{} + 1000s;
  // The returned callback captures this, so the fixture must stay in place and outlive every use
  // of it.
  a::LogFn log() {
    return [this](std::string l) { lines.push_back(std::move(l)); };
  }
};

}  // namespace

TEST(ChunkAnswers, BusyRestsOneSecondAndIsNotEmpty) {
  Fixture f;
  f.book.inflight = 3;
  // The numbers after the answer are the count of accepted headers, the synced height and the
  // chunk size.
  auto v = a::classify_answer(f.book, {"peerAAAAAAAA", 2048, busy_reply()}, 0, 2048, 1024, f.now, f.log());
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(f.book.busy, 1u);
  EXPECT_EQ(f.book.empty, 0u);
  // An answer without headers still gives its request slot back: 3 becomes 2.
  EXPECT_EQ(f.book.inflight, 2u);
  EXPECT_EQ(f.book.cooldown_until.at("peerAAAAAAAA"), f.now + 1s);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "[D] EMPTY start=2048 got=0 h=[0..0] bytes=8 synced=2048 inflight=2");
  EXPECT_EQ(f.lines[1],
            "[diag] resp start=2048 got=0 hdr=None synced=2048 covers_stuck_height=false bytes=8");
}

TEST(ChunkAnswers, EmptyAnswersAboveAndBelowTheFrontierChunk) {
  Fixture f;
  const Bytes none = as_bytes_of("{\"blocks\":[]}");
  // Above synced rounded down to the chunk: rested 10 s, served top start - 1.
  a::classify_answer(f.book, {"p1", 3000, none}, 0, 2100, 1024, f.now, f.log());
  // 2100 rounded down to a multiple of 1024 is 2048, and 3000 lies above that, so the peer is
  // rested.
  EXPECT_EQ(f.book.empty, 1u);
  EXPECT_EQ(f.book.cooldown_until.at("p1"), f.now + 10s);
  // An empty answer at 3000 is taken to mean that the peer's chain ends at 2999.
  EXPECT_EQ(f.book.served_top.at("p1").first, 2999u);
  // Below it: counted empty, neither rested nor recorded.
  a::classify_answer(f.book, {"p2", 1024, none}, 0, 2100, 1024, f.now, f.log());
  // 1024 is below 2048, so this answer changes the counter but leaves nothing recorded against the
  // peer.
  EXPECT_EQ(f.book.empty, 2u);
  EXPECT_FALSE(f.book.cooldown_until.count("p2"));
  EXPECT_FALSE(f.book.served_top.count("p2"));
}

TEST(ChunkAnswers, HeadersLeadAndCountTheFrontier) {
  Fixture f;
  f.book.inflight = 1;
  // These three entries are set up so the answer has something to measure or clear: the previous
  // reply gives the span, the send time gives the latency, and the rest must be lifted.
  f.book.last_reply = f.now - 2s;
  f.book.sent_at[100] = f.now - 250ms;
  f.book.cooldown_until["p"] = f.now + 10s;
  const Bytes p = page(100, 103);
  auto v = a::classify_answer(f.book, {"p", 100, p}, 4, 101, 1024, f.now, f.log());
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.m, 4u);
  EXPECT_DOUBLE_EQ(*v.span_s, 2.0);
  EXPECT_DOUBLE_EQ(v.latency_ms, 250.0);
  EXPECT_FALSE(f.book.cooldown_until.count("p"));  // answering ends a rest
  EXPECT_FALSE(f.book.sent_at.count(100));
  EXPECT_EQ(f.book.lead, 1u);
  EXPECT_EQ(f.book.fetched, 4u);
  // Bytes are counted as received, compressed and with the tag, not as decoded headers.
  EXPECT_EQ(f.book.bytes, p.size());
  EXPECT_EQ(f.book.served_top.at("p").first, 103u);
  EXPECT_EQ(f.book.frontier_served, 1u);
  // The answer spans 100..103 and so contains the synced height 101, which makes it a covering
  // serve.
  EXPECT_EQ(f.book.covering_serves, 1u);
  EXPECT_EQ(f.book.higher_serves, 0u);
  EXPECT_EQ(f.book.last_reply, f.now);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0], "[D] LEAD start=100 got=4 h=[100..103] bytes=" + std::to_string(p.size()) +
                            " synced=101 inflight=0");
  EXPECT_EQ(f.lines[1], "[diag] resp start=100 got=4 hdr=Some((100, 103)) synced=101 covers_stuck_height=true bytes=" +
                            std::to_string(p.size()));
  // Far above the frontier: higher serve, no lines.
  a::classify_answer(f.book, {"q", 9000, page(9000, 9001)}, 2, 101, 1024, f.now, f.log());
  EXPECT_EQ(f.book.higher_serves, 1u);
  EXPECT_EQ(f.lines.size(), 2u);
}

// The page really holds 100..103 but the accepted count passed in is 0. The verdict is not ok, yet
// the peer is not rested, because its bytes did reach the requested start.
TEST(ChunkAnswers, AllHeadersRejectedIsNotALead) {
  Fixture f;
  auto v = a::classify_answer(f.book, {"p", 100, page(100, 103)}, 0, 100, 1024, f.now, f.log());
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(f.book.lead, 0u);
  EXPECT_EQ(f.book.empty, 0u);  // the answer covered its start
  EXPECT_FALSE(f.book.cooldown_until.count("p"));
}

// A missing payload stands for a timeout. Both are counted, but just the one near the synced
// height 400 is logged, with the peer name cut to eight characters.
TEST(ChunkAnswers, TimeoutNearAndFar) {
  Fixture f;
  a::classify_answer(f.book, {"12D3KooWABCDEFGH", 500, std::nullopt}, 0, 400, 1024, f.now, f.log());
  a::classify_answer(f.book, {"12D3KooWZZZZ", 900000, std::nullopt}, 0, 400, 1024, f.now, f.log());
  EXPECT_EQ(f.book.timeout, 2u);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "[D] TIMEOUT start=500 peer=12D3KooW synced=400");
  // The far timeout writes no line and still rests its peer, for 4 s.
  EXPECT_EQ(f.book.cooldown_until.at("12D3KooWZZZZ"), f.now + 4s);
}

TEST(ChunkAnswers, BatchDecodeAndLostBatch) {
  Fixture f;
  const auto gate = test_gate();
  std::vector<a::ChunkAnswer> batch = {{"p", 0, page(0, 2)}, {"q", 3, std::nullopt}, {"r", 3, busy_reply()}};
  auto out = a::decode_batch(batch, gate, f.log());
  ASSERT_TRUE(out.has_value());
  // Results line up with the batch by index, so answers without headers keep an empty slot.
  EXPECT_EQ(out->headers[0].size(), 3u);
  EXPECT_TRUE(out->headers[1].empty());
  EXPECT_TRUE(out->headers[2].empty());
  EXPECT_EQ(out->ranges, (std::vector<std::optional<std::pair<uint64_t, uint64_t>>>{{{0, 2}}, std::nullopt, std::nullopt}));
  ASSERT_EQ(f.lines.size(), 1u);
  // Compares the start of the line alone, since the elapsed time after it varies.
  EXPECT_EQ(f.lines[0].rfind("[LANE3] batched decode: 3 pages in ", 0), 0u);

  f.book.inflight = 5;
  f.book.sent_at[0] = f.now;
  std::vector<uint64_t> released;
  a::lose_batch(f.book, batch, "cancelled", [&](uint64_t s) { released.push_back(s); }, f.log());
  // Each of the three lost answers gives back a slot: 5 - 3 = 2.
  EXPECT_EQ(f.book.inflight, 2u);
  // Starts are released once per answer, in batch order, so 3 appears twice.
  EXPECT_EQ(released, (std::vector<uint64_t>{0, 3, 3}));
  EXPECT_TRUE(f.book.sent_at.empty());
  EXPECT_EQ(f.lines.back(), "[sync] ⚠ parallel decode task failed: cancelled — this batch of replies is lost");
}

TEST(ChunkAnswers, PeerMapsStayBounded) {
  a::AnswerBook book;
  const auto t = a::Clock::now();
  // Ten distinct peers more than the limit, all with the same time, so age cannot tell them apart.
  for (size_t i = 0; i < a::kMaxPeerEntries + 10; ++i) {
    book.rest("p" + std::to_string(i), t);
    book.note_served("p" + std::to_string(i), i, t);
  }
  EXPECT_EQ(book.cooldown_until.size(), a::kMaxPeerEntries);
  EXPECT_EQ(book.served_top.size(), a::kMaxPeerEntries);
  book.forget_peer("p0");
  // The size falls by one, which shows that p0, the first peer added, was still held after the
  // overflow.
  EXPECT_EQ(book.cooldown_until.size(), a::kMaxPeerEntries - 1);
  EXPECT_FALSE(book.served_top.count("p0"));
}
