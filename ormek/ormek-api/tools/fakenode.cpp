// ormek-api-fakenode: the node's HTTP API over a seeded ledger on 127.0.0.1, with a
// synthetic block applied through the node seam every few seconds. For trying the API
// by hand (curl) and for tests that drive it as a separate process.
//
//   ormek-api-fakenode [port] [block-ms] [--v7-pool=SEED]   (defaults: 0 = any free port, 2000 ms)
//
// --v7-pool=SEED (64 hex) seeds a live v7 epoch of 45 notes (v1 closed): the wallet of SEED
// owns the notes at positions 5, 20 and 40 (values 7, 11 and 13), another wallet the rest,
// every envelope tagged — the dashboard's note scanner finds 31 base units in 3 notes.
//
// Each block moves one base unit from the first seeded wallet to the second, takes up to
// 100 transactions from the mempool and records them in the applied registry, sets the
// applied height and publishes a tip event. Like the node's loop it also settles the
// shielded queue, refreshes the recent-DAG snapshot (a straight chain of synthetic
// blocks, k = 18) and stores a finality certificate per block; the network view is a
// swarm of one with no peers, and the tip-proof slot stays empty (no signing key).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "vesk_core/hex.hpp"

#include "ormek_api/delivery.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"

namespace {

using ormek_api::Hash32;

Hash32 seeded_wallet(uint8_t n) {
  Hash32 w{};
  w.fill(n);
  return w;
}

// A swarm of one: started, no peers.
class LoneNetwork final : public ormek_api::NetworkView {
 public:
  ormek_api::NetworkSummary summary() const override {
    ormek_api::NetworkSummary s;
    s.node_id = "ormek-api-fakenode";
    s.listen_addr = "/ip4/127.0.0.1/tcp/0";
    s.started = true;
    s.mesh_quality = "empty";
    s.topics = {"/ormek/g3/blocks", "/ormek/g3/txs"};
    return s;
  }
  std::vector<ormek_api::shapes::PeerInfo> connected_peer_infos() const override { return {}; }
};

Hash32 synthetic_hash(uint64_t height) {
  Hash32 h{};
  for (size_t i = 0; i < 8; ++i) h[i] = uint8_t(height >> (8 * i));
  h[31] = 0xDA;
  return h;
}

struct FakeNode {
  boost::asio::io_context& io;
  ormek_api::AppState state;
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend;
  std::shared_ptr<ormek_state::OrmekState> ledger;
  std::shared_ptr<ormek_api::shielded::ShieldedBridge> shielded;
  std::chrono::milliseconds interval;
  boost::asio::steady_timer timer{io};
  uint64_t height = 0;

  void apply_block() {
    ++height;
    auto next = std::make_shared<ormek_state::OrmekState>(*ledger);
    Hash32 a = seeded_wallet(0x11), b = seeded_wallet(0x22);
    next->set_balance(a, Hash32{}, next->balance_of(a, Hash32{}) - 1);
    next->set_balance(b, Hash32{}, next->balance_of(b, Hash32{}) + 1);
    for (const auto& stx : backend->pull(100))
      next->set_contract_slot(ormek_state::APPLIED_REGISTRY, ormek_tx::OrmekTx::hash(stx.tx),
                              ormek_state::applied_registry_value(height));
    // The producer's order: retire what the chain shows, then take the rest.
    shielded->retire_settled(*next);
    (void)shielded->snapshot_for_mint_excluding(*next);
    ledger = next;
    ormek_api::blocks_applied(state, next, height);
    state.events->publish(ormek_api::events::Event::tip(height, ormek_api::now_ms()));
    state.finality_certificate->store(fmt::format(R"({{"height":{},"spine_block_hash":"{}","votes":[]}})", height,
                                                  ormek_api::hex_lower(synthetic_hash(height))));
    std::vector<ormek_api::deruvarav::BlockSummary> recent;
    for (uint64_t h = height > 200 ? height - 199 : 1; h <= height; ++h)
      recent.push_back({synthetic_hash(h), synthetic_hash(h - 1), {}, h, seeded_wallet(0x11), h, true});
    state.dag_snapshot->update(std::move(recent), 18);
  }

  void tick() {
    timer.expires_after(interval);
    timer.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      apply_block();
      tick();
    });
  }
};

// The v7 epoch of --v7-pool (see the top of this file). False for a seed that is no
// 64-hex text.
bool seed_v7_pool(ormek_state::OrmekState& ledger, std::string_view seed_hex) {
  auto seed = vesk_core::hex_decode_array<32>(seed_hex);
  if (!seed.ok()) return false;
  namespace v7w = ormek_shield::wallet_v7;
  const v7w::AccountV7 mine(*seed), other(std::array<uint8_t, 32>{0x5e});
  const std::map<uint64_t, uint64_t> ours{{5, 7}, {20, 11}, {40, 13}};
  auto& pool = ledger.shielded;
  pool.v1_closed = true;
  pool.v7.emplace();
  for (uint64_t p = 0; p < 45; ++p) {
    const bool own = ours.count(p) > 0;
    const v7w::AccountV7& to = own ? mine : other;
    const uint64_t value = own ? ours.at(p) : 1000 + p;
    const auto blinding = to.blinding(p);
    auto text = v7w::seal_output_v7(value, blinding, to.pk_enc_hex(), "");
    auto note = to.note_with_blinding(blinding, value);
    if (!text.ok() || !note.ok()) return false;
    if (!pool.append_note_in(true, note->commitment().to_wire(), *text).ok()) return false;
    pool.v7->value_locked += value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> v7_seed;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--v7-pool=", 10) == 0) v7_seed = argv[i] + 10;
    else positional.emplace_back(argv[i]);
  }
  std::string port = positional.size() > 0 ? positional[0] : "0";
  long block_ms = positional.size() > 1 ? std::strtol(positional[1].c_str(), nullptr, 10) : 2000;
  if (block_ms <= 0) block_ms = 2000;

  boost::asio::io_context io;
  auto backend = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  auto state = ormek_api::AppState::with_defaults(ormek_api::mempool_port(backend));
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->set_balance(seeded_wallet(0x11), Hash32{}, (unsigned __int128)(1'000'000'000'000ULL));
  ledger->set_balance(seeded_wallet(0x22), Hash32{}, (unsigned __int128)(250'000'000'000ULL));
  ledger->native_supply = (unsigned __int128)(1'250'000'000'000ULL);
  if (v7_seed && !seed_v7_pool(*ledger, *v7_seed)) {
    std::fprintf(stderr, "⚠ --v7-pool needs a 64-hex seed\n");
    return 2;
  }
  state.state->store(ledger);
  auto shielded = std::make_shared<ormek_api::shielded::ShieldedBridge>();
  shielded->set_events(state.events);
  state.shielded = shielded;
  state.network = std::make_shared<LoneNetwork>();

  auto server = ormek_api::serve(io, "127.0.0.1:" + port, state);
  if (!server.ok()) {
    std::fprintf(stderr, "⚠ ormek-api serve failed: %s\n", server.error().c_str());
    return 1;
  }
  auto pool = std::make_shared<ormek_api::events::DeliveryPool>(state.webhooks);
  boost::asio::co_spawn(io, ormek_api::events::run_dispatcher(state.events, state.webhooks, pool), boost::asio::detached);
  FakeNode node{io, state, backend, ledger, shielded, std::chrono::milliseconds(block_ms)};
  node.tick();
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on http://127.0.0.1:%u\n", unsigned((*server)->port()));
  std::printf("wallets: %s %s\n", ormek_api::hex_lower(seeded_wallet(0x11)).c_str(),
              ormek_api::hex_lower(seeded_wallet(0x22)).c_str());
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return 0;
}
