// The integrity answer while blocks apply: every answer's height, supply and roots come
// from one installed ledger, however the poll and the node's push interleave.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ormek_api/handlers.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/node_seam.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_state/ledger.hpp"

namespace ormek_api {
namespace {

// The text between `"name":` and the next ',' or '}' (quotes kept).
std::string member(const std::string& body, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const size_t at = body.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return body.substr(from, body.find_first_of(",}", from) - from);
}

TEST(IntegritySnapshot, HeightSupplyAndRootsComeFromOneLedgerWhileBlocksApply) {
  auto state = AppState::with_defaults(mempool_port(ormek_narwhal_mempool::MempoolBackend::plain()));
  // A ring of ledgers, each telling its height by its supply and by one wallet's balance
  // (so its wallet root differs from its neighbours').
  constexpr uint64_t kRing = 64;
  std::vector<std::shared_ptr<const ormek_state::OrmekState>> ring;
  std::vector<std::string> wallet_roots, supplies;
  Hash32 wallet{};
  wallet.fill(0x5a);
  for (uint64_t k = 0; k < kRing; ++k) {
    auto l = std::make_shared<ormek_state::OrmekState>();
    l->native_supply = 1'000'000 + k;
    l->set_balance(wallet, Hash32{}, 7 + k);
    wallet_roots.push_back("\"" + hex_lower(l->roots().wallet_state_root) + "\"");
    supplies.push_back("\"" + u128_decimal(l->native_supply) + "\"");
    ring.push_back(std::move(l));
  }
  blocks_applied(state, ring[1], 1);

  std::atomic<bool> done{false};
  std::atomic<uint64_t> pushed{0};
  std::thread node([&] {
    for (uint64_t h = 2; !done.load(std::memory_order_relaxed); ++h) {
      blocks_applied(state, ring[h % kRing], h);
      pushed.store(h, std::memory_order_relaxed);
    }
  });

  constexpr int kPolls = 100'000;
  int mismatched = 0;
  std::set<uint64_t> heights;
  std::string first_bad;
  const vesk_http::Request req;
  for (int i = 0; i < kPolls; ++i) {
    const auto body = integrity_handler(state, req).body;
    const uint64_t h = std::stoull(member(body, "height"));
    const uint64_t k = h % kRing;
    const bool same = member(body, "applied_height") == std::to_string(h) &&
                      member(body, "native_supply") == supplies[k] &&
                      member(body, "wallet_state_root") == wallet_roots[k];
    if (!same && mismatched++ == 0) first_bad = body;
    heights.insert(h);
  }
  done = true;
  node.join();
  EXPECT_EQ(mismatched, 0) << "first: " << first_bad;
  // The poll really ran beside the pushes.
  EXPECT_GT(heights.size(), 100u) << pushed.load();
  height::set(height::UNSET);
}

}  // namespace
}  // namespace ormek_api
