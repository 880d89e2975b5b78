// ormek-devnet-nation-walk: the nation routes on a running devnet, as the master, a
// citizen, the price feeder and a cover-contract wallet walk them.
//
//   ormek-devnet-nation-walk --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]
//
// DIR is the devnet's directory; the master's key is read from DIR/keys. The master's
// wallet is BLAKE3 of its key, so it acts by signed transactions: it prices the coin
// (OraclePush) and delegates the feed to a fresh feeder key (OracleDelegate) through
// POST /v1/transactions, attests a fresh citizen key through the pass-through attest
// route, and bootstraps the cover contract for a fresh holder key (a ContractCall). The
// wallets whose id is their public key then sign flat requests to node 0, the producer:
// the citizen claims the stipend (1 USDS, the treasury paying the collateral at the
// master's price into the vault) and meets the cooldown on a second claim; the feeder
// pushes a price and a gauge reading; the holder stakes and buys cover. Every API node
// shows each step. The requests are saved in DIR/nation-walk.tsv; the replay phase (after
// node 0 restarts) sends each again, to node 0 and to another node: every flat one is
// refused, the attest answers "already applied", and the ledger is as the first phase
// left it.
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
#include "ormek_api/nation.hpp"
#include "ormek_devnet/keys.hpp"
#include "ormek_tx/tx.hpp"
#include "ormek_vm/talus_call.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "walk_support.hpp"

namespace talus = ormek_vm::contracts::talus_cover;

namespace {

using namespace ormek_devnet::walk;

// The stablecoin's vault and the welfare treasury: one repeated byte each.
constexpr std::string_view kUsdsVault = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
constexpr std::string_view kTreasury = "5757575757575757575757575757575757575757575757575757575757575757";
constexpr uint64_t kClaimInterval = 200'000;

std::array<uint8_t, 32> bytes32(const std::string& hex_text) {
  std::array<uint8_t, 32> out{};
  auto b = vesk_core::hex_decode(hex_text);
  if (b.ok() && b->size() == 32) std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::string talus_json(const talus::TalusCall& c) {
  const auto enc = talus::TalusCall::encode(c);
  return std::string(enc.begin(), enc.end());
}

const JsonValue* gauge_feed(const JsonValue& gauge_data, std::string_view name) {
  for (const auto& f : member(gauge_data, "feeds").items)
    if (member(f, "name").text == name) return &f;
  return nullptr;
}

// What the first phase leaves for the replay phase to compare against.
struct Left {
  std::string citizen, holder;
  u128 citizen_usds = 0;
  uint64_t last_claim = 0;
  u128 pool_balance = 0, pool_shares = 0;
  size_t policies = 0;
};

Left read_left(Walk& w, uint16_t port, const std::string& citizen, const std::string& holder) {
  Left l{citizen, holder};
  l.citizen_usds = w.balance(port, citizen, kUsdsToken);
  l.last_claim = uint64_t(amount_of(member(w.data_of(w.get(port, "/v1/nation/citizen?wallet=" + citizen)), "last_claim_height")));
  const JsonValue& t = w.data_of(w.get(port, "/v1/talus"));
  l.pool_balance = amount_of(member(t, "pool_balance"));
  l.pool_shares = amount_of(member(t, "pool_shares"));
  l.policies = member(t, "policies").items.size();
  return l;
}

bool same(const Left& a, const Left& b) {
  return a.citizen_usds == b.citizen_usds && a.last_claim == b.last_claim && a.pool_balance == b.pool_balance &&
         a.pool_shares == b.pool_shares && a.policies == b.policies;
}

std::string show(const Left& l) {
  return fmt::format("usds {} last claim {} pool {} shares {} policies {}", dec(l.citizen_usds), l.last_claim,
                     dec(l.pool_balance), dec(l.pool_shares), l.policies);
}

int first_phase(Walk& w) {
  auto master_seed = ormek_devnet::load_key_file(ormek_devnet::wallet_key_file(w.dir, "master"));
  if (!master_seed.ok()) {
    std::fprintf(stderr, "the devnet's master key is not readable in %s: %s\n", w.dir.c_str(), master_seed.error().c_str());
    return 2;
  }
  const std::string master = ormek_devnet::wallet_id_hex(*master_seed);
  vesk_core::secure_wipe(*master_seed);
  std::mt19937_64 rng{std::random_device{}()};
  const Key feeder = fresh_key(rng, "feeder"), citizen = fresh_key(rng, "citizen"), holder = fresh_key(rng, "holder");
  const std::string me = citizen.pub();

  w.step("every API node names the master as the nation authority");
  w.everywhere("authority_wallet = the master wallet", [&](uint16_t p) {
    return member(w.data_of(w.get(p, "/v1/nation/status")), "authority_wallet").text == master;
  });

  // 1. The master prices the coin at $2.00 and delegates the feed.
  w.step("the master pushes the price and delegates a feeder (signed transactions)");
  constexpr u128 kPrice = 200'000'000;
  master_tx(w, ormek_tx::OrmekTx(ormek_tx::OraclePush{bytes32(master), uint64_t(kPrice), 0}), "the price push");
  master_tx(w, ormek_tx::OrmekTx(ormek_tx::OracleDelegate{bytes32(master), bytes32(feeder.pub()), 0}), "the delegation");
  w.everywhere("the price 200000000, fresh, and the feeder delegated", [&](uint16_t p) {
    const auto& u = w.data_of(w.get(p, "/v1/usds/status"));
    const auto& n = w.data_of(w.get(p, "/v1/nation/status"));
    return member(u, "price").text == "200000000" && member(u, "price_fresh").boolean &&
           member(n, "oracle_feeder").text == feeder.pub();
  });

  // 2. The master attests the citizen through the pass-through route.
  w.step("the master attests a citizen (pass-through)");
  {
    const auto cpr = bytes32(fmt::format("{:016x}{:016x}{:016x}{:016x}", rng() | 1, rng(), rng(), rng()));
    auto stx = master_signed(w, ormek_tx::OrmekTx(ormek_tx::CitizenAttest{bytes32(master), bytes32(me), cpr, 0}), "the attest");
    if (stx) {
      auto r = w.call(w.apis[0], "POST", "/v1/nation/attest", *stx);
      if (w.check(r.ok() && member(w.data_of(r), "accepted").boolean, "the attest is taken: " + r.body))
        w.sent.push_back({"/v1/nation/attest", *stx, "pass:attest"});
    }
    w.everywhere("the citizen registered", [&](uint16_t p) {
      return member(w.data_of(w.get(p, "/v1/nation/citizen?wallet=" + me)), "citizen").boolean;
    });
  }

  // 3. The master bootstraps the cover contract for the holder.
  w.step("the master bootstraps the cover contract for a test wallet");
  const u128 supply = u128(1'000'000) * kCoin;
  {
    talus::TalusCall boot{talus::call::Bootstrap{bytes32(holder.pub()), supply}};
    ormek_tx::ContractCall c;
    c.from = bytes32(master);
    c.contract = talus::TALUS_CONTRACT_ID;
    c.method = talus::TalusCall::selector(boot);
    c.calldata = talus::TalusCall::encode(boot);
    c.gas_limit = 0;
    c.fee = 0;
    master_tx(w, ormek_tx::OrmekTx(std::move(c)), "the bootstrap");
    w.everywhere("the contract bootstrapped, owned by the holder", [&](uint16_t p) {
      const auto& t = w.data_of(w.get(p, "/v1/talus"));
      return member(t, "bootstrapped").boolean && member(t, "owner").text == holder.pub() &&
             amount_of(member(t, "total_supply")) == supply;
    });
  }

  // 4. The citizen claims: 1 USDS, the treasury paying 1.05 USD of coin at $2.00.
  w.step("the citizen claims the stipend (flat)");
  const u128 covered = (u128(100'000'000) * 10'500 + 9'999) / 10'000;
  const u128 collateral = (covered * kCoin + kPrice - 1) / kPrice;
  w.everywhere("the treasury holds the collateral", [&](uint16_t p) {
    return w.balance(p, std::string(kTreasury), kNativeToken) >= collateral;
  }, std::chrono::seconds(180));
  const u128 vault_before = w.balance(w.apis[0], std::string(kUsdsVault), kNativeToken);
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|welfare_claim|{}|0|nonce={}", me, n);
    const std::string b = body({{"wallet", q(me)}, {"sig", q(citizen.sign(text))}, {"req_nonce", std::to_string(n)}});
    w.post("/v1/nation/welfare/claim_wallet", b, "claim");
  }
  w.everywhere("the citizen holds 1 USDS", [&](uint16_t p) { return w.balance(p, me, kUsdsToken) == 100'000'000; });
  w.everywhere(fmt::format("the vault took {} base units of collateral", dec(collateral)), [&](uint16_t p) {
    return w.balance(p, std::string(kUsdsVault), kNativeToken) == vault_before + collateral;
  });
  uint64_t last = 0;
  w.everywhere("/v1/nation/citizen shows the last and next claim heights", [&](uint16_t p) {
    const auto& c = w.data_of(w.get(p, "/v1/nation/citizen?wallet=" + me));
    const uint64_t l = uint64_t(amount_of(member(c, "last_claim_height")));
    if (l == 0 || uint64_t(amount_of(member(c, "next_claim_height"))) != l + kClaimInterval ||
        member(c, "claimable_now").boolean)
      return false;
    last = l;
    return true;
  });
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|welfare_claim|{}|0|nonce={}", me, n);
    auto r = w.call(w.apis[0], "POST", "/v1/nation/welfare/claim_wallet",
                    body({{"wallet", q(me)}, {"sig", q(citizen.sign(text))}, {"req_nonce", std::to_string(n)}}));
    const std::string want = fmt::format("welfare cooldown: next claim allowed at height {}", last + kClaimInterval);
    w.check(r.status == 200 && !member(r.doc, "ok").boolean && member(r.doc, "error").text == want,
            "a second claim meets the cooldown (" + want + "): " + r.body);
  }

  // 5. The feeder pushes a price and a gauge reading.
  w.step("the feeder pushes a price and a gauge reading (flat)");
  const std::string attest = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
  {
    const uint64_t n = fresh_nonce();
    const std::string text = fmt::format("ormek-rpc/v1|oracle_push|{}|250000000|0|nonce={}", feeder.pub(), n);
    w.post("/v1/nation/oracle/push_wallet",
           body({{"authority", q(feeder.pub())}, {"price_usd_e8", "250000000"}, {"sig", q(feeder.sign(text))},
                 {"req_nonce", std::to_string(n)}}),
           "feeder price push");
    const uint64_t m = fresh_nonce();
    const std::string t2 =
        fmt::format("ormek-rpc/v1|gauge_push|{}|earth.k_resid|-1500000|20261227|{}|0|nonce={}", feeder.pub(), attest, m);
    w.post("/v1/gauge/push_wallet",
           body({{"authority", q(feeder.pub())}, {"feed", q("earth.k_resid")}, {"value_e6", q("-1500000")},
                 {"reading_date", "20261227"}, {"attest_blake3", q(attest)}, {"sig", q(feeder.sign(t2))},
                 {"req_nonce", std::to_string(m)}}),
           "gauge push");
  }
  w.everywhere("the price 250000000 in /v1/usds/status", [&](uint16_t p) {
    return member(w.data_of(w.get(p, "/v1/usds/status")), "price").text == "250000000";
  });
  w.everywhere("the earth.k_resid reading in /v1/gauge", [&](uint16_t p) {
    const JsonValue g = w.data_of(w.get(p, "/v1/gauge"));
    const auto* f = gauge_feed(g, "earth.k_resid");
    return f && member(*f, "value_e6").text == "-1500000" && member(*f, "reading_date").text == "20261227" &&
           member(*f, "attest_blake3").text == attest && member(*f, "fresh").boolean;
  });

  // 6. The holder stakes into the pool and buys cover from it.
  w.step("the holder stakes and buys cover (flat)");
  const u128 stake = u128(300'000) * kCoin, cover = u128(100'000) * kCoin, premium = u128(1'000) * kCoin;
  const std::string hp = holder.pub();
  auto talus_post = [&](const talus::TalusCall& c, const std::string& what) {
    const uint64_t n = fresh_nonce();
    const auto enc = talus::TalusCall::encode(c);
    const std::string text = fmt::format("ormek-rpc/v1|talus_call|{}|{}|{}|0|nonce={}", hp, c.method_name(),
                                         hex(vesk_core::ByteSpan(enc.data(), enc.size())), n);
    auto r = w.post("/v1/talus/call_wallet",
                    body({{"caller", q(hp)}, {"call", talus_json(c)}, {"sig", q(holder.sign(text))},
                          {"req_nonce", std::to_string(n)}}),
                    what);
    w.check(member(r.doc, "call").text == c.method_name(), what + " names its call: " + r.body);
  };
  talus_post(talus::TalusCall{talus::call::Stake{stake}}, "stake");
  w.everywhere("the pool holds the stake", [&](uint16_t p) {
    const auto& t = w.data_of(w.get(p, "/v1/talus"));
    return amount_of(member(t, "pool_balance")) == stake && amount_of(member(t, "pool_shares")) == stake;
  });
  talus_post(talus::TalusCall{talus::call::BuyCover{premium, cover, 20270101, 20270630}}, "buy cover");
  w.everywhere("/v1/talus lists the policy", [&](uint16_t p) {
    const auto& t = w.data_of(w.get(p, "/v1/talus"));
    const auto& ps = member(t, "policies").items;
    return amount_of(member(t, "pool_balance")) == stake + premium && ps.size() == 1 &&
           member(ps[0], "n").text == "0" && member(ps[0], "holder").text == hp &&
           amount_of(member(ps[0], "cover")) == cover && member(ps[0], "from_date").text == "20270101" &&
           member(ps[0], "until_date").text == "20270630" && !member(ps[0], "claimed").boolean;
  });

  // The requests and what they left, for the replay phase.
  const Left l = read_left(w, w.apis[0], me, hp);
  std::ofstream out(w.dir / "nation-walk.tsv");
  out << "#left\t" << me << "\t" << hp << "\n";
  for (const auto& s : w.sent) out << s.path << "\t" << s.body << "\t" << s.what << "\n";
  w.step("left: " + show(l));
  return w.failures == 0 ? 0 : 1;
}

int replay_phase(Walk& w) {
  std::ifstream in(w.dir / "nation-walk.tsv");
  std::string line, citizen, holder;
  size_t n = 0;
  std::optional<Left> before;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, body_text, what;
    std::getline(fields, path, '\t');
    std::getline(fields, body_text, '\t');
    std::getline(fields, what);
    if (path == "#left") {
      citizen = body_text, holder = what;
      // The restarted producer shows what the first phase left before anything is replayed.
      w.everywhere("the ledger as the first phase left it", [&](uint16_t p) {
        Left l = read_left(w, p, citizen, holder);
        if (!before) before = read_left(w, w.apis[0], citizen, holder);
        return l.citizen_usds == 100'000'000 && l.policies == 1 && same(l, *before);
      });
      continue;
    }
    for (uint16_t port : {w.apis[0], w.apis[w.apis.size() > 1 ? 1 : 0]}) {
      auto r = w.call(port, "POST", path, body_text);
      w.step(fmt::format("{} again to :{}: {}", what, port, r.body));
      if (what.starts_with("pass:"))
        w.check(r.ok() && !member(w.data_of(r), "accepted").boolean &&
                    member(w.data_of(r), "note").text.starts_with("already applied at height "),
                fmt::format("{} sent again to :{} is answered already applied: {}", what, port, r.body));
      else if (port != w.apis[0])
        w.check(r.status == 200 && !member(r.doc, "ok").boolean &&
                    member(r.doc, "error").text == ormek_api::nation::kFollowerText,
                fmt::format("{} sent again to the follower :{} is refused: {}", what, port, r.body));
      else  // The claim meets its cooldown in the dry run; the rest pass it and meet the registry.
        w.check(r.status == 200 && !member(r.doc, "ok").boolean &&
                    member(r.doc, "error").text.starts_with(what == "claim" ? "welfare cooldown: next claim allowed at "
                                                                            : "already applied at height "),
                fmt::format("{} sent again to the producer :{} is refused: {}", what, port, r.body));
    }
    ++n;
  }
  w.check(before.has_value() && n >= 6, fmt::format("{} saved requests replayed", n));
  if (!before) return 1;
  // A few blocks later nothing replayed has landed.
  const uint64_t h0 = uint64_t(amount_of(member(w.data_of(w.get(w.apis[0], "/v1/nation/status")), "height")));
  w.everywhere("three more blocks", [&](uint16_t p) {
    return uint64_t(amount_of(member(w.data_of(w.get(p, "/v1/nation/status")), "height"))) >= h0 + 3;
  });
  for (uint16_t p : w.apis) {
    const Left l = read_left(w, p, citizen, holder);
    w.check(same(l, *before), fmt::format(":{} unchanged by the replays: {} against {}", p, show(l), show(*before)));
  }
  return w.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return ormek_devnet::walk::run_walk(argc, argv, first_phase, replay_phase); }
