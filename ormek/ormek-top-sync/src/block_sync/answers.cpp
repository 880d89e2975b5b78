#include "ormek_top_sync/block_sync/answers.hpp"

#include <exception>
#include <limits>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ormek_top_base/log.hpp"

namespace ormek_top_sync::block_sync::answers {

namespace {

void emit(const LogFn& log, std::string line) {
  if (log)
    log(std::move(line));
  else
    ormek_top_base::log_line(std::move(line));
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
void bump(uint32_t& c) {
  if (c != std::numeric_limits<uint32_t>::max()) ++c;
}

std::string range_debug(std::optional<std::pair<uint64_t, uint64_t>> r) {
  if (!r) return "None";
  return "Some((" + std::to_string(r->first) + ", " + std::to_string(r->second) + "))";
}

}  // namespace

void AnswerBook::forget_peer(const std::string& peer) {
  cooldown_until.erase(peer);
  served_top.erase(peer);
}

void AnswerBook::rest(const std::string& peer, Clock::time_point until) {
  if (auto it = cooldown_until.find(peer); it != cooldown_until.end())
    it->second = until;
  else if (cooldown_until.size() < kMaxPeerEntries)
    cooldown_until.emplace(peer, until);
}

void AnswerBook::note_served(const std::string& peer, uint64_t top, Clock::time_point at) {
  if (auto it = served_top.find(peer); it != served_top.end())
    it->second = {top, at};
  else if (served_top.size() < kMaxPeerEntries)
    served_top.emplace(peer, std::pair{top, at});
}

bool AnswerBook::resting(const std::string& peer, Clock::time_point now) const {
  auto it = cooldown_until.find(peer);
  return it != cooldown_until.end() && now < it->second;
}

std::optional<DecodedAnswers> decode_each(const std::vector<ChunkAnswer>& answers,
                                          const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log) {
  DecodedAnswers out;
  out.headers.resize(answers.size());
  out.ids.resize(answers.size());
  out.ranges.resize(answers.size());
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t(0), answers.size(), [&](size_t i) {
        if (!answers[i].bytes) return;
        auto got = verify::decode_verify_backfill_ranged(*answers[i].bytes, gate, log);
        out.headers[i] = std::move(got.headers);
        out.ids[i] = std::move(got.ids);
        out.ranges[i] = got.range;
      });
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

std::optional<DecodedAnswers> decode_batch(const std::vector<ChunkAnswer>& answers,
                                           const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log) {
  const auto t0 = Clock::now();
  auto out = decode_each(answers, gate, log);
  if (!out) return out;
  if (answers.size() >= 2) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    emit(log, "[LANE3] batched decode: " + std::to_string(answers.size()) + " pages in " + std::to_string(ms) + " ms");
  }
  return out;
}

void lose_batch(AnswerBook& book, const std::vector<ChunkAnswer>& answers, std::string_view error,
                const std::function<void(uint64_t start)>& release, const LogFn& log) {
  emit(log, "[sync] \xE2\x9A\xA0 parallel decode task failed: " + std::string(error) +
                " \xE2\x80\x94 this batch of replies is lost");
  book.inflight = book.inflight > answers.size() ? book.inflight - answers.size() : 0;
  for (const auto& a : answers) {
    book.sent_at.erase(a.start);
    if (release) release(a.start);
  }
}

std::string lead_line(bool lead, uint64_t start, uint64_t got, std::optional<std::pair<uint64_t, uint64_t>> range,
                      size_t bytes, uint64_t synced, uint64_t inflight) {
  const auto [lo, hi] = range.value_or(std::pair<uint64_t, uint64_t>{0, 0});
  return std::string("[D] ") + (lead ? "LEAD" : "EMPTY") + " start=" + std::to_string(start) +
         " got=" + std::to_string(got) + " h=[" + std::to_string(lo) + ".." + std::to_string(hi) +
         "] bytes=" + std::to_string(bytes) + " synced=" + std::to_string(synced) +
         " inflight=" + std::to_string(inflight);
}

std::string timeout_line(uint64_t start, std::string_view peer, uint64_t synced) {
  return "[D] TIMEOUT start=" + std::to_string(start) + " peer=" + std::string(peer.substr(0, 8)) +
         " synced=" + std::to_string(synced);
}

std::string diag_line(uint64_t start, uint64_t got, std::optional<std::pair<uint64_t, uint64_t>> range,
                      uint64_t synced, size_t bytes) {
  const bool covers = range && range->first <= synced && synced <= range->second;
  return "[diag] resp start=" + std::to_string(start) + " got=" + std::to_string(got) + " hdr=" + range_debug(range) +
         " synced=" + std::to_string(synced) + " covers_stuck_height=" + (covers ? "true" : "false") +
         " bytes=" + std::to_string(bytes);
}

Verdict classify_answer(AnswerBook& book, const ChunkAnswer& answer, uint64_t m, uint64_t synced, uint64_t chunk,
                        Clock::time_point now, const LogFn& log) {
  const auto range = answer.bytes ? verify::header_height_range(*answer.bytes) : std::nullopt;
  return classify_answer(book, answer, m, range, synced, chunk, now, log);
}

Verdict classify_answer(AnswerBook& book, const ChunkAnswer& answer, uint64_t m,
                        std::optional<std::pair<uint64_t, uint64_t>> range, uint64_t synced, uint64_t chunk,
                        Clock::time_point now, const LogFn& log) {
  using namespace std::chrono_literals;
  Verdict v;
  v.m = m;
  if (book.inflight > 0) --book.inflight;
  const bool near = answer.start <= sat_add(synced, chunk);
  const uint64_t chunk_floor = chunk ? synced / chunk * chunk : synced;
  if (answer.bytes) {
    const vesk_core::ByteSpan bytes(*answer.bytes);
    v.len = bytes.size();
    book.cooldown_until.erase(answer.peer);
    const bool busy = verify::is_busy_reply(bytes);
    if (busy) ++book.busy;
    const bool covers = range && range->second >= answer.start;
    book.bytes += v.len;
    if (m > 0) {
      ++book.lead;
      v.span_s = std::chrono::duration<double>(now - book.last_reply).count();
      if (*v.span_s < 0) v.span_s = 0.0;
      book.last_reply = now;
      if (range) book.note_served(answer.peer, range->second, now);
    }
    if (m == 0 && !busy && !covers) {
      ++book.empty;
      if (answer.start >= chunk_floor) book.note_served(answer.peer, answer.start ? answer.start - 1 : 0, now);
    }
    if (near) emit(log, lead_line(m > 0, answer.start, m, range, v.len, synced, book.inflight));
    book.fetched += m;
    if (near && covers) bump(book.frontier_served);
    if (m > 0 && synced < answer.start) bump(book.higher_serves);
    if (range && range->first <= synced && synced <= range->second) bump(book.covering_serves);
    if (near) emit(log, diag_line(answer.start, m, range, synced, v.len));
    if (busy)
      book.rest(answer.peer, now + 1s);
    else if (m == 0 && answer.start >= chunk_floor && !covers)
      book.rest(answer.peer, now + 10s);
  } else {
    ++book.timeout;
    if (near) emit(log, timeout_line(answer.start, answer.peer, synced));
    book.rest(answer.peer, now + 4s);
    v.m = 0;
  }
  if (auto it = book.sent_at.find(answer.start); it != book.sent_at.end()) {
    v.latency_ms = std::chrono::duration<double, std::milli>(now - it->second).count();
    book.sent_at.erase(it);
  }
  v.ok = v.m > 0;
  return v;
}

}  // namespace ormek_top_sync::block_sync::answers
