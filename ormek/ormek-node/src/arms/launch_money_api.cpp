// The API launch on the node's runtime.
#define BOOST_ASIO_SEPARATE_COMPILATION 1
#define BOOST_ASIO_NO_DEPRECATED 1
#include "ormek_node/arms/launch_money_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fmt/format.h"
#include "ormek_api/bridge.hpp"
#include "ormek_api/court.hpp"
#include "ormek_api/delivery.hpp"
#include "ormek_api/dezuro.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_api/recent_blocks.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_node/mempool/mempool_journal.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/env.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_node::arms {

namespace {

void relay_json(const ormek_relays::dandelion_relay::CmdSender& relay, const std::string& json) {
  ormek_tx::RelayedTx relayed{ormek_tx::RelayedSignedJson{vesk_core::Bytes(json.begin(), json.end())}};
  if (auto m = ormek_relays::dandelion_relay::wrap(relayed))
    (void)relay.send(ormek_dandelion::Local{std::move(m->second), m->first});
}

class RelayingPort final : public ormek_api::MempoolPort {
 public:
  RelayingPort(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> b, ormek_relays::dandelion_relay::CmdSender relay,
               std::shared_ptr<mempool_journal::Journal> journal)
      : backend_(std::move(b)), relay_(std::move(relay)), journal_(std::move(journal)) {}

  uint64_t ingest(std::vector<ormek_tx::SignedTx> txs) override {
    uint64_t admitted = 0;
    for (auto& stx : txs) {
      // Only what this mempool admits travels: a duplicate was relayed when it came in.
      std::string json = vesk_codec::to_json_string(stx);
      std::vector<ormek_tx::SignedTx> one;
      one.push_back(std::move(stx));
      if (backend_->ingest(std::move(one)).accepted == 0) continue;
      ++admitted;
      relay_json(relay_, json);
    }
    return admitted;
  }

  void ingest_kept(ormek_tx::SignedTx tx, KeptDone done) override {
    if (!journal_) return MempoolPort::ingest_kept(std::move(tx), std::move(done));
    auto record = mempool_journal::record_of(tx);
    if (!record.ok()) return done(Kept::refused);
    std::string json = vesk_codec::to_json_string(tx);
    std::vector<ormek_tx::SignedTx> one;
    one.push_back(std::move(tx));
    if (backend_->ingest(std::move(one)).accepted == 0) return done(Kept::refused);
    // Relayed only once durable: a transaction answered "not kept" leaves no trace.
    const vesk_core::Hash32 id = record->id;
    journal_->append(std::move(*record), [backend = backend_, relay = relay_, json = std::move(json), id,
                                          done = std::move(done)](bool durable) {
      if (!durable) {
        backend->forget({id});
        return done(Kept::unkept);
      }
      relay_json(relay, json);
      done(Kept::admitted);
    });
  }
  bool contains(const vesk_core::Hash32& id) const override { return backend_->contains(id); }
  std::optional<uint64_t> first_seen_height(const vesk_core::Hash32& id) const override {
    return backend_->first_seen_height(id);
  }

 private:
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend_;
  ormek_relays::dandelion_relay::CmdSender relay_;
  std::shared_ptr<mempool_journal::Journal> journal_;
};

}  // namespace

std::shared_ptr<ormek_api::MempoolPort> relaying_mempool_port(
    std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, ormek_relays::dandelion_relay::CmdSender relay,
    std::shared_ptr<mempool_journal::Journal> journal) {
  return std::make_shared<RelayingPort>(std::move(mempool), std::move(relay), std::move(journal));
}

namespace {

// The window's blocks the recent list does not hold yet (each block's id is worked out
// once, as it arrives), or the newest of the window again when the list is ahead of it.
void add_recent(ormek_api::RecentBlocks& recent, const ormek_pipeline::block::ChainTip& tip) {
  const uint64_t top = tip.tip_height();
  const auto last = recent.newest(1);
  if (!last.empty() && last[0].height == top && tip.tip_hash && last[0].hash == *tip.tip_hash) return;
  const uint64_t held = last.empty() ? 0 : last[0].height;
  uint64_t from = top + 1 - std::min<uint64_t>(tip.blocks.size(), ormek_api::RecentBlocks::kMax);
  if (held < top) from = std::max(from, held + 1);
  std::vector<ormek_api::RecentBlock> rows;
  for (uint64_t h = from; h <= top; ++h) {
    const auto* b = tip.at(h);
    if (b == nullptr) continue;
    const auto& hd = b->header;
    rows.push_back({h, h == top && tip.tip_hash ? *tip.tip_hash : b->hash(), hd.producer, hd.tx_count, hd.timestamp_ms});
  }
  recent.add(rows);
}

}  // namespace

void MoneyApi::refresh(const ormek_pipeline::block::ChainTip& tip) const {
  if (tip.blocks.empty()) return;
  ormek_api::blocks_applied(state, std::make_shared<const ormek_state::OrmekState>(tip.state), tip.tip_height());
  if (state.recent_blocks) add_recent(*state.recent_blocks, tip);
}

uint16_t MoneyApi::port() const { return server ? server->port() : 0; }

std::shared_ptr<MoneyApi> launch_money_api(boost::asio::io_context& io, const std::string& bind,
                                           const ormek_pipeline::block::ChainTip& tip,
                                           std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool,
                                           std::FILE* err, ormek_relays::dandelion_relay::CmdSender relay, ApiFeeds feeds) {
  auto api = std::make_shared<MoneyApi>();
  api->state = ormek_api::AppState::with_defaults(relaying_mempool_port(std::move(mempool), std::move(relay), feeds.journal));
  if (feeds.finality_certificate) api->state.finality_certificate = std::move(feeds.finality_certificate);
  if (feeds.tip_proof) api->state.tip_proof = std::move(feeds.tip_proof);
  if (feeds.swarm) api->state.network = ormek_api::network_view(std::move(feeds.swarm));
  if (feeds.ledger) api->state.state = std::move(feeds.ledger);  // the node's own copy
  if (feeds.shielded) {
    feeds.shielded->set_events(api->state.events);
    // Spends and deposits are checked against the pool the API's ledger copy holds.
    feeds.shielded->set_pool_view(ormek_api::shielded::ledger_pool_view(api->state.state));
    api->state.shielded = feeds.shielded;
  }
  if (feeds.mining) api->state.mining = std::move(feeds.mining);
  api->state.send = std::move(feeds.send);
  api->state.dex = std::move(feeds.dex);
  api->state.usds = std::move(feeds.usds);
  api->state.bridge = std::move(feeds.bridge);
  api->state.usds_bridge = std::move(feeds.usds_bridge);
  api->state.nation = std::move(feeds.nation);
  api->state.produces = feeds.produces;
  api->state.dezuro = ormek_api::dezuro::DezuroStore::open_from_env();
  if (feeds.search) api->state.search = std::move(feeds.search);
  api->state.court = std::move(feeds.court);
  if (feeds.mining_history) {
    api->state.mining_history = feeds.mining_history;
    // The store's only writer: a sample at once, then one a minute, until the store closes.
    if (feeds.mining_sample)
      ormek_api::mining_history::spawn_sampler(io, std::move(feeds.mining_sample), feeds.mining_history,
                                               std::chrono::seconds(60));
  }
  if (tip.blocks.empty()) api->state.state->store(std::make_shared<const ormek_state::OrmekState>(tip.state));
  else api->state.state->store(std::make_shared<const ormek_state::OrmekState>(tip.state), tip.tip_height());
  auto pool = std::make_shared<ormek_api::events::DeliveryPool>(api->state.webhooks);
  api->delivery = pool;
  boost::asio::co_spawn(io, ormek_api::events::run_dispatcher(api->state.events, api->state.webhooks, pool),
                        boost::asio::detached);
  fmt::print(err,
             "\U0001f4b0 ormek-api money API on {} \u2014 "
             "/v1/{{balance,supply,transactions,mining/*,bridge/*,pools,swap,add_liquidity,remove_liquidity,usds/*,"
             "usds_bridge/*}}\n",
             vesk_core::env_get("ORMEK_MONEY_API").value_or(""));
  // The two bridges' admin and relayer, the stablecoin's first.
  if (api->state.usds_bridge)
    fmt::print(err, "{}", api->state.usds_bridge->startup_line());
  else
    fmt::print(err, "\U0001f309 usds bridge: admin=UNSET relayer=UNSET (locks will be rejected)\n");
  if (api->state.bridge)
    fmt::print(err, "{}\n", api->state.bridge->config_line());
  else
    fmt::print(err, "\U0001f309 bridge: admin=UNSET relayer=UNSET (locks will be rejected)\n");
  auto server = ormek_api::serve(io, bind, api->state);
  if (!server.ok()) {
    fmt::print(err, "\u26a0 ormek-api serve failed: {}\n", server.error());
  } else {
    api->server = std::shared_ptr<vesk_http::Server>(std::move(*server));
  }
  std::fflush(err);
  return api;
}

}  // namespace ormek_node::arms
