#include "ormek_api/app_state.hpp"

#include "ormek_api/height.hpp"
#include "ormek_api/recent_blocks.hpp"
#include "ormek_api/search_memory.hpp"
#include "ormek_state/ledger.hpp"

namespace ormek_api {

LedgerCopy::LedgerCopy(std::shared_ptr<const ormek_state::OrmekState> initial) : cur_(std::move(initial)) {}

std::shared_ptr<const ormek_state::OrmekState> LedgerCopy::load() const {
  vesk_core::MutexLock lock(mu_);
  return cur_;
}

LedgerCopy::At LedgerCopy::load_at() const {
  vesk_core::MutexLock lock(mu_);
  return At{cur_, height::get()};
}

void LedgerCopy::store(std::shared_ptr<const ormek_state::OrmekState> next) {
  std::shared_ptr<const ormek_state::OrmekState> old;
  {
    vesk_core::MutexLock lock(mu_);
    old = std::exchange(cur_, std::move(next));
  }
  // `old` is released here, outside the lock: freeing a ledger may take a while.
}

void LedgerCopy::store(std::shared_ptr<const ormek_state::OrmekState> next, uint64_t height) {
  std::shared_ptr<const ormek_state::OrmekState> old;
  {
    vesk_core::MutexLock lock(mu_);
    old = std::exchange(cur_, std::move(next));
    height::set(height);
  }
}

void MempoolPort::ingest_kept(ormek_tx::SignedTx tx, KeptDone done) {
  std::vector<ormek_tx::SignedTx> one;
  one.push_back(std::move(tx));
  done(ingest(std::move(one)) > 0 ? Kept::admitted : Kept::refused);
}

AppState AppState::with_defaults(std::shared_ptr<MempoolPort> mempool) {
  AppState s;
  s.mempool = std::move(mempool);
  s.state = std::make_shared<LedgerCopy>(std::make_shared<const ormek_state::OrmekState>());
  s.finality_certificate = std::make_shared<JsonSlot>();
  s.tip_proof = std::make_shared<JsonSlot>();
  s.events = std::make_shared<events::EventBus>();
  s.webhooks = events::WebhookRegistry::from_env();
  s.search = std::make_shared<search::SharedSearch>(std::make_unique<search::MemorySearchEngine>());
  s.dag_snapshot = std::make_shared<deruvarav::DagSnapshotBridge>();
  s.recent_blocks = std::make_shared<RecentBlocks>();
  return s;
}

void publish_state_change(events::EventBus& bus, LedgerCopy& copy,
                          std::shared_ptr<const ormek_state::OrmekState> next, uint64_t height) {
  uint64_t prev = bus.last_height.exchange(height);
  std::vector<events::Event> out;
  if (height > prev && height - prev <= events::MAX_DIFF_STEP && bus.state_streams.load() != 0) {
    uint64_t ts = now_ms();
    auto old = copy.load();
    out = events::state_events(*old, *next, height, ts);
  }
  copy.store(std::move(next), height);
  for (auto& e : out) bus.publish(std::move(e));
}

}  // namespace ormek_api
