// The chain-log rule: append in order, hold what failed, refuse to go on until it lands.
#include "ormek_node/arms/chain_log_append.hpp"

#include "fmt/format.h"

namespace ormek_node::arms {

std::vector<ChainLogAppend::Record> ChainLogAppend::flush() {
  std::vector<Record> done;
  while (!backlog_.empty()) {
    auto& [h, bytes] = backlog_.front();
    auto r = append_(vesk_core::ByteSpan(bytes));
    if (!r.ok()) {
      // One line per failure stretch start and then every 1,000th retry, so a full disk
      // does not flood the console at the tick rate.
      if (failures_ % 1000 == 0) fmt::print(err_, "\U0001f534 chain log append FAILED at H={} \u2014 {}\n", h, r.error());
      ++failures_;
      return done;
    }
    unsynced_ = true;
    done.push_back(std::move(backlog_.front()));
    backlog_.pop_front();
  }
  failures_ = 0;
  return done;
}

std::vector<ChainLogAppend::Record> ChainLogAppend::append(uint64_t height, vesk_core::Bytes record) {
  backlog_.emplace_back(height, std::move(record));
  return flush();
}

std::vector<ChainLogAppend::Record> ChainLogAppend::retry() { return flush(); }

vesk_core::Result<void, std::string> ChainLogAppend::sync() {
  if (!unsynced_ || !sync_) return {};
  if (auto r = sync_(); !r.ok()) return r;
  unsynced_ = false;
  ++syncs_;
  return {};
}

}  // namespace ormek_node::arms
