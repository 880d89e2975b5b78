#include "ormek_api/node_seam.hpp"

#include "ormek_narwhal_mempool/backend.hpp"

namespace ormek_api {

namespace {

class BackendPort final : public MempoolPort {
 public:
  explicit BackendPort(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> b) : backend_(std::move(b)) {}
  uint64_t ingest(std::vector<ormek_tx::SignedTx> txs) override { return backend_->ingest(std::move(txs)).accepted; }
  bool contains(const Hash32& id) const override { return backend_->contains(id); }
  std::optional<uint64_t> first_seen_height(const Hash32& id) const override { return backend_->first_seen_height(id); }

 private:
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend_;
};

}  // namespace

std::shared_ptr<MempoolPort> mempool_port(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend) {
  return std::make_shared<BackendPort>(std::move(backend));
}

void blocks_applied(const AppState& state, std::shared_ptr<const ormek_state::OrmekState> ledger, uint64_t height) {
  // The height is set with the ledger, under the copy's lock (publish_state_change).
  publish_state_change(*state.events, *state.state, std::move(ledger), height);
}

}  // namespace ormek_api
