// ormek-api-fakenode: the node's HTTP API over a seeded ledger on 127.0.0.1, with a
// synthetic block applied through the node seam every few seconds. For trying the API
// by hand (curl) and for tests that drive it as a separate process.
//
//   ormek-api-fakenode [port] [block-ms] [--v7-pool=SEED [--v7-notes=N] [--v7-fault=FAULT,...]]
//   (defaults: 0 = any free port, 2000 ms)
//
// --v7-pool=SEED (64 hex) seeds a live v7 epoch of 45 notes (v1 closed): the wallet of SEED
// owns the notes at positions 5, 20 and 40 (values 7, 11 and 13), another wallet the rest,
// every envelope tagged — the dashboard's note scanner finds 31 base units in 3 notes.
// --v7-notes=N (45 to 32768) makes the epoch N notes long, the wallet's three unchanged.
//
// --v7-fault scripts what a bad or slow node does to a wallet scan (N counts requests of
// the route named, 1 to 1000000; without N every request; each fault at most once):
//   tags404[:N]      tags requests answer 404 (a node without the compact tags route)
//   bad-ort1[:N]     tags frames carry one byte more than their count says
//   anchor-change:N  after the N-th leaves answer the pool is replaced by another of the
//                    same size: the same owners and values, other blindings, so every leaf
//                    (and the pool's anchor) differs
//   stall:MS[:N]     leaves answers are held MS ms (1 to 600000) before they are sent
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "vesk_core/hex.hpp"

#include "ormek_api/delivery.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_ort1.hpp"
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

using Ledger = std::shared_ptr<ormek_state::OrmekState>;

struct FakeNode {
  boost::asio::io_context& io;
  ormek_api::AppState state;
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> backend;
  std::shared_ptr<ormek_api::shielded::ShieldedBridge> shielded;
  std::chrono::milliseconds interval;
  std::mutex ledger_mu;  // the block loop and a pool swap (a connection thread) replace it
  Ledger ledger;
  boost::asio::steady_timer timer{io};
  uint64_t height = 0;

  // Makes `next` the node's ledger, as a new pool read from here on.
  void replace_ledger(Ledger next) {
    std::lock_guard lock(ledger_mu);
    ledger = next;
    state.state->store(next);
  }

  void apply_block() {
    ++height;
    std::lock_guard lock(ledger_mu);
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

constexpr uint64_t kPoolNotes = 45;
constexpr uint64_t kMaxPoolNotes = 32768;  // one full epoch

// The v7 epoch of --v7-pool (see the top of this file), `notes` long; `variant` picks the
// blindings (another variant: the same notes under other commitments). False when a note
// cannot be made.
bool seed_v7_pool(ormek_state::OrmekState& ledger, const std::array<uint8_t, 32>& seed, uint64_t notes,
                  uint64_t variant) {
  namespace v7w = ormek_shield::wallet_v7;
  const v7w::AccountV7 mine(seed), other(std::array<uint8_t, 32>{0x5e});
  const std::map<uint64_t, uint64_t> ours{{5, 7}, {20, 11}, {40, 13}};
  std::vector<std::optional<std::pair<Hash32, std::string>>> made(notes);
  // Sealing is the slow part of a full epoch: every core makes its share.
  tbb::parallel_for(uint64_t(0), notes, [&](uint64_t p) {
    const auto own = ours.find(p);
    const v7w::AccountV7& to = own != ours.end() ? mine : other;
    const uint64_t value = own != ours.end() ? own->second : 1000 + p;
    const auto blinding = to.blinding(p + variant * kMaxPoolNotes);
    auto text = v7w::seal_output_v7(value, blinding, to.pk_enc_hex(), "");
    auto note = to.note_with_blinding(blinding, value);
    if (text.ok() && note.ok()) made[p] = std::pair{note->commitment().to_wire(), std::move(*text)};
  });
  auto& pool = ledger.shielded;
  pool.v1_closed = true;
  pool.v7.emplace();
  for (uint64_t p = 0; p < notes; ++p) {
    if (!made[p] || !pool.append_note_in(true, made[p]->first, std::move(made[p]->second)).ok()) return false;
    const auto own = ours.find(p);
    pool.v7->value_locked += own != ours.end() ? own->second : 1000 + p;
  }
  return true;
}

// ------------------------------------------------------------------ scripted faults

constexpr uint64_t kEvery = UINT64_MAX;
constexpr uint64_t kMaxCount = 1'000'000;
constexpr uint64_t kMaxStallMs = 600'000;

struct Faults {
  std::mutex mu;  // requests of several connection loops count down together
  uint64_t tags404 = 0;   // tags requests still to answer 404
  uint64_t bad_ort1 = 0;  // tags frames still to spoil
  uint64_t stall = 0;     // leaves answers still to hold
  std::chrono::milliseconds stall_for{0};
  uint64_t change_after = 0;  // leaves answers before the pool swap; 0: none
  uint64_t leaves_served = 0;

  bool any() const { return tags404 || bad_ort1 || stall || change_after; }
  // True while `left` has requests to hit, counting this one.
  bool take(uint64_t& left) {
    std::lock_guard lock(mu);
    if (left == 0) return false;
    if (left != kEvery) --left;
    return true;
  }
  // True for the leaves answer after which the pool is swapped.
  bool swap_now() {
    std::lock_guard lock(mu);
    return change_after != 0 && ++leaves_served == change_after;
  }
};

// A decimal count in [1, max]: digits only.
std::optional<uint64_t> count_in(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  if (text.empty() || text.size() > 7) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > max) return std::nullopt;
  return v;
}

// Parses one --v7-fault list into `f`; the error text, or none.
std::optional<std::string> parse_faults(std::string_view list, Faults& f) {
  const std::string usage = "(tags404[:N], bad-ort1[:N], anchor-change:N, stall:MS[:N]; N 1-1000000, MS 1-600000)";
  for (;;) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const size_t colon = item.find(':');
    const std::string_view kind = item.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : item.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;
    auto count_or_every = [&](std::string_view t) -> std::optional<uint64_t> {
      if (t.empty() && !has_arg) return kEvery;
      return count_in(t, kMaxCount);
    };
    const std::string bad = fmt::format("bad fault \"{}\" {}", item, usage);
    if (kind == "tags404" || kind == "bad-ort1") {
      uint64_t& slot = kind == "tags404" ? f.tags404 : f.bad_ort1;
      auto n = count_or_every(rest);
      if (!n || slot) return bad;
      slot = *n;
    } else if (kind == "anchor-change") {
      auto n = count_in(rest, kMaxCount);
      if (!n || f.change_after) return bad;
      f.change_after = *n;
    } else if (kind == "stall") {
      const size_t second = rest.find(':');
      auto ms = count_in(rest.substr(0, second), kMaxStallMs);
      auto n = second == std::string_view::npos ? std::optional<uint64_t>(kEvery)
                                                : count_in(rest.substr(second + 1), kMaxCount);
      if (!ms || !n || f.stall) return bad;
      f.stall = *n;
      f.stall_for = std::chrono::milliseconds(*ms);
    } else {
      return bad;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    list = list.substr(comma + 1);
  }
}

// The route's own handler, as the router holds it.
struct RouteHandler {
  vesk_http::SyncHandler sync;
  vesk_http::Handler async;
  boost::asio::awaitable<vesk_http::Response> operator()(const vesk_http::Request& r) const {
    if (sync) co_return sync(r);
    co_return co_await async(r);
  }
};

std::optional<RouteHandler> route_of(const vesk_http::Router& router, std::string_view path) {
  auto m = router.match("GET", path);
  if (m.kind != vesk_http::RouteMatch::Kind::found) return std::nullopt;
  RouteHandler h;
  if (m.sync) h.sync = *m.sync;
  else if (m.handler) h.async = *m.handler;
  return h;
}

// The tags route with its faults: 404 before the route runs, a spoiled frame after.
vesk_http::Handler faulty_tags(RouteHandler inner, std::shared_ptr<Faults> f) {
  return [inner = std::move(inner), f](const vesk_http::Request& r) -> boost::asio::awaitable<vesk_http::Response> {
    if (f->take(f->tags404)) {
      vesk_http::Response missing;
      missing.status = 404;
      missing.body = R"({"error":"not found","ok":false})";
      missing.set_header("Content-Type", "application/json");
      co_return missing;
    }
    vesk_http::Response out = co_await inner(r);
    namespace ort1 = ormek_api::shielded::ort1;
    if (out.status == 200 && std::string_view(out.body).starts_with(ort1::kMagic) && f->take(f->bad_ort1))
      out.body.push_back('\0');
    co_return out;
  };
}

// The leaves route with its faults: held before it runs; the pool swapped once its answer
// is made (so the next request reads the other pool).
vesk_http::Handler faulty_leaves(RouteHandler inner, std::shared_ptr<Faults> f, FakeNode& node, Ledger swapped) {
  return [inner = std::move(inner), f, &node, swapped](
             const vesk_http::Request& r) -> boost::asio::awaitable<vesk_http::Response> {
    if (f->take(f->stall)) {
      boost::asio::steady_timer hold(co_await boost::asio::this_coro::executor, f->stall_for);
      co_await hold.async_wait(boost::asio::use_awaitable);
    }
    vesk_http::Response out = co_await inner(r);
    if (f->swap_now()) node.replace_ledger(swapped);
    co_return out;
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> v7_seed;
  uint64_t v7_notes = kPoolNotes;
  auto faults = std::make_shared<Faults>();
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--v7-pool=")) {
      v7_seed = std::string(a.substr(10));
    } else if (a.starts_with("--v7-notes=")) {
      auto n = count_in(a.substr(11), kMaxPoolNotes);
      if (!n || *n < kPoolNotes) {
        std::fprintf(stderr, "⚠ --v7-notes takes 45 to 32768\n");
        return 2;
      }
      v7_notes = *n;
    } else if (a.starts_with("--v7-fault=")) {
      if (auto err = parse_faults(a.substr(11), *faults)) {
        std::fprintf(stderr, "⚠ --v7-fault: %s\n", err->c_str());
        return 2;
      }
    } else {
      positional.emplace_back(a);
    }
  }
  std::string port = positional.size() > 0 ? positional[0] : "0";
  long block_ms = positional.size() > 1 ? std::strtol(positional[1].c_str(), nullptr, 10) : 2000;
  if (block_ms <= 0) block_ms = 2000;
  std::optional<std::array<uint8_t, 32>> seed;
  if (v7_seed) {
    auto s = vesk_core::hex_decode_array<32>(*v7_seed);
    if (!s.ok()) {
      std::fprintf(stderr, "⚠ --v7-pool needs a 64-hex seed\n");
      return 2;
    }
    seed = *s;
  }
  if (!seed && (faults->any() || v7_notes != kPoolNotes)) {
    std::fprintf(stderr, "⚠ --v7-notes and --v7-fault need --v7-pool\n");
    return 2;
  }

  boost::asio::io_context io;
  auto backend = std::shared_ptr<ormek_narwhal_mempool::MempoolBackend>(ormek_narwhal_mempool::MempoolBackend::plain());
  auto state = ormek_api::AppState::with_defaults(ormek_api::mempool_port(backend));
  auto base_ledger = [] {
    auto l = std::make_shared<ormek_state::OrmekState>();
    l->set_balance(seeded_wallet(0x11), Hash32{}, (unsigned __int128)(1'000'000'000'000ULL));
    l->set_balance(seeded_wallet(0x22), Hash32{}, (unsigned __int128)(250'000'000'000ULL));
    l->native_supply = (unsigned __int128)(1'250'000'000'000ULL);
    return l;
  };
  auto ledger = base_ledger();
  Ledger swapped;
  if (seed) {
    bool seeded = seed_v7_pool(*ledger, *seed, v7_notes, 0);
    if (seeded && faults->change_after) {
      swapped = base_ledger();
      seeded = seed_v7_pool(*swapped, *seed, v7_notes, 1);
    }
    if (!seeded) {
      std::fprintf(stderr, "⚠ --v7-pool: a seeded note could not be made\n");
      return 1;
    }
  }
  state.state->store(ledger);
  auto shielded = std::make_shared<ormek_api::shielded::ShieldedBridge>();
  shielded->set_events(state.events);
  state.shielded = shielded;
  state.network = std::make_shared<LoneNetwork>();
  FakeNode node{io, state, backend, shielded, std::chrono::milliseconds(block_ms), {}, ledger};

  vesk_http::Router router = ormek_api::build_router(state);
  vesk_http::Options options = ormek_api::api_options();
  if (faults->any()) {
    auto tags = route_of(router, "/v1/shielded/tags");
    auto leaves = route_of(router, "/v1/shielded/leaves");
    if (!tags || !leaves) {
      std::fprintf(stderr, "⚠ --v7-fault: the shielded routes are not mounted\n");
      return 1;
    }
    router.add("GET", "/v1/shielded/tags", faulty_tags(std::move(*tags), faults));
    router.add("GET", "/v1/shielded/leaves", faulty_leaves(std::move(*leaves), faults, node, swapped));
    // A held answer is still sent: the server's own limit waits longer than the hold.
    options.handler_timeout = std::max(options.handler_timeout, faults->stall_for + std::chrono::seconds(30));
  }
  auto server = vesk_http::Server::bind(io, "127.0.0.1:" + port, std::move(router), std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "⚠ ormek-api serve failed: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->start();
  auto pool = std::make_shared<ormek_api::events::DeliveryPool>(state.webhooks);
  boost::asio::co_spawn(io, ormek_api::events::run_dispatcher(state.events, state.webhooks, pool), boost::asio::detached);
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
