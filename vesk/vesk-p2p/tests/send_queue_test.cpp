// The two send classes of a connection and of a peer's gossip: a request or a block is
// never stuck behind vote gossip, and each class keeps its order and its own count.
#include <gtest/gtest.h>

#include "send_queue.hpp"
#include "session.hpp"
#include "yamux.hpp"

namespace vesk_p2p {
namespace {

using vesk_core::Bytes;
using vesk_core::ByteSpan;

struct Frame {
  uint32_t sid;
  Bytes payload;
};

Bytes header(uint32_t sid, size_t len) {
  Bytes h(yamux::kHeaderSize);
  yamux::encode_header(h.data(), {yamux::kData, 0, sid, uint32_t(len)});
  return h;
}
void push(SendQueue& q, bool bulk, uint32_t sid, const Bytes& payload) {
  q.push(bulk, header(sid, payload.size()), payload);
}
// The whole Yamux frames in `wire`; fails the test on a cut frame.
std::vector<Frame> frames(ByteSpan wire) {
  std::vector<Frame> out;
  while (!wire.empty()) {
    auto h = yamux::decode_header(wire);
    EXPECT_TRUE(h && wire.size() >= yamux::kHeaderSize + h->length);
    if (!h || wire.size() < yamux::kHeaderSize + h->length) return out;
    auto p = wire.subspan(yamux::kHeaderSize, h->length);
    out.push_back({h->stream_id, Bytes(p.begin(), p.end())});
    wire = wire.subspan(yamux::kHeaderSize + h->length);
  }
  return out;
}
// One writer step: what the writer would seal next, as the parts handed to it.
std::vector<Bytes> step(SendQueue& q) {
  std::vector<Bytes> parts;
  q.take(kBulkPiece, [&](ByteSpan b) { parts.emplace_back(b.begin(), b.end()); });
  return parts;
}

TEST(SendQueue, ARequestFrameGoesOutNextBehindAQueueFullOfVotes) {
  SendQueue q;
  // Vote gossip (stream 3) well past the writer's high water, numbered in its payloads.
  const size_t votes = 2 * kWriterHighWater / 300;
  for (size_t i = 0; i < votes; ++i) {
    Bytes v(280 + i % 40, uint8_t(i));
    v[0] = uint8_t(i >> 8);
    push(q, true, 3, v);
  }
  const size_t bulk_before = q.bulk_bytes();
  EXPECT_GT(bulk_before, kWriterHighWater);
  EXPECT_EQ(q.priority_bytes(), 0u);

  // The writer has taken one piece; a block request (stream 5) and a window update come.
  auto first = step(q);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LE(first[0].size(), kBulkPiece);
  const Bytes request(40, 0xAB);
  push(q, false, 5, request);
  q.push(false, header(7, 0));
  EXPECT_EQ(q.priority_bytes(), 2 * yamux::kHeaderSize + request.size());

  auto next = step(q);
  ASSERT_EQ(next.size(), 2u);  // the priority frames, then one more piece of votes
  auto pri = frames(next[0]);
  ASSERT_EQ(pri.size(), 2u);
  EXPECT_EQ(pri[0].sid, 5u);
  EXPECT_EQ(pri[0].payload, request);
  EXPECT_EQ(pri[1].sid, 7u);
  EXPECT_EQ(q.priority_bytes(), 0u);

  // Every vote comes out whole, in order, a piece at a time.
  std::vector<Frame> all = frames(first[0]);
  for (auto& f : frames(next[1])) all.push_back(f);
  while (!q.empty()) {
    auto parts = step(q);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_LE(parts[0].size(), kBulkPiece);
    for (auto& f : frames(parts[0])) all.push_back(f);
  }
  ASSERT_EQ(all.size(), votes);
  for (size_t i = 0; i < votes; ++i) {
    EXPECT_EQ(all[i].sid, 3u);
    ASSERT_EQ(all[i].payload.size(), 280 + i % 40);
    EXPECT_EQ(all[i].payload[0], uint8_t(i >> 8));
    EXPECT_EQ(all[i].payload[1], uint8_t(i));
  }
  EXPECT_EQ(q.bulk_bytes(), 0u);
}

TEST(SendQueue, ABulkFrameLargerThanAPieceGoesWhole) {
  SendQueue q;
  push(q, true, 3, Bytes(kBulkPiece * 2, 1));
  push(q, true, 3, Bytes(10, 2));
  auto parts = step(q);
  ASSERT_EQ(parts.size(), 1u);
  auto f = frames(parts[0]);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload.size(), kBulkPiece * 2);
  EXPECT_EQ(frames(step(q).at(0)).size(), 1u);
  EXPECT_TRUE(q.empty());
}

TEST(GossipQueue, BlocksLeaveBeforeQueuedVotesAndEachClassIsCountedApart) {
  GossipQueue q;
  auto frame = [](uint8_t tag, size_t n) { return std::make_shared<const Bytes>(n, tag); };
  for (uint8_t i = 0; i < 5; ++i) q.push(frame(i, 100), true);
  q.push(frame(0xB0, 1000), false);
  q.push(frame(0xB1, 1000), false);
  EXPECT_EQ(q.bulk_bytes(), 500u);
  EXPECT_EQ(q.priority_bytes(), 2000u);
  std::vector<std::pair<uint8_t, bool>> order;
  while (!q.empty()) {
    auto [f, bulk] = q.pop();
    order.push_back({(*f)[0], bulk});
  }
  const std::vector<std::pair<uint8_t, bool>> expect{{0xB0, false}, {0xB1, false}, {0, true}, {1, true},
                                                     {2, true},     {3, true},      {4, true}};
  EXPECT_EQ(order, expect);
  EXPECT_EQ(q.bulk_bytes() + q.priority_bytes(), 0u);
}

}  // namespace
}  // namespace vesk_p2p
