#include "ormek_top_sync/block_sync/decode_lane.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "vesk_core/thread_name.hpp"

namespace ormek_top_sync::block_sync {

struct DecodeLane::Line {
  struct Job {
    DecodedBatch batch;
    std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate;
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Oldest first; the thread decodes the first job not done, the owner takes done ones
  // from the front.
  std::deque<Job> jobs;
  size_t next = 0;  // index in `jobs` of the first job not decoded yet
  bool closed = false;
  Decode decode;
};

namespace {

// A decode that hands back ids gives one per header it kept, or none for an answer (then
// whoever stores its headers makes them).
bool ids_match(answers::DecodedAnswers& got) {
  if (got.ids.empty()) got.ids.resize(got.headers.size());
  if (got.ids.size() != got.headers.size()) return false;
  for (size_t a = 0; a < got.headers.size(); ++a)
    if (!got.ids[a].empty() && got.ids[a].size() != got.headers[a].size()) return false;
  return true;
}

}  // namespace

DecodeLane::DecodeLane(Decode decode) : line_(std::make_shared<Line>()) {
  line_->decode = decode ? std::move(decode) : Decode(answers::decode_batch);
  thread_ = std::thread([line = line_] {
    vesk_core::set_current_thread_name("sync-decode");
    std::unique_lock lk(line->mu);
    for (;;) {
      line->cv.wait(lk, [&] { return line->closed || line->next < line->jobs.size(); });
      if (line->closed) return;
      // The job stays where it is (the owner only takes done jobs from the front, and
      // only this thread marks them done), so it is read and written outside the lock.
      Line::Job& job = line->jobs[line->next];
      lk.unlock();
      std::mutex lines_mu;
      std::vector<std::string> lines;
      const verify::LogFn log = [&](std::string l) {
        std::lock_guard g(lines_mu);
        lines.push_back(std::move(l));
      };
      std::optional<std::vector<verify::Headers>> headers;
      std::vector<std::optional<std::pair<uint64_t, uint64_t>>> ranges;
      std::vector<std::vector<verify::Hash32>> ids;
      std::string error;
      try {
        if (auto got = line->decode(job.batch.answers, *job.gate, log);
            got && got->headers.size() == job.batch.answers.size() &&
            got->ranges.size() == job.batch.answers.size() && ids_match(*got)) {
          headers = std::move(got->headers);
          ranges = std::move(got->ranges);
          ids = std::move(got->ids);
        } else {
          error = "decode job failed";
        }
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "decode job failed";
      }
      lk.lock();
      job.batch.headers = std::move(headers);
      job.batch.ranges = std::move(ranges);
      job.batch.ids = std::move(ids);
      job.batch.error = std::move(error);
      job.batch.lines = std::move(lines);
      job.gate.reset();
      job.done = true;
      ++line->next;
      line->cv.notify_all();
    }
  });
}

DecodeLane::~DecodeLane() { close(); }

bool DecodeLane::submit(std::vector<answers::ChunkAnswer>&& batch,
                        std::shared_ptr<const ormek_pipeline::chain::ProducerGate> gate,
                        answers::Clock::time_point taken_at) {
  std::lock_guard lk(line_->mu);
  if (line_->closed || !gate) return false;
  Line::Job job;
  job.batch.answers = std::move(batch);
  job.batch.taken_at = taken_at;
  job.gate = std::move(gate);
  line_->jobs.push_back(std::move(job));
  line_->cv.notify_all();
  return true;
}

std::vector<DecodedBatch> DecodeLane::take_done() {
  std::vector<DecodedBatch> out;
  std::lock_guard lk(line_->mu);
  if (line_->closed) return out;
  while (!line_->jobs.empty() && line_->jobs.front().done) {
    out.push_back(std::move(line_->jobs.front().batch));
    line_->jobs.pop_front();
    --line_->next;
  }
  return out;
}

size_t DecodeLane::waiting() const {
  std::lock_guard lk(line_->mu);
  return line_->closed ? 0 : line_->jobs.size();
}

void DecodeLane::close() {
  {
    std::lock_guard lk(line_->mu);
    line_->closed = true;
    line_->cv.notify_all();
  }
  // The thread finishes the batch it is decoding, sees the lane closed and ends.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(line_->mu);
  line_->jobs.clear();
  line_->next = 0;
}

}  // namespace ormek_top_sync::block_sync
