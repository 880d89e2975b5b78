// The commit buffer: sort, de-duplicate, commit the run that continues the frontier.
#include "ormek_top_sync/block_sync/commit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ormek_top_base/log.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top_sync::block_sync::commit {

using ormek_block_store::BlockStore;
using ormek_header::OrmekBlockHeaderV0;

namespace {

std::optional<std::string> env_value(const char* name) { return vesk_core::env_get(name); }

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

bool iequal_false(std::string_view v) {
  constexpr std::string_view word = "false";
  if (v.size() != word.size()) return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (char(v[i] | 0x20) != word[i]) return false;
  return true;
}

}  // namespace

bool commit_truth(std::optional<std::string_view> value, bool fallback) noexcept {
  if (!value || !vesk_core::is_valid_utf8(*value)) return fallback;
  return !(*value == "0" || iequal_false(*value));
}

uint64_t commit_batch(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultBatch;
  auto n = vesk_core::parse_unsigned(*value);
  if (!n) return kDefaultBatch;
  return std::clamp(*n, kMinBatch, kMaxBatch);
}

CommitConfig CommitConfig::from_env() {
  CommitConfig c;
  c.batch = commit_batch(view(env_value("ORMEK_COMMIT_BATCH")));
  c.fsync = commit_truth(view(env_value("ORMEK_COMMIT_FSYNC")), true);
  c.bulk = commit_truth(view(env_value("ORMEK_COMMIT_BULK")), true);
  c.trusted = commit_truth(view(env_value("ORMEK_COMMIT_TRUSTED")), false);
  c.trusted_prefix = commit_truth(view(env_value("ORMEK_COMMIT_TRUSTED_PREFIX")), false);
  return c;
}

size_t header_payload_bytes(const OrmekBlockHeaderV0& h) noexcept {
  size_t n = h.merge_parents.size() * 32 + h.nonce_sqisign.bytes.size() + h.vdf_proof.y.size() +
             h.vdf_proof.pi.size() + h.state_transition_proof.bytes.size() +
             h.veskc_artifact_proof.sqisign_sig.size() + h.veskc_artifact_proof.sqisign_pubkey.size() +
             h.producer_sig.bytes.size();
  for (const auto& e : h.extensions) n += e.data.size() + 8;
  return n;
}

CommitBuffer::CommitBuffer(const CommitConfig& config) : log(ormek_top_base::log_line), config_(config) {
  pending_.reserve(size_t(config_.batch));
  pending_ids_.reserve(size_t(config_.batch));
}

uint64_t CommitBuffer::push_slice(BlockStore& store, std::span<const OrmekBlockHeaderV0> headers) {
  const size_t at = pending_ids_.size();
  pending_ids_.resize(at + headers.size());
  ormek_header::hash_headers(headers, pending_ids_.data() + at);
  for (const auto& h : headers) {
    if (pending_.empty() || h.height < pending_low_) pending_low_ = h.height;
    pending_.push_back(h);
    pending_payload_ += header_payload_bytes(h);
  }
  return push_done(store);
}

uint64_t CommitBuffer::push_slice(BlockStore& store, std::vector<OrmekBlockHeaderV0>&& headers) {
  return push_slice(store, std::move(headers), {});
}

uint64_t CommitBuffer::push_slice(BlockStore& store, std::vector<OrmekBlockHeaderV0>&& headers,
                                  std::vector<vesk_core::Hash32>&& ids) {
  if (ids.size() != headers.size()) {
    ids.assign(headers.size(), vesk_core::Hash32{});
    ormek_header::hash_headers(headers, ids.data());
  }
  pending_ids_.insert(pending_ids_.end(), ids.begin(), ids.end());
  ids.clear();
  for (auto& h : headers) {
    pending_payload_ += header_payload_bytes(h);
    if (pending_.empty() || h.height < pending_low_) pending_low_ = h.height;
    pending_.push_back(std::move(h));
  }
  headers.clear();
  return push_done(store);
}

uint64_t CommitBuffer::push_done(BlockStore& store) {
  if (pending_.size() >= config_.batch || pending_payload_ > config_.max_waiting_payload) return flush(store);
  return 0;
}

EngineSwitches EngineSwitches::of(const BlockStore& store) {
  vesk_db::Database db = store.db_handle();
  return EngineSwitches{[db](bool defer) mutable { db.set_defer_compaction(defer); },
                        [db](uint64_t limit) mutable { db.set_max_wal_bytes(limit); }};
}

void CommitBuffer::arm(BlockStore& store) const { arm(EngineSwitches::of(store)); }

void CommitBuffer::arm(const EngineSwitches& engine) const {
  if (!config_.bulk) return;
  engine.defer_compaction(true);
  engine.max_wal_bytes(ormek_block_store::kBulkLoadWalBytes);
}

uint64_t CommitBuffer::flush(BlockStore& store) {
  if (pending_.empty()) return 0;
  // The headers are large: sorting them moved each one many times, which held the commit
  // for most of its time. Their heights are sorted with their places instead (ties by
  // place, so the first arrival of a height comes first and wins), and each header kept is
  // moved once.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(pending_.size());
  for (size_t i = 0; i < pending_.size(); ++i) order.emplace_back(pending_[i].height, i);
  if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              order.end());
  const uint64_t k = store.synced;
  const auto c = std::partition_point(order.begin(), order.end(), [k](const auto& e) { return e.first < k; });
  auto l = c;
  while (l != order.end() && l->first == k + uint64_t(l - c)) ++l;

  // Each header goes with its own id, wherever it moves.
  std::vector<OrmekBlockHeaderV0> run;
  std::vector<vesk_core::Hash32> run_ids;
  run.reserve(size_t(l - c));
  run_ids.reserve(size_t(l - c));
  for (auto it = c; it != l; ++it) {
    run.push_back(std::move(pending_[it->second]));
    run_ids.push_back(pending_ids_[it->second]);
  }
  std::vector<OrmekBlockHeaderV0> rest;
  std::vector<vesk_core::Hash32> rest_ids;
  rest.reserve(size_t(order.end() - l));
  rest_ids.reserve(size_t(order.end() - l));
  pending_payload_ = 0;
  for (auto it = l; it != order.end(); ++it) {
    rest.push_back(std::move(pending_[it->second]));
    rest_ids.push_back(pending_ids_[it->second]);
    pending_payload_ += header_payload_bytes(rest.back());
  }
  // Back into the buffer's own storage, which keeps its room for a batch.
  pending_.clear();
  pending_.insert(pending_.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  pending_ids_.assign(rest_ids.begin(), rest_ids.end());
  if (!pending_.empty()) pending_low_ = pending_.front().height;  // in height order
  if (pending_.size() > config_.max_waiting_headers || pending_payload_ > config_.max_waiting_payload) {
    // Too much waits above a gap: let it go and fetch it again once the gap is filled.
    pending_.clear();
    pending_ids_.clear();
    pending_payload_ = 0;
  }
  if (run.empty()) return 0;

  const bool trusted = config_.trusted || (config_.trusted_prefix && store.fold_anchor &&
                                           store.fold_anchor->height != 0 &&
                                           run.back().height <= store.fold_anchor->height);
  auto r = trusted ? store.commit_bulk_trusted_durable(run, run_ids, config_.fsync)
                   : store.commit_batch_durable(run, run_ids, config_.fsync);
  if (!r.ok()) {
    if (log) log(fmt::format("[commit] durable batch failed ({} blocks): {}", run.size(), r.error()));
    return 0;
  }
  committed_ += *r;
  return *r;
}

void CommitBuffer::finish(BlockStore& store) {
  flush(store);
  if (config_.bulk) {
    if (auto r = store.compact_to_tip(); !r.ok() && log)
      log(fmt::format("[commit] compact_to_tip at finish failed: {}", r.error()));
  }
  if (auto r = store.sync_wal(); !r.ok() && log) log(fmt::format("[commit] sync at finish failed: {}", r.error()));
}

bool BulkMode::near_tip(uint64_t synced, uint64_t chunk, uint64_t network_tip) noexcept {
  const uint64_t reach = chunk > UINT64_MAX / 4 ? UINT64_MAX : 4 * chunk;
  return (synced > UINT64_MAX - reach ? UINT64_MAX : synced + reach) >= network_tip;
}

BulkMode::Move BulkMode::step(CommitBuffer& buffer, BlockStore& store, uint64_t network_tip, uint64_t chunk,
                              const EngineSwitches& engine) {
  if (near_tip(store.synced, chunk, network_tip)) {
    if (!on_) return Move::none;
    buffer.finish(store);
    engine.defer_compaction(false);
    engine.max_wal_bytes(kTipWalBytes);
    on_ = false;
    return Move::left;
  }
  if (on_) return Move::none;
  // The mode turns on whatever the buffer's setting; only that setting arms the engine.
  buffer.arm(engine);
  on_ = true;
  return Move::entered;
}

std::optional<double> BulkMode::sample(uint64_t committed, Clock::time_point now) {
  if (!sampled_at_) {
    sampled_at_ = now;
    sampled_committed_ = committed;
    return std::nullopt;
  }
  const std::chrono::duration<double> elapsed = now - *sampled_at_;
  if (elapsed < std::chrono::milliseconds(500)) return std::nullopt;
  const double rate = committed < sampled_committed_ ? 0.0 : double(committed - sampled_committed_) / elapsed.count();
  sampled_at_ = now;
  sampled_committed_ = committed;
  return rate;
}

}  // namespace ormek_top_sync::block_sync::commit
