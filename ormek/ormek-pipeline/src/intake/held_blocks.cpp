// Waiting blocks and their records: hold, take a run, encode, put back.
#include "ormek_pipeline/held_blocks.hpp"

#include <tbb/parallel_for.h>

namespace ormek_pipeline::intake {

void HeldBlocks::set_record(uint64_t h, std::optional<vesk_core::Bytes> record) {
  if (record && !record->empty())
    raw_.insert_or_assign(h, std::move(*record));
  else
    raw_.erase(h);
}

void HeldBlocks::set_sender(uint64_t h, std::string from) {
  if (from.empty())
    from_.erase(h);
  else
    from_.insert_or_assign(h, std::move(from));
}

std::string HeldBlocks::sender(uint64_t h) const {
  auto it = from_.find(h);
  return it == from_.end() ? std::string() : it->second;
}

size_t held_cost(const ormek_chain_log::block::Block& b, size_t record_bytes) {
  return record_bytes + sizeof(ormek_chain_log::block::Block) +
         b.transition.mutations.size() * sizeof(decltype(b.transition.mutations)::value_type) +
         b.events.size() * sizeof(decltype(b.events)::value_type);
}

std::optional<HeldCharges::Handle> HeldBlocks::charge(const ormek_chain_log::block::Block& b,
                                                      const std::optional<vesk_core::Bytes>& record,
                                                      const std::string& from) {
  if (!charges_) return HeldCharges::Handle{};
  auto c = charges_->charge(from, held_cost(b, record ? record->size() : 0));
  if (!c) ++charges_refused_;
  return c;
}

bool HeldBlocks::would_keep(uint64_t next, uint64_t h) const {
  if (blocks_.contains(h) || h < next || h - next > dag::kPendingSpan) return false;
  return blocks_.size() < dag::kPendingCap || h < blocks_.rbegin()->first;
}

bool HeldBlocks::hold(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                      const std::string& from) {
  if (!would_keep(next, b.height())) return false;
  // Charged only once it is sure to be kept: a block the map would not take costs its
  // sender nothing.
  auto c = charge(b, record, from);
  if (!c) return false;
  return hold_charged(next, std::move(b), std::move(record), std::move(*c), from);
}

bool HeldBlocks::hold_asked(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                            const std::string& from) {
  if (!would_keep(next, b.height())) return false;
  return hold_charged(next, std::move(b), std::move(record), HeldCharges::Handle{}, from);
}

bool HeldBlocks::hold_charged(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                              HeldCharges::Handle charge, std::string from) {
  const uint64_t h = b.height();
  if (blocks_.contains(h)) return false;
  // A full map makes room by dropping its highest block; that block's record and charge
  // go too.
  const std::optional<uint64_t> highest =
      blocks_.size() >= dag::kPendingCap && !blocks_.empty() ? std::optional(blocks_.rbegin()->first) : std::nullopt;
  if (!dag::pending_insert(blocks_, next, h, std::move(b)) || !blocks_.contains(h)) return false;
  if (highest && !blocks_.contains(*highest)) {
    raw_.erase(*highest);
    held_.erase(*highest);
    from_.erase(*highest);
  }
  set_record(h, std::move(record));
  set_sender(h, std::move(from));
  if (charge)
    held_.insert_or_assign(h, std::move(charge));
  else
    held_.erase(h);
  return true;
}

void HeldBlocks::replace(ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                         const std::string& from) {
  replace_charged(std::move(b), std::move(record), HeldCharges::Handle{}, from);
}

void HeldBlocks::replace_charged(ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                                 HeldCharges::Handle charge, std::string from) {
  const uint64_t h = b.height();
  blocks_.insert_or_assign(h, std::move(b));
  set_record(h, std::move(record));
  set_sender(h, std::move(from));
  if (charge)
    held_.insert_or_assign(h, std::move(charge));
  else
    held_.erase(h);
}

HeldBlocks::Run HeldBlocks::take_run(uint64_t start, size_t max) {
  Run run;
  run.start = start;
  for (auto it = blocks_.find(start); it != blocks_.end() && it->first == start + run.blocks.size() && run.blocks.size() < max;) {
    auto r = raw_.find(it->first);
    run.received.push_back(r != raw_.end());
    run.records.emplace_back();
    if (r != raw_.end()) {
      run.records.back().emplace(std::move(r->second));
      raw_.erase(r);
    }
    auto c = held_.find(it->first);
    run.charges.emplace_back();
    if (c != held_.end()) {
      run.charges.back() = std::move(c->second);
      held_.erase(c);
    }
    auto s = from_.find(it->first);
    run.senders.emplace_back();
    if (s != from_.end()) {
      run.senders.back() = std::move(s->second);
      from_.erase(s);
    }
    run.blocks.push_back(std::move(it->second));
    it = blocks_.erase(it);
  }
  return run;
}

size_t HeldBlocks::encode(Run& run) {
  std::vector<size_t> fresh;
  for (size_t i = 0; i < run.blocks.size(); ++i)
    if (!run.records[i] || (run.records[i]->ok() && (*run.records[i])->empty())) fresh.push_back(i);
  if (fresh.size() > 1)
    tbb::parallel_for(size_t(0), fresh.size(),
                      [&](size_t k) { run.records[fresh[k]].emplace(ormek_chain_log::chain_log::encode_record(run.blocks[fresh[k]])); });
  else if (fresh.size() == 1)
    run.records[fresh[0]].emplace(ormek_chain_log::chain_log::encode_record(run.blocks[fresh[0]]));
  size_t usable = 0;
  while (usable < run.blocks.size() && run.records[usable]->ok() && !(*run.records[usable])->empty()) ++usable;
  return usable;
}

void HeldBlocks::put_back(Run& run, size_t from, uint64_t next, bool replace_held) {
  for (size_t i = from; i < run.blocks.size(); ++i) {
    std::optional<vesk_core::Bytes> rec;
    if (run.received[i] && run.records[i] && run.records[i]->ok()) rec = std::move(**run.records[i]);
    HeldCharges::Handle c = i < run.charges.size() ? std::move(run.charges[i]) : HeldCharges::Handle{};
    std::string s = i < run.senders.size() ? std::move(run.senders[i]) : std::string();
    if (replace_held)
      replace_charged(std::move(run.blocks[i]), std::move(rec), std::move(c), std::move(s));
    else
      (void)hold_charged(next, std::move(run.blocks[i]), std::move(rec), std::move(c), std::move(s));
  }
}

void HeldBlocks::drop_below(uint64_t next) {
  while (!blocks_.empty() && blocks_.begin()->first < next) blocks_.erase(blocks_.begin());
  while (!raw_.empty() && raw_.begin()->first < next) raw_.erase(raw_.begin());
  held_.erase(held_.begin(), held_.lower_bound(next));
  from_.erase(from_.begin(), from_.lower_bound(next));
}

}  // namespace ormek_pipeline::intake
