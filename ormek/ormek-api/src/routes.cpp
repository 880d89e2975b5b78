#include "ormek_api/routes.hpp"

#include <atomic>
#include <mutex>
#include <variant>

#include "ormek_api/attribution.hpp"
#include "ormek_api/dex.hpp"
#include "ormek_api/dezuro_routes.hpp"
#include "ormek_api/bridge.hpp"
#include "ormek_api/court.hpp"
#include "ormek_api/court_acts.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/handlers.hpp"
#include "ormek_api/eth.hpp"
#include "ormek_api/mining_routes.hpp"
#include "ormek_api/mining_history.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/kgauge.hpp"
#include "ormek_api/market_views.hpp"
#include "ormek_api/recent_blocks.hpp"
#include "ormek_api/search.hpp"
#include "ormek_api/send.hpp"
#include "ormek_api/shielded_reads.hpp"
#include "ormek_api/shielded_routes.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_api/streams.hpp"
#include "ormek_api/sync_queue.hpp"
#include "ormek_api/usds.hpp"
#include "ormek_api/views.hpp"
#include "vesk_core/env.hpp"

namespace ormek_api {

namespace {

constexpr RouteRow kRoutes[] = {
    {"GET", "/v1/health", "health", false, "Liveness probe"},
    {"GET", "/v1/search", "search_handler", true, "Search indexed blocks by address/hash (literal) or free text (fuzzy)"},
    {"GET", "/v1/balance", "balance", true, "Get a wallet's balance (base units)"},
    {"GET", "/v1/supply", "supply", true, "Native supply + 21M cap progress"},
    {"POST", "/v1/transactions", "submit_transaction", false, "Submit a signed transaction into the braid mempool"},
    {"GET", "/v1/transactions/:hash", "tx_status", true, "Transaction status"},
    {"GET", "/v1/transactions/:hash/wait", "tx_wait", true, "Long-poll: returns the moment the transaction settles or is rejected (≤ 25 s), else its current status"},
    {"GET", "/v1/events", "events_stream", true, "Server-Sent Events stream of tx status changes, finality certificates, tips, a wallet's balance and new notes"},
    {"GET", "/v1/sync/queue", "sync_queue_handler", false, "Ranges this node's history downloader is fetching, and the last ones it finished"},
    {"GET", "/v1/events/status", "events_status", false, "Counters for the push-delivery bus"},
    {"POST", "/v1/webhooks", "webhook_register", false, "Register a signed settlement webhook (in-RAM, 1 h TTL, at-most-once + one retry)"},
    {"GET", "/v1/webhooks/:id", "webhook_get", false, "Delivery counters for one webhook registration"},
    {"DELETE", "/v1/webhooks/:id", "webhook_delete", false, "Remove a webhook registration"},
    {"POST", "/v1/send", "send_handler", true, "Wallet-signed native ORMEK send (verify + queue for the next block)"},
    {"POST", "/v1/shielded/register", "shielded_register_handler", false, "Register a shielded address so block rewards are paid privately"},
    {"POST", "/v1/shield", "shield_handler", false, "Deposit transparent ORMEK into the shielded pool"},
    {"POST", "/v1/shielded_send", "shielded_send_handler", false, "Private shielded-to-shielded transfer (amounts hidden)"},
    {"POST", "/v1/shielded_send/bin", "shielded_send_bin_handler", false, "Private shielded-to-shielded transfer, proof as raw bytes (half the upload)"},
    {"POST", "/v1/unshield", "unshield_handler", false, "Withdraw from the shielded pool to a transparent wallet"},
    {"POST", "/v1/unshield/bin", "unshield_bin_handler", false, "Withdraw from the shielded pool, proof as raw bytes (half the upload)"},
    {"GET", "/v1/shielded/anchor", "shielded_anchor_handler", false, "Current shielded-pool anchor and note count"},
    {"GET", "/v1/shielded/nullifiers", "shielded_nullifiers_handler", false, "Spent nullifiers, so a wallet can net spends out of its shielded balance"},
    {"GET", "/v1/shielded/leaves", "shielded_leaves_handler", false, "Real (unpadded) note commitments plus delivery ciphertexts, for wallet/miner note discovery and spend proving"},
    {"GET", "/v1/shielded/tags", "shielded_tags_handler", false, "Per-note one-time key + view tag (34 B/note): scan the pool without downloading ciphertexts"},
    {"GET", "/v1/shielded/has", "shielded_has_commitment_handler", false, "Is this note commitment already used, in any epoch?"},
    {"GET", "/v1/shielded/has_bucket", "shielded_has_bucket_handler", false, "All commitments (any epoch) whose first byte is p — check membership client-side"},
    {"GET", "/v1/shielded/door", "shielded_door_handler", false, "Deposit pause and withdrawal limit, as the door applies them now"},
    {"GET", "/v1/shielded/address", "shielded_address_handler", false, "Look up a wallet's published shielded address (pk_shield + pk_encrypt) so it can be paid privately"},
    {"GET", "/v1/eth/usdc", "eth_usdc_handler", true, "Read-only USDC balance for an EVM address on Ethereum or Polygon (via public RPC)"},
    {"GET", "/v1/dezuro/root", "dezuro_root", false, "Dezuro store identity, manifest root and honest limits"},
    {"GET", "/v1/dezuro/ls", "dezuro_ls", false, "List every named artifact in the node's dezuro store"},
    {"GET", "/v1/dezuro/stat", "dezuro_stat", false, "One artifact's version entry, signature and shard status"},
    {"GET", "/v1/dezuro/cat", "dezuro_cat", false, "Read the content behind an artifact name"},
    {"GET", "/v1/dezuro/recover", "dezuro_recover", false, "Rebuild an artifact from a DELIBERATELY short shard set, proving the erasure coding"},
    {"POST", "/v1/dezuro/put", "dezuro_put", false, "Write bytes into the node's dezuro store; returns the content address"},
    {"GET", "/v1/court/status", "court_status", false, nullptr},
    {"GET", "/v1/court/constitution", "court_constitution", false, nullptr},
    {"GET", "/v1/court/docket", "court_docket", false, nullptr},
    {"GET", "/v1/court/bench", "court_bench", false, nullptr},
    {"GET", "/v1/court/precedents", "court_precedents", false, nullptr},
    {"GET", "/v1/court/challenge", "court_challenge", false, nullptr},
    {"GET", "/v1/court/act_challenge", "court_act_challenge", false, nullptr},
    {"GET", "/v1/court/roots", "court_roots", false, nullptr},
    {"POST", "/v1/court/case", "court_file_case", false, nullptr},
    {"POST", "/v1/court/case/hear", "court_hear", false, nullptr},
    {"POST", "/v1/court/case/rule", "court_rule", false, nullptr},
    {"POST", "/v1/court/case/appeal", "court_appeal", false, nullptr},
    {"POST", "/v1/court/case/decide_appeal", "court_decide_appeal", false, nullptr},
    {"POST", "/v1/court/disclosure/self", "court_self_disclosure", false, nullptr},
    {"POST", "/v1/court/disclosure/order", "court_order", false, nullptr},
    {"POST", "/v1/court/disclosure/revoke", "court_revoke", false, nullptr},
    {"GET", "/v1/court/packet/:root", "court_packet", false, nullptr},
    {"GET", "/v1/court/packet/:root/csv", "court_packet_csv", false, nullptr},
    {"GET", "/v1/court/packet/:root/verify", "court_packet_verify", false, nullptr},
    {"GET", "/v1/nation/status", "nation_status", false, "ORMEK-Vuzozu welfare treasury + policy status"},
    {"GET", "/v1/nation/citizen", "nation_citizen", false, "Citizenship + welfare-claim window for one wallet"},
    {"POST", "/v1/nation/attest", "nation_attest", false, "Master-signed: attest a wallet as a ORMEK-Vuzozu citizen"},
    {"POST", "/v1/nation/welfare/claim", "nation_welfare_claim", false, "Citizen-signed: claim the periodic welfare stipend"},
    {"POST", "/v1/nation/attest_wallet", "nation_attest_wallet", false, "Master-wallet-signed: attest a citizen (flat JSON, ormek-rpc/v1 message)"},
    {"POST", "/v1/nation/welfare/claim_wallet", "nation_claim_wallet", false, "Wallet-signed: claim the welfare stipend (flat JSON, ormek-rpc/v1 message)"},
    {"POST", "/v1/nation/oracle/push_wallet", "nation_oracle_push_wallet", false, "Master-wallet-signed: push the ORMEK/USD oracle price the sUSD welfare payout mints at"},
    {"POST", "/v1/nation/oracle/delegate_wallet", "nation_oracle_delegate_wallet", true, "Master-wallet-signed: delegate ORMEK/USD oracle pushes to a feeder wallet (all-zero feeder revokes); accepted from USDS_LIVE_HEIGHT"},
    {"GET", "/v1/gauge", "gauge_status", false, "The chain's gauge feeds committed on-chain (K⊕, K_bio, the breathing, the ops ladder): every feed's last GaugePush, freshness and activation"},
    {"POST", "/v1/gauge/push_wallet", "gauge_push_wallet", false, "Master- or feeder-signed: commit a reading of one gauge feed (K⊕, K_bio, breathing or ops) to its on-chain feed slot"},
    {"GET", "/v1/talus", "talus_status", false, "TALUS — Talus's token and the K⊕-p99 cover: owner, supply, reflection, the underwriting pool, every policy"},
    {"POST", "/v1/talus/call_wallet", "talus_call_wallet", false, "Wallet-signed TALUS contract call: transfer, stake, unstake, buy_cover, claim, settle (owner: mint, airdrop, pause, set_fee_bps, transfer_ownership; master: bootstrap)"},
    {"GET", "/v1/mining/challenge", "mining_challenge", true, "Dual-lane challenge bound to the braid frontier"},
    {"POST", "/v1/mining/submit", "mining_submit", true, "Submit a solved dual-lane share; a full solve mints a braid block"},
    {"GET", "/v1/mining/miners", "mining_miners", true, "Live mining power and accept/reject counters"},
    {"GET", "/v1/mining/attribution", "mining_attribution", true, "Where each minted block's miner slice went — real solve, share pool, or producer fallback"},
    {"GET", "/v1/mining/hashrate/history", "mining_hashrate_history", true, "Durable historical network hashrate/miner-count series (24h/7d/30d/1y/all)"},
    {"GET", "/v1/blocks/recent", "blocks_recent", false, "The newest applied blocks (?limit=N, at most 64), newest first: height, hash, producer, transaction count, header time"},
    {"GET", "/v1/deruvarav/recent", "deruvarav_recent", true, "Recent finalized blocks with v2 GHOSTDAG blue/red coloring, for the DerUvarav visualization"},
    {"GET", "/v1/kgauge", "kgauge_handler", true, "The K-gauge computed by this node, published with the observables behind it"},
    {"GET", "/v1/integrity", "integrity_handler", true, "The four state roots, supply and shielded-pool state — what two nodes must agree on at the same height"},
    {"GET", "/v1/network/topology", "network_topology", false, "Real peer connections + mesh health, for the network map UI"},
    {"GET", "/v1/finality/certificate", "finality_certificate_handler", false, "Newest finality certificate this node settled on, with every validator's signed vote"},
    {"GET", "/v1/finality/tip-proof", "finality_tip_proof_handler", false, "Certified tip signed with the producer's SQIsign L5 key (tip-proof flavor SqiSignBlob)"},
    {"POST", "/v1/bridge/lock", "bridge_lock_handler", false, "Wallet-signed: lock native ORMEK into the bridge vault for minting on Polygon"},
    {"POST", "/v1/bridge/lock/prepare", "bridge_lock_prepare_handler", false, "Phase 1: reserve a lock id and get the vault note commitments to sign"},
    {"GET", "/v1/bridge/locks", "bridge_locks_handler", false, "Gap-free feed of vault locks for the relayer to poll (?since=<lock_id>)"},
    {"POST", "/v1/bridge/unlock", "bridge_unlock_handler", false, "Relayer-signed: release ORMEK from the vault against a verified Polygon burn"},
    {"POST", "/v1/bridge/pause", "bridge_pause_handler", false, "Admin-signed: freeze or unfreeze the bridge (lock + unlock both blocked while paused)"},
    {"POST", "/v1/bridge/rotate_relayer", "bridge_rotate_relayer_handler", false, "Admin-signed: replace the relayer wallet authorized to unlock funds"},
    {"GET", "/v1/bridge/status", "bridge_status_handler", false, "Bridge vault backing (shielded note balance), relayer/admin wallets, paused state"},
    {"GET", "/v1/pools", "pools_handler", true, "List every live DEX pool (reserves, LP shares, fee tier)"},
    {"POST", "/v1/swap", "swap_handler", true, "Wallet-signed: swap one token for another through a real DEX pool"},
    {"POST", "/v1/add_liquidity", "add_liquidity_handler", true, "Wallet-signed: deposit a token pair into a real DEX pool, receive LP shares"},
    {"POST", "/v1/remove_liquidity", "remove_liquidity_handler", true, "Wallet-signed: burn LP shares, withdraw the underlying token pair"},
    {"GET", "/v1/usds/status", "usds_status_handler", true, "USDS oracle price + freshness, feeder, vault collateral, committed supply, collateral ratio, activation"},
    {"GET", "/v1/usds/quote", "usds_quote_handler", true, "Dry-run a USDS mint (ormek_amount) or redeem (usds_amount) for a wallet at the tip: the exact figure the chain would credit, or the exact reason it would refuse"},
    {"POST", "/v1/usds/mint", "usds_mint_handler", true, "Wallet-signed: lock ORMEK collateral, mint USDS"},
    {"POST", "/v1/usds/redeem", "usds_redeem_handler", true, "Wallet-signed: burn USDS, release ORMEK collateral"},
    {"POST", "/v1/usds/transfer", "usds_transfer_handler", true, "Wallet-signed: send USDS to another wallet (transparent token transfer; accepted by consensus from USDS_LIVE_HEIGHT)"},
    {"POST", "/v1/usds_bridge/lock", "usds_bridge_lock_handler", true, "Wallet-signed: lock USDS into the bridge vault for minting on Polygon"},
    {"GET", "/v1/usds_bridge/locks", "usds_bridge_locks_handler", true, "Gap-free feed of USDS vault locks for the relayer to poll (?since=<lock_id>)"},
    {"POST", "/v1/usds_bridge/unlock", "usds_bridge_unlock_handler", true, "Relayer-signed: release USDS from the vault against a verified Polygon burn"},
    {"POST", "/v1/usds_bridge/pause", "usds_bridge_pause_handler", true, "Admin-signed: freeze or unfreeze the USDS bridge"},
    {"POST", "/v1/usds_bridge/rotate_relayer", "usds_bridge_rotate_relayer_handler", true, "Admin-signed: replace the USDS bridge's relayer wallet"},
    {"GET", "/v1/usds_bridge/status", "usds_bridge_status_handler", true, "USDS bridge vault balance, relayer/admin wallets, paused state"},
};

constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

constexpr size_t count_descriptors() {
  size_t n = 0;
  for (const auto& r : kRoutes) n += r.summary != nullptr;
  return n;
}
constexpr size_t kDescriptorCount = count_descriptors();
static_assert(kRouteCount == 100 && kDescriptorCount == 81);

RegistryNode g_nodes[kDescriptorCount];
std::atomic<const RegistryNode*> g_head{nullptr};
std::once_flag g_registered;

}  // namespace

std::span<const RouteRow> route_table() { return kRoutes; }

void register_descriptors() {
  std::call_once(g_registered, [] {
    size_t i = 0;
    for (const auto& r : kRoutes) {
      if (!r.summary) continue;
      RegistryNode& node = g_nodes[i++];
      node.descriptor = {r.method, r.path, r.summary, r.handler, "ormek-api"};
      const RegistryNode* head = g_head.load(std::memory_order_acquire);
      do {
        node.next = head;
      } while (!g_head.compare_exchange_weak(head, &node, std::memory_order_acq_rel, std::memory_order_acquire));
    }
  });
}

const RegistryNode* registry_head() { return g_head.load(std::memory_order_acquire); }

std::vector<ApiEndpointDescriptor> descriptors() {
  std::vector<ApiEndpointDescriptor> out;
  out.reserve(kDescriptorCount);
  for (const auto& r : kRoutes)
    if (r.summary) out.push_back({r.method, r.path, r.summary, r.handler, "ormek-api"});
  return out;
}

namespace {

using vesk_http::Request;
using vesk_http::Response;

// A route's handler: a coroutine, or one that answers at once (called in place by the
// server, with no time-out to arm).
using CoreHandler = std::variant<vesk_http::Handler, vesk_http::SyncHandler>;

// The core handlers, by table name.
std::optional<CoreHandler> core_handler(std::string_view name, const AppState& s) {
  auto sync = [](auto fn) -> CoreHandler { return vesk_http::SyncHandler(fn); };
  if (name == "health") return sync([](const Request& r) { return health(r); });
  if (name == "balance") return sync([s](const Request& r) { return balance(s, r); });
  if (name == "supply") return sync([s](const Request& r) { return supply(s, r); });
  if (name == "submit_transaction") return vesk_http::Handler([s](const Request& r) { return submit_transaction(s, r); });
  if (name == "tx_status") return sync([s](const Request& r) { return tx_status(s, r); });
  if (name == "events_status") return sync([s](const Request& r) { return events_status(s, r); });
  if (name == "events_stream") return vesk_http::Handler([s](const Request& r) { return events_stream(s, r); });
  if (name == "webhook_get") return sync([s](const Request& r) { return webhook_get(s, r); });
  if (name == "webhook_delete") return sync([s](const Request& r) { return webhook_delete(s, r); });
  if (name == "webhook_register") return vesk_http::Handler([s](const Request& r) { return webhook_register(s, r); });
  if (name == "integrity_handler") return sync([s](const Request& r) { return integrity_handler(s, r); });
  if (name == "tx_wait") return vesk_http::Handler([s](const Request& r) { return tx_wait(s, r); });
  if (name == "search_handler") return sync([s](const Request& r) { return search::search_handler(s, r); });
  if (name == "sync_queue_handler") return sync([](const Request& r) { return sync_queue::sync_queue_handler(r); });
  // DAG, network and finality views.
  if (name == "deruvarav_recent") return sync([s](const Request& r) { return deruvarav_recent(s, r); });
  if (name == "blocks_recent")
    return sync([b = s.recent_blocks](const Request& r) { return blocks_recent(b.get(), r); });
  if (name == "kgauge_handler") return sync([s](const Request& r) { return kgauge_handler(s, r); });
  if (name == "network_topology") return sync([s](const Request& r) { return network_topology(s, r); });
  if (name == "finality_certificate_handler")
    return sync([s](const Request& r) { return finality_certificate_handler(s, r); });
  if (name == "finality_tip_proof_handler")
    return sync([s](const Request& r) { return finality_tip_proof_handler(s, r); });
  // Mining: where minted blocks' miner slices went (the process-wide record).
  if (name == "mining_attribution") return sync([](const Request& r) { return attribution::mining_attribution(r); });
  // Challenge, submit and the miners listing, when the node gave the API its bridge.
  if (auto h = mining_routes::mining_route(name, s)) return CoreHandler(std::move(*h));
  // The shielded pool's reads and lookups.
  if (auto h = shielded::shielded_read_route(name, s)) return CoreHandler(std::move(*h));
  // The hashrate history, when the node gave the API its store.
  if (auto h = mining_history::history_route(name, s)) return CoreHandler(std::move(*h));
  // The retired native send; the exchange routes, when the node gave the API its queue.
  if (auto h = send::send_route(name, s)) return sync(std::move(*h));
  if (auto h = dex::dex_route(name, s)) return sync(std::move(*h));
  // Shielded submissions, when the node gave the API its shielded bridge.
  if (auto h = shielded_route(name, s)) return CoreHandler(std::move(*h));
  // Pools and the stablecoin's status and quotes; its queue's routes when the node built it.
  if (auto h = market_views::market_views_route(name, s)) return CoreHandler(std::move(*h));
  if (auto h = usds::usds_route(name, s)) return CoreHandler(std::move(*h));
  if (auto h = usds_bridge::usds_bridge_route(name, s)) return CoreHandler(std::move(*h));
  if (auto h = eth::eth_route(name, s)) return CoreHandler(std::move(*h));
  if (auto h = bridge::bridge_route(name, s)) return CoreHandler(std::move(*h));
  if (auto h = nation::nation_route(name, s)) return CoreHandler(std::move(*h));
  // The artifact store's six routes, with the store the node opened.
  if (auto h = dezuro::dezuro_route(name, s)) return CoreHandler(std::move(*h));
  // The court's read views, when the node gave the API its court.
  if (auto h = court::court_view_route(name, s)) return CoreHandler(std::move(*h));
  // Its challenges, signed acts, disclosures, revocation and packet checks.
  if (auto h = court::court_act_route(name, s)) return std::visit([](auto& v) { return CoreHandler(std::move(v)); }, *h);
  return std::nullopt;
}

}  // namespace

vesk_http::Router build_router(const AppState& state, const FeatureHandlers& features) {
  register_descriptors();
  vesk_http::Router router;
  for (const auto& r : kRoutes) {
    std::optional<CoreHandler> h = core_handler(r.handler, state);
    if (!h) {
      auto it = features.find(std::string_view(r.handler));
      if (it == features.end() || *r.handler == '\0') continue;
      h = CoreHandler(it->second);
    }
    std::visit(
        [&](const auto& handler) {
          router.add(r.method, r.path, handler);
          if (r.alias) router.add(r.method, std::string("/api") + r.path, handler);
        },
        *h);
  }
  return router;
}

vesk_http::Options api_options() {
  vesk_http::Options o;
  // Connections on four loops of the server's own, apart from the node's io_context:
  // requests then never wait for the node's work, nor its threads for one scheduler.
  o.connection_threads = kApiConnectionThreads;
  if (auto origins = vesk_core::env_get("ORMEK_API_ALLOWED_ORIGINS")) o.allowed_origins = vesk_http::parse_origin_list(*origins);
  // Names the API answers to besides its bound address (a reverse proxy's, a LAN name).
  if (auto hosts = vesk_core::env_get("ORMEK_API_ALLOWED_HOSTS")) o.allowed_hosts = vesk_http::parse_origin_list(*hosts);
  return o;
}

vesk_core::Result<std::unique_ptr<vesk_http::Server>, std::string> serve(boost::asio::io_context& io,
                                                                        std::string_view addr, const AppState& state,
                                                                        const FeatureHandlers& features,
                                                                        vesk_http::Options options) {
  auto server = vesk_http::Server::bind(io, addr, build_router(state, features), std::move(options));
  if (!server.ok()) return server;
  (*server)->start();
  return server;
}

}  // namespace ormek_api
