// The chunk answers' decode, off the driver's task. Each pass hands the answers it took
// over as one batch; the lane's own thread decodes the batches one after another (the
// header checks of a batch spread over the data-parallel pool), and the driver takes the
// decoded batches back at a later pass, in the order it handed them over. The driver
// keeps stepping meanwhile: requests, gossip, bookkeeping and the commit of the batch
// before go on while a batch is decoded.
//
// Ownership: a lane belongs to one driver run. `close` (also run by the destructor)
// drops the batches not yet started, waits for the one being decoded, and ends the
// thread; after it no header is checked on the run's behalf and `take_done` gives
// nothing. The driver closes its lane before it reports its end.
//
// What waits here is bounded by the requests in flight: answers are counted in flight
// until the driver takes them back and classifies them.
//
// Threads: `submit`, `take_done`, `waiting` and `close` are for the lane's owner (the
// driver's task); the decode function runs on the lane's thread only and must not touch
// the driver's state. Its log lines are kept with the batch and written by the owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_top_sync/block_sync/answers.hpp"

namespace ormek_top_sync::block_sync {

// One batch back from the lane.
struct DecodedBatch {
  std::vector<answers::ChunkAnswer> answers;
  std::optional<std::vector<verify::Headers>> headers;  // per answer; none: the job failed (the batch is lost)
  // Per answer, the ids of its headers (`ids[a][i]` is the id of `(*headers)[a][i]`), made
  // once for their checks; filled whenever `headers` is.
  std::vector<std::vector<verify::Hash32>> ids;
  // Per answer, the lowest and highest height its bytes carry (`verify::header_height_range`),
  // from the same decode; filled whenever `headers` is.
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> ranges;
  std::string error;                                     // why the job failed
  std::vector<std::string> lines;                        // the decode's log lines, in order
  answers::Clock::time_point taken_at{};                 // when the driver took the answers in
};

class DecodeLane {
 public:
  using Decode = std::function<std::optional<answers::DecodedAnswers>(
      const std::vector<answers::ChunkAnswer>&, const ormek_pipeline::chain::ProducerGate&, const verify::LogFn&)>;

  // `decode` runs on the lane's thread; by default `answers::decode_batch`.
  explicit DecodeLane(Decode decode = {});
  ~DecodeLane();
  DecodeLane(const DecodeLane&) = delete;
  DecodeLane& operator=(const DecodeLane&) = delete;

  // Hands a batch over, to be checked under `gate`. False once closed (or without a
  // gate); `batch` is then left as it was.
  bool submit(std::vector<answers::ChunkAnswer>&& batch, std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate,
              answers::Clock::time_point taken_at);
  // The decoded batches at the head of the line, oldest first, up to the first one not
  // decoded yet. Nothing once closed.
  std::vector<DecodedBatch> take_done();
  // Batches handed over and not taken back yet.
  size_t waiting() const;
  // Drops what has not started, waits for the batch being decoded, ends the thread.
  // Idempotent.
  void close();

 private:
  struct Line;
  std::shared_ptr<Line> line_;
  std::thread thread_;
};

}  // namespace ormek_top_sync::block_sync
