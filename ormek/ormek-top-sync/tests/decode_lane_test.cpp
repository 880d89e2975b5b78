// The decode lane: batches come back decoded in the order they went in, a failed decode
// loses its batch only, and closing waits for the batch being decoded and drops the rest.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_top_sync/block_sync/decode_lane.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;
using answers::ChunkAnswer;

std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate() {
  return std::make_shared<const ormek_pipeline::chain::ProducerGate>(sv_test::test_gate());
}

std::vector<ChunkAnswer> batch_of(uint64_t start) { return {ChunkAnswer{"p", start, std::nullopt}}; }

// A decode each call of which waits until the test lets it go; the calls are told apart by
// the first answer's start.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> started, ended;
  uint64_t let_go = 0;  // calls allowed to finish
  bool fail_next = false;

  DecodeLane::Decode decode() {
    return [this](const std::vector<ChunkAnswer>& batch, const ormek_pipeline::chain::ProducerGate&,
                  const verify::LogFn& log) -> std::optional<answers::DecodedAnswers> {
      std::unique_lock lk(mu);
      started.push_back(batch.front().start);
      cv.notify_all();
      cv.wait(lk, [&] { return let_go >= started.size(); });
      ended.push_back(batch.front().start);
      log("decoded " + std::to_string(batch.front().start));
      if (fail_next) {
        fail_next = false;
        throw std::runtime_error("pool gone");
      }
      return answers::DecodedAnswers{std::vector<verify::Headers>(batch.size()),
                                     std::vector<verify::HeightRange>(batch.size()),
                                     {}};  // no ids: whoever stores the headers makes them
    };
  }
  void release(uint64_t n) {
    std::lock_guard lk(mu);
    let_go += n;
    cv.notify_all();
  }
  bool wait_started(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return started.size() >= n; });
  }
};

// Takes done batches until `n` came back (or 60 s pass).
std::vector<DecodedBatch> take(DecodeLane& lane, size_t n) {
  std::vector<DecodedBatch> got;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (got.size() < n && std::chrono::steady_clock::now() < end) {
    for (auto& b : lane.take_done()) got.push_back(std::move(b));
    std::this_thread::sleep_for(1ms);
  }
  return got;
}

}  // namespace

TEST(DecodeLane, BatchesComeBackInTheOrderTheyWentIn) {
  Held held;
  DecodeLane lane(held.decode());
  for (uint64_t s : {10, 20, 30}) ASSERT_TRUE(lane.submit(batch_of(s), gate(), {}));
  ASSERT_TRUE(held.wait_started(1));
  // Nothing comes back while the oldest batch is still being decoded.
  EXPECT_TRUE(lane.take_done().empty());
  EXPECT_EQ(lane.waiting(), 3u);
  held.release(3);
  const auto got = take(lane, 3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].answers.front().start, 10 * (i + 1));
    ASSERT_TRUE(got[i].headers);
    EXPECT_EQ(got[i].lines, std::vector<std::string>{"decoded " + std::to_string(10 * (i + 1))});
  }
  EXPECT_EQ(lane.waiting(), 0u);
}

TEST(DecodeLane, AFailedDecodeLosesItsBatchOnly) {
  Held held;
  held.fail_next = true;
  DecodeLane lane(held.decode());
  ASSERT_TRUE(lane.submit(batch_of(1), gate(), {}));
  ASSERT_TRUE(lane.submit(batch_of(2), gate(), {}));
  held.release(2);
  const auto got = take(lane, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].headers);
  EXPECT_EQ(got[0].error, "pool gone");
  EXPECT_EQ(got[0].answers.front().start, 1u);
  ASSERT_TRUE(got[1].headers);
  EXPECT_EQ(got[1].headers->size(), 1u);
}

// The end of a run waits for the batch being decoded and drops the ones behind it: once
// close has returned, no header is checked for the run and nothing comes back.
TEST(DecodeLane, CloseWaitsForTheBatchBeingDecodedAndDropsTheRest) {
  Held held;
  DecodeLane lane(held.decode());
  ASSERT_TRUE(lane.submit(batch_of(1), gate(), {}));
  ASSERT_TRUE(lane.submit(batch_of(2), gate(), {}));
  ASSERT_TRUE(held.wait_started(1));
  std::vector<uint64_t> ended_when_closed;
  std::thread closer([&] {
    lane.close();
    std::lock_guard lk(held.mu);
    ended_when_closed = held.ended;
  });
  // The lane reads as closed once close has begun; only then may the decode finish.
  while (lane.waiting() != 0) std::this_thread::yield();
  held.release(2);
  closer.join();
  EXPECT_EQ(ended_when_closed, std::vector<uint64_t>{1});
  {
    std::lock_guard lk(held.mu);
    EXPECT_EQ(held.started, std::vector<uint64_t>{1});  // the second batch never started
  }
  EXPECT_TRUE(lane.take_done().empty());
  auto late = batch_of(3);
  EXPECT_FALSE(lane.submit(std::move(late), gate(), {}));
  ASSERT_EQ(late.size(), 1u);  // a refused batch is left with the caller
  EXPECT_EQ(late.front().start, 3u);
  lane.close();  // again: nothing happens
}

// The lane's own decode is the batch decode: the pages' headers under the gate, their
// height ranges, and its "[LANE3]" line kept with the batch for the driver to write.
TEST(DecodeLane, DefaultDecodeChecksThePagesAndKeepsItsLine) {
  auto page = [](uint64_t from, uint64_t to) {
    return sv_test::tagged('V', sv_test::zstd_of(ormek_header::encode_v1_header_page(sv_test::gated_chain(from, to))));
  };
  DecodeLane lane;
  std::vector<ChunkAnswer> batch = {{"p", 1, page(1, 4)}, {"q", 9, std::nullopt}};
  ASSERT_TRUE(lane.submit(std::move(batch), gate(), {}));
  const auto got = take(lane, 1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].headers);
  EXPECT_EQ((*got[0].headers)[0].size(), 4u);
  EXPECT_TRUE((*got[0].headers)[1].empty());
  // The heights each answer's bytes carry come back with it (none for no answer).
  ASSERT_EQ(got[0].ranges.size(), 2u);
  EXPECT_EQ(got[0].ranges[0], (std::optional<std::pair<uint64_t, uint64_t>>{{1, 4}}));
  EXPECT_FALSE(got[0].ranges[1]);
  ASSERT_FALSE(got[0].lines.empty());
  EXPECT_EQ(got[0].lines.back().rfind("[LANE3] batched decode: 2 pages in ", 0), 0u);
}
