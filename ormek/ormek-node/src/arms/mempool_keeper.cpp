#include "ormek_node/arms/mempool_keeper.hpp"

#include <set>

#include "fmt/format.h"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_tx/tx_codec.hpp"

namespace ormek_node::arms {

MempoolKeeper::MempoolKeeper(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, std::filesystem::path dir,
                             std::FILE* err, std::shared_ptr<mempool_journal::Journal> journal)
    : mempool_(std::move(mempool)), err_(err), journal_(std::move(journal)) {
  if (mempool_ && !dir.empty()) {
    try {
      saver_ = std::make_unique<mempool_file::Saver>(std::move(dir), err,
                                                     [m = mempool_] { return m->pending_copy(); });
    } catch (const std::exception& e) {
      fmt::print(err_, "\u26a0 mempool file: no writer thread ({}); waiting transactions are not kept\n", e.what());
    }
  }
}

void MempoolKeeper::restore(const ormek_state::OrmekState& settled) {
  if (!mempool_) return;
  if (journal_) {
    // What the API accepted before the last stop or crash, in the order it came.
    auto txs = journal_->take_recovered();
    if (!txs.empty()) {
      const size_t read = txs.size();
      std::erase_if(txs, [&](const ormek_tx::SignedTx& t) { return ormek_state::is_applied(settled, ormek_tx::OrmekTx::hash(t.tx)); });
      const size_t applied = read - txs.size();
      const auto o = mempool_->ingest(std::move(txs));
      fmt::print(err_, "💾 mempool journal: {} transaction(s) read, {} already applied, {} back in the mempool\n",
                 read, applied, o.accepted);
    }
  }
  if (saver_) restore_file(settled);
  if (journal_) settle(settled, nullptr);
}

void MempoolKeeper::settle(const ormek_state::OrmekState& settled, const ormek_pipeline::mint::HeldTxs* held) {
  std::set<vesk_core::Hash32> held_ids;
  if (held)
    for (const auto& t : held->copy()) held_ids.insert(ormek_tx::OrmekTx::hash(t.tx));
  // Kept while it waits here or in an own unsettled block and the chain has not applied it.
  journal_->settle([&](const vesk_core::Hash32& id) {
    return !ormek_state::is_applied(settled, id) && (mempool_->contains(id) || held_ids.contains(id));
  });
}

void MempoolKeeper::restore_file(const ormek_state::OrmekState& settled) {
  auto r = mempool_file::read(saver_->dir());
  if (r.error)
    fmt::print(err_, "\u26a0 mempool file {}: {}; kept what was readable before it\n", mempool_file::kFileName,
               *r.error);
  if (r.skipped) fmt::print(err_, "\u26a0 mempool file: {} damaged entr{} skipped\n", r.skipped, r.skipped == 1 ? "y" : "ies");
  if (r.txs.empty()) return;
  const size_t read = r.txs.size();
  std::erase_if(r.txs, [&](const ormek_tx::SignedTx& t) { return ormek_state::is_applied(settled, ormek_tx::OrmekTx::hash(t.tx)); });
  const size_t applied = read - r.txs.size();
  const auto o = mempool_->ingest(std::move(r.txs));
  fmt::print(err_, "\U0001f4be mempool file: {} transaction(s) read, {} already applied, {} back in the mempool\n", read,
             applied, o.accepted);
}

std::vector<ormek_tx::SignedTx> MempoolKeeper::on_heartbeat(const ormek_pipeline::block::ChainTip& tip, const ormek_pipeline::mint::HeldTxs& held,
                                                           Instant now) {
  std::vector<ormek_tx::SignedTx> announce;
  if (!mempool_) return announce;
  const uint64_t final_height = tip.next_height();
  mempool_->note_final_height(final_height);
  if (connect_sweep_ || !swept_at_ || final_height >= *swept_at_ + kSweepEvery) {
    connect_sweep_ = false;
    swept_at_ = final_height;
    announce = mempool_->sweep([&](const vesk_core::Hash32& id) { return ormek_state::is_applied(tip.state, id); },
                               final_height, kAnnounceMax);
  }
  if (journal_ && now - settled_at_ >= kSettleEvery) {
    settled_at_ = now;
    settle(tip.state, &held);
  }
  if (saver_) {
    const std::pair<uint64_t, uint64_t> now_at{mempool_->changes(), held.version()};
    if (written_ != now_at && now - written_at_ >= kWriteEvery) {
      written_ = now_at;
      written_at_ = now;
      saver_->offer(held.copy());
    }
  }
  return announce;
}

void MempoolKeeper::at_stop(const ormek_pipeline::mint::HeldTxs& held) {
  if (!mempool_ || !saver_) return;
  (void)saver_->write_now(held.copy());
}

}  // namespace ormek_node::arms
