// ormek-devnet-assets-walk: the asset routes on a running devnet, as a wallet, the master
// and the two bridges' relayers walk them.
//
//   ormek-devnet-assets-walk --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]
//
// DIR is the devnet's directory: node 0's reward key (the wallet that trades) is read from
// its data directory, the master's and the relayers' keys from DIR/keys. Node 0 is the
// producer and holds the bridge settings. The first phase: the coin has a fresh price (when
// none is set, the master pushes $2.00, a signed OraclePush through the mempool), the wallet
// mints the stablecoin at it (the balance and supply checked against theirs before), opens a pool
// and swaps through it, redeems, pays another wallet in the stablecoin, locks coin into the
// native bridge (prepare, then the signed lock over the vault's parts) and the stablecoin
// into its bridge; each relayer releases against a burn; both feeds show their locks
// settled; every API node agrees. Its requests are saved in DIR/assets-walk.json. The
// replay phase (after node 0 restarts) sends each saved request again, to node 0 and to
// another node: every one is refused, and the feeds still hold their records.
//
// Every check prints a line; the exit status is 0 when all held, 1 otherwise.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ormek_api/json_text.hpp"
#include "ormek_devnet/keys.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "walk_support.hpp"

namespace {

using namespace ormek_devnet::walk;

// The records of a lock feed (its data is the list, or holds it under "locks").
std::vector<JsonValue> feed(Walk& w, uint16_t port, const std::string& path) {
  auto r = w.get(port, path + "?since=0");
  const JsonValue& data = member(r.doc, "data");
  if (data.kind == JsonValue::Kind::Array) return data.items;
  return member(data, "locks").items;
}

int first_phase(Walk& w) {
  auto wallet = producer_key(w.dir);
  auto master = load_key(ormek_devnet::wallet_key_file(w.dir, "master"), "master");
  auto relayer = load_key(ormek_devnet::wallet_key_file(w.dir, "bridge-relayer"), "bridge-relayer");
  auto usds_relayer = load_key(ormek_devnet::wallet_key_file(w.dir, "usds-bridge-relayer"), "usds-bridge-relayer");
  if (!wallet || !master || !relayer || !usds_relayer) {
    std::fprintf(stderr, "the devnet's keys are not readable in %s\n", w.dir.c_str());
    return 2;
  }
  std::mt19937_64 rng{std::random_device{}()};
  const Key other = fresh_key(rng, "other");
  const std::string me = wallet->pub(), them = other.pub();

  // The pool opens at its own ratio: on a devnet where an earlier walk opened it and swapped
  // through it, the deposit is refused at that ratio, so every check after it would fail.
  const auto pools = w.get(w.apis[0], "/v1/pools");
  for (const auto& row : member(pools.doc, "pools").items)
    if (member(row, "token_a").text == kNativeToken && member(row, "token_b").text == kUsdsToken) {
      w.check(false, fmt::format("a native/USDS pool is open on this devnet already ({}): the walk opens it once per "
                                 "devnet; walk a fresh one (stop the devnet, remove {} and start it again)",
                                 member(row, "id").text, w.dir.string()));
      return 1;
    }

  w.step("the wallet holds coin on every API node");
  w.everywhere("a mined balance of at least 62 coins",
               [&](uint16_t p) { return w.balance(p, me, kNativeToken) >= u128(62) * kCoin; }, std::chrono::seconds(180));

  // 1. A fresh price: the one set already (another walk's, the feeder's), or the master's $2.00.
  w.step("the coin has a fresh price (else the master pushes one, a signed OraclePush)");
  const u128 price = fresh_price(w);
  if (!w.check(price > 0, "a fresh price to mint at")) return 1;
  // What the stablecoin held before this walk (another walk may have minted or paid some).
  const u128 usds_before = w.balance(w.apis[0], me, kUsdsToken);
  const u128 supply_before =
      amount_of(member(member(w.call(w.apis[0], "GET", "/v1/usds/status").doc, "data"), "usds_supply"));

  // 2. Mint: 50 coins of collateral at the price → its USD value / 1.05, less the 0.3 % fee.
  w.step("the wallet mints the stablecoin");
  const u128 collateral = u128(50) * kCoin;
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|usds_mint|{}|{}|nonce={}", me, dec(collateral), n);
    w.post("/v1/usds/mint",
           body({{"from", q(me)}, {"ormek_amount", dec(collateral)}, {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(n)}}),
           "mint");
  }
  const u128 gross = (collateral * price / kCoin) * 10'000 / 10'500, minted = gross - gross * 30 / 10'000;
  w.everywhere(fmt::format("the wallet's {} more USDS base units", dec(minted)),
               [&](uint16_t p) { return w.balance(p, me, kUsdsToken) == usds_before + minted; });

  // 3. A pool of 10 coins against 20 USDS, then a swap of 1 coin through it.
  w.step("the wallet opens a native/USDS pool and swaps through it");
  std::string pool;
  {
    const uint64_t n = fresh_nonce();
    const u128 a = u128(10) * kCoin, b = u128(20) * 100'000'000;
    const std::string text = fmt::format("ormek-rpc/v1|lp_deposit|{}|{}|{}|{}|{}|{}|nonce={}", me, kNativeToken, kUsdsToken,
                                         dec(a), dec(b), 30, n);
    auto r = w.post("/v1/add_liquidity",
                    body({{"from", q(me)}, {"token_a", q(std::string(kNativeToken))}, {"token_b", q(std::string(kUsdsToken))},
                          {"amt_a", dec(a)}, {"amt_b", dec(b)}, {"fee_bps", "30"}, {"sig", q(wallet->sign(text))},
                          {"req_nonce", std::to_string(n)}}),
                    "add liquidity");
    pool = member(r.doc, "pool").text;
  }
  auto pool_row = [&](uint16_t p) -> std::optional<JsonValue> {
    auto r = w.call(p, "GET", "/v1/pools");
    const JsonValue* list = &member(r.doc, "pools");
    if (list->kind != JsonValue::Kind::Array) list = &member(member(r.doc, "data"), "pools");
    if (list->kind != JsonValue::Kind::Array) list = &member(r.doc, "data");
    for (const auto& row : list->items)
      if (member(row, "id").text == pool) return row;
    return std::nullopt;
  };
  w.everywhere("the pool listed", [&](uint16_t p) { return pool_row(p).has_value(); });
  const u128 usds_before_swap = w.balance(w.apis[0], me, kUsdsToken);
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|swap|{}|{}|AtoB|{}|{}|nonce={}", me, pool, dec(kCoin), 1, n);
    w.post("/v1/swap",
           body({{"from", q(me)}, {"pool", q(pool)}, {"dir", q("AtoB")}, {"amount_in", dec(kCoin)}, {"min_out", "1"},
                 {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(n)}}),
           "swap");
  }
  w.everywhere("the swap paid USDS out of the pool", [&](uint16_t p) {
    auto row = pool_row(p);
    return row && amount_of(member(*row, "reserve_a")) > u128(10) * kCoin;
  });
  const u128 usds_after_swap = w.balance(w.apis[0], me, kUsdsToken);
  w.check(usds_after_swap > usds_before_swap, "the swap credited the wallet");

  // 4. Redeem 1 USDS, pay the other wallet 2 USDS.
  w.step("the wallet redeems and pays another wallet in USDS");
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|usds_redeem|{}|{}|nonce={}", me, 100'000'000, n);
    w.post("/v1/usds/redeem",
           body({{"from", q(me)}, {"usds_amount", "100000000"}, {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(n)}}),
           "redeem");
    const uint64_t m = fresh_nonce();
    const std::string t2 = fmt::format("ormek-rpc/v1|usds_transfer|{}|{}|{}|nonce={}", me, them, 200'000'000, m);
    w.post("/v1/usds/transfer",
           body({{"from", q(me)}, {"to", q(them)}, {"amount", "200000000"}, {"sig", q(wallet->sign(t2))},
                 {"req_nonce", std::to_string(m)}}),
           "transfer");
  }
  w.everywhere("the other wallet holds 2 USDS", [&](uint16_t p) { return w.balance(p, them, kUsdsToken) == 200'000'000; });
  w.everywhere("the redemption and the transfer left the wallet",
               [&](uint16_t p) { return w.balance(p, me, kUsdsToken) == usds_after_swap - 300'000'000; });

  // 5. The native bridge: prepare 258 base units, sign over the vault's parts, lock.
  w.step("the wallet locks coin into the native bridge");
  const std::string dest = "0x00000000000000000000000000000000000000a1";
  bool locked = false;
  {
    auto prep = w.call(w.apis[0], "POST", "/v1/bridge/lock/prepare", R"({"amount":258})");
    if (w.check(prep.ok(), "prepare: " + prep.body)) {
      const uint64_t lock_id = uint64_t(amount_of(member(prep.doc, "lock_id")));
      const uint64_t n = fresh_nonce();
      std::string text = fmt::format("ormek-rpc/v1|bridge_lock_shielded|{}|258|{}", me, dest);
      std::string parts = "[";
      for (const auto& part : member(prep.doc, "parts").items) {
        const std::string value = member(part, "amount").text, cm = member(part, "cm").text;
        text += "|" + value + "|" + cm;
        if (parts.size() > 1) parts += ",";
        parts += "[" + value + "," + q(cm) + "]";
      }
      parts += "]";
      text += fmt::format("|nonce={}", n);
      locked = w.post("/v1/bridge/lock",
                      body({{"from", q(me)}, {"amount", "258"}, {"dest_polygon_address", q(dest)},
                            {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(n)},
                            {"lock_id", std::to_string(lock_id)}, {"parts", parts}}),
                      "native lock")
                   .ok();
    }
  }
  // The bridges and their feeds live on node 0. A refused lock (a paused bridge) cannot
  // settle: its failure is counted, not waited for.
  w.check(locked && w.poll_until(std::chrono::seconds(180), [&] {
    for (const auto& rec : feed(w, w.apis[0], "/v1/bridge/locks"))
      if (member(rec, "dest_polygon_address").text == dest && member(rec, "settled").boolean) return true;
    return false;
  }), "the native lock settled in node 0's feed");

  // 6. The stablecoin bridge: lock 1 USDS.
  w.step("the wallet locks USDS into the stablecoin bridge");
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|usds_bridge_lock|{}|{}|{}|nonce={}", me, 100'000'000, dest, n);
    w.post("/v1/usds_bridge/lock",
           body({{"from", q(me)}, {"amount", "100000000"}, {"dest_polygon_address", q(dest)}, {"sig", q(wallet->sign(text))},
                 {"req_nonce", std::to_string(n)}}),
           "usds lock");
  }
  w.check(w.poll_until(std::chrono::seconds(120), [&] {
    for (const auto& rec : feed(w, w.apis[0], "/v1/usds_bridge/locks"))
      if (member(rec, "dest_polygon_address").text == dest && member(rec, "settled").boolean) return true;
    return false;
  }), "the USDS lock settled in node 0's feed");

  // 7. The relayers release against burns on Polygon, to the other wallet.
  w.step("the relayers release to the other wallet against burns");
  const u128 native_before = w.balance(w.apis[0], them, kNativeToken);
  bool unlocked = false;
  {
    const std::string burn = fmt::format("0x{:064x}", rng());
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|bridge_unlock|{}|{}|{}|nonce={}", them, 258, burn, n);
    unlocked = w.post("/v1/bridge/unlock",
                      body({{"relayer", q(relayer->pub())}, {"to", q(them)}, {"amount", "258"},
                            {"polygon_burn_tx", q(burn)}, {"sig", q(relayer->sign(text))},
                            {"req_nonce", std::to_string(n)}}),
                      "native unlock")
                   .ok();
    const std::string burn2 = fmt::format("0x{:064x}", rng());
    const uint64_t m = fresh_nonce();
    const std::string t2 = fmt::format("ormek-rpc/v1|usds_bridge_unlock|{}|{}|{}|nonce={}", them, 50'000'000, burn2, m);
    w.post("/v1/usds_bridge/unlock",
           body({{"relayer", q(usds_relayer->pub())}, {"to", q(them)}, {"amount", "50000000"}, {"polygon_burn_tx", q(burn2)},
                 {"sig", q(usds_relayer->sign(t2))}, {"req_nonce", std::to_string(m)}}),
           "usds unlock");
  }
  // A refused release (a paused bridge) was counted already and pays nothing to wait for.
  if (unlocked)
    w.everywhere("the other wallet received 258 base units of coin",
                 [&](uint16_t p) { return w.balance(p, them, kNativeToken) == native_before + 258; },
                 std::chrono::seconds(180));
  w.everywhere("the other wallet received 0.5 USDS",
               [&](uint16_t p) { return w.balance(p, them, kUsdsToken) == 250'000'000; });

  // 8. Supply conserved: what the vault and the pool hold plus the wallets' equals the supply.
  w.step("the stablecoin's supply is what was minted less what was redeemed");
  {
    auto r = w.call(w.apis[0], "GET", "/v1/usds/status");
    const u128 supply = amount_of(member(member(r.doc, "data"), "usds_supply"));
    // The bridge's lock and release move USDS between wallets; only the redemption burnt.
    w.check(supply == supply_before + gross - 100'000'000,
            "supply " + dec(supply) + " against " + dec(supply_before) + " before, minted " + dec(gross) + " less 1 redeemed");
  }

  // The requests, for the replay phase.
  std::ofstream out(w.dir / "assets-walk.json");
  for (const auto& s : w.sent) out << s.path << "\t" << s.body << "\t" << s.what << "\n";
  return w.failures == 0 ? 0 : 1;
}

int replay_phase(Walk& w) {
  std::ifstream in(w.dir / "assets-walk.json");
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, body_text, what;
    std::getline(fields, path, '\t');
    std::getline(fields, body_text, '\t');
    std::getline(fields, what);
    for (uint16_t port : {w.apis[0], w.apis[w.apis.size() > 1 ? 1 : 0]}) {
      auto r = w.call(port, "POST", path, body_text);
      w.check(r.status == 200 && !member(r.doc, "ok").boolean,
              fmt::format("{} sent again to :{} is refused: {}", what, port, r.body));
    }
    ++n;
  }
  w.check(n >= 8, fmt::format("{} saved requests replayed", n));
  w.step("the feeds kept their records across the restart");
  w.check(!feed(w, w.apis[0], "/v1/bridge/locks").empty(), "node 0's native feed holds its lock");
  w.check(!feed(w, w.apis[0], "/v1/usds_bridge/locks").empty(), "node 0's USDS feed holds its lock");
  return w.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return ormek_devnet::walk::run_walk(argc, argv, first_phase, replay_phase); }
