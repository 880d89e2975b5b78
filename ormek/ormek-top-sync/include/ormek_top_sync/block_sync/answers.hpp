// The answer side of the chunk download, one driver tick at a time: the tick's answers are
// decoded in one batch (header checks on the data-parallel pool), then each is classified
// in arrival order: headers, busy, empty or no answer. Classification rests peers that
// misbehave (busy 1 s, no answer 4 s, nothing useful at the frontier 10 s), remembers
// what each peer serves, keeps the frontier counters and writes the "[D]" and "[diag]"
// lines for answers near the frontier; the caller then feeds the scorer and the swarm's
// peer scoring and settles the range in the bookkeeping store with the verdict.
//
// A lost decode batch gives its answers back: `inflight` falls by the batch size and
// every claim of the batch is released, so dispatch never stalls on answers nobody will
// account for.
//
// Per-peer maps hold at most 4,096 peers; `forget_peer` drops a disconnected one. One
// user at a time (the driver's task); no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_sync/block_sync/verify.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top_sync::block_sync::answers {

using Clock = std::chrono::steady_clock;
using vesk_core::Bytes;
using verify::Headers;
using verify::LogFn;

inline constexpr size_t kMaxPeerEntries = 4'096;

struct ChunkAnswer {
  std::string peer;
  uint64_t start = 0;
  std::optional<Bytes> bytes;  // none after a time-out or a transport failure
};

// The driver's fields this step reads and writes.
struct AnswerBook {
  uint64_t inflight = 0;
  uint64_t lead = 0, empty = 0, busy = 0, timeout = 0;
  uint64_t fetched = 0, bytes = 0;
  uint32_t frontier_served = 0, higher_serves = 0, covering_serves = 0;
  Clock::time_point last_reply{};
  std::unordered_map<std::string, Clock::time_point> cooldown_until;
  std::unordered_map<std::string, std::pair<uint64_t, Clock::time_point>> served_top;
  std::unordered_map<uint64_t, Clock::time_point> sent_at;

  // Drops what the maps keep of a peer that left.
  void forget_peer(const std::string& peer);
  // Sets a peer's rest or served top; a new peer beyond 4,096 is not remembered.
  void rest(const std::string& peer, Clock::time_point until);
  void note_served(const std::string& peer, uint64_t top, Clock::time_point at);
  bool resting(const std::string& peer, Clock::time_point now) const;
};

// What the caller does with one classified answer.
struct Verdict {
  bool ok = false;        // m > 0: mark the range fetched with m blocks; else release it
  uint64_t m = 0;         // headers that passed the checks
  double latency_ms = 0;  // since the request was sent, 0 when unknown
  size_t len = 0;         // the answer's length (0 when absent)
  // For m > 0: seconds since the previous answer with headers (the throughput sample's
  // span); 0 when no time passed.
  std::optional<double> span_s;
};

// A batch decoded: per answer, the headers that passed the checks and the heights its
// bytes carry (`verify::header_height_range`), both from one decode of the bytes.
struct DecodedAnswers {
  std::vector<Headers> headers;
  std::vector<verify::HeightRange> ranges;
  // Per answer, the id of each kept header (`ids[a][i]` of `headers[a][i]`); empty, or an
  // answer's empty, when the decode made none.
  std::vector<std::vector<verify::Hash32>> ids;
};

// Decodes and checks every present answer on the pool; an absent answer gives no headers
// and no range. None when the job failed.
std::optional<DecodedAnswers> decode_each(const std::vector<ChunkAnswer>& answers,
                                          const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log);
// decode_each, then "[LANE3] batched decode: {} pages in {} ms" when two or more were
// decoded. None when the job failed (the batch is lost).
std::optional<DecodedAnswers> decode_batch(const std::vector<ChunkAnswer>& answers,
                                           const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log);

// A lost batch: "[sync] ⚠ parallel decode task failed: {} — this batch of replies is
// lost"; `inflight` lowered by the batch size, each claim handed to `release`, `sent_at`
// entries dropped.
void lose_batch(AnswerBook& book, const std::vector<ChunkAnswer>& answers, std::string_view error,
                const std::function<void(uint64_t start)>& release, const LogFn& log);

// Classifies one answer with `m` checked headers against the frontier `synced`.
Verdict classify_answer(AnswerBook& book, const ChunkAnswer& answer, uint64_t m, uint64_t synced, uint64_t chunk,
                        Clock::time_point now, const LogFn& log);
// The same with the answer's height range already read (`verify::header_height_range`).
Verdict classify_answer(AnswerBook& book, const ChunkAnswer& answer, uint64_t m,
                        std::optional<std::pair<uint64_t, uint64_t>> range, uint64_t synced, uint64_t chunk,
                        Clock::time_point now, const LogFn& log);

// Settles a verdict in a bookkeeping store (anything with mark_fetched_n and release).
template <class Store>
void settle(Store& store, uint64_t start, uint64_t chunk, const Verdict& v) {
  if (v.ok)
    store.mark_fetched_n(start, chunk, v.m);
  else
    store.release(start);
}

std::string lead_line(bool lead, uint64_t start, uint64_t got, std::optional<std::pair<uint64_t, uint64_t>> range,
                      size_t bytes, uint64_t synced, uint64_t inflight);
std::string timeout_line(uint64_t start, std::string_view peer, uint64_t synced);
std::string diag_line(uint64_t start, uint64_t got, std::optional<std::pair<uint64_t, uint64_t>> range,
                      uint64_t synced, size_t bytes);

}  // namespace ormek_top_sync::block_sync::answers

// ---- the driver's answer steps, once a pass on the driver's task
namespace ormek_top_sync::block_sync {

struct DriverContext;
class DecodeLane;
struct DecodedBatch;

// Hands the pass's chunk answers to the decode lane as one batch under the process's
// producer gate (a closed lane: the batch is lost, its claims released).
void hand_chunk_answers(DriverContext& ctx, DecodeLane& lane, std::vector<answers::ChunkAnswer> answers,
                        SyncInstant now);
// Takes one decoded batch back: writes its decode lines, classifies each answer and
// settles its range; a failed decode loses the batch. The batch's checked headers with
// their ids, for the commit (an answer decoded without ids has them made here).
verify::KeptHeaders take_decoded_answers(DriverContext& ctx, DecodedBatch batch);
// The commit of a pass's headers: into the commit buffer (which flushes when full), a
// flush of the run that continues the frontier, `commit_tail`, and the advance of the
// synced watermark. Works on the store and the commit buffer only (and the shared state
// under its lock); the driver runs it on a thread of its own and touches neither until it
// has ended.
void commit_headers(DriverContext& ctx, verify::KeptHeaders headers);
// The bulk-ingest step against the shared `network_tip`, then, every 0.5 s or more,
// `commit_rate` and `bulk_mode` into the shared state. Flushes and compacts only when it
// ends bulk mode (`commit_tail_heavy`), which the driver runs as a commit job.
void commit_tail(DriverContext& ctx, SyncInstant now);
bool commit_tail_heavy(DriverContext& ctx);
// Whether headers wait in the commit buffer at or below the synced height: a store write
// outside the commit (a crawl page, say) moved the frontier up to them. Until a flush they
// would wait for the next answer's commit, and the frontier's bookkeeping would ask their
// range again; the driver flushes them as a commit job.
bool commit_waits(const DriverContext& ctx);
// Stores the headers of one crawl answer; the number stored (raises the tip within the
// plausibility rule).
uint64_t take_crawl_answer(DriverContext& ctx, const std::vector<uint8_t>& answer);
// The crawl's answers go through a decode lane of their own: handed over as one batch a
// pass, and stored once decoded (the crawl's time-outs and failures never get here).
void hand_crawl_answers(DecodeLane& lane, std::vector<std::vector<uint8_t>> answers, SyncInstant now);
// Stores the checked headers of a decoded crawl batch, answer by answer as
// `take_crawl_answer` does; the number stored. A failed decode stores nothing.
uint64_t take_crawled(DriverContext& ctx, DecodedBatch batch);
// The 150 ms bookkeeping pass: watermarks, claim sweeps, the parked range, the frontier's
// health, and the publication of the figures and status text.
void frontier_bookkeeping(DriverContext& ctx, SyncInstant now);

}  // namespace ormek_top_sync::block_sync
