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

namespace fs = std::filesystem;
using vesk_codec::JsonValue;
using Clock = std::chrono::steady_clock;
using u128 = unsigned __int128;
namespace talus = ormek_vm::contracts::talus_cover;

namespace {

constexpr std::string_view kUsdsToken = "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5";
constexpr std::string_view kNativeToken = "0000000000000000000000000000000000000000000000000000000000000000";
// The stablecoin's vault and the welfare treasury: one repeated byte each.
constexpr std::string_view kUsdsVault = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
constexpr std::string_view kTreasury = "5757575757575757575757575757575757575757575757575757575757575757";
constexpr uint64_t kCoin = 10'000'000'000ULL;  // base units per coin
constexpr uint64_t kClaimInterval = 200'000;

std::string hex(vesk_core::ByteSpan b) { return vesk_core::hex_encode(b); }

std::string dec(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), char('0' + unsigned(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

JsonValue json_of(const std::string& text) {
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  return doc.ok() ? *doc : JsonValue();
}

const JsonValue& member(const JsonValue& v, const std::string& key) {
  static const JsonValue none;
  auto it = v.members.find(key);
  return it == v.members.end() ? none : it->second;
}

// A decimal text (a JSON string or number) as u128; 0 when it is neither.
u128 amount_of(const JsonValue& v) {
  u128 out = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + u128(c - '0');
  }
  return out;
}

struct Key {
  std::string name;
  vesk_sqisign::ed25519::KeyPair kp;
  std::string pub() const { return hex(kp.public_key); }
  std::string sign(const std::string& text) const {
    return hex(vesk_sqisign::ed25519::sign(kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

uint64_t fresh_nonce() {
  static uint64_t last = 0;
  const uint64_t now = uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  last = std::max(last + 1, now);
  return last;
}

struct Reply {
  uint16_t status = 0;
  std::string body;
  JsonValue doc;
  bool ok() const { return status == 200 && member(doc, "ok").boolean; }
};

// One request the walk sent and must see refused (or answered "already applied") again.
struct Sent {
  std::string path, body, what;
};

struct Walk {
  fs::path dir;
  std::vector<uint16_t> apis;
  vesk_http_client::Client http;
  int failures = 0;
  Clock::time_point t0 = Clock::now();
  std::vector<Sent> sent;

  void step(const std::string& what) {
    std::printf("[%6.1fs] %s\n", std::chrono::duration<double>(Clock::now() - t0).count(), what.c_str());
    std::fflush(stdout);
  }
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      std::printf("  FAILED: %s\n", what.c_str());
      std::fflush(stdout);
    }
    return ok;
  }
  Reply call(uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
    Reply r;
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto a = method == "GET" ? http.get(url) : http.post(url, body, "application/json");
    if (!a.ok()) {
      r.body = a.error();
      return r;
    }
    r.status = a->status;
    r.body = std::move(a->body);
    r.doc = json_of(r.body);
    return r;
  }
  Reply post(const std::string& path, const std::string& body, const std::string& what) {
    Reply r = call(apis[0], "POST", path, body);
    if (check(r.ok(), what + ": " + r.body)) sent.push_back({path, body, what});
    return r;
  }
  template <class Pred>
  bool poll_until(std::chrono::seconds limit, Pred pred) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  u128 balance(uint16_t port, const std::string& wallet, std::string_view token) {
    auto r = call(port, "GET", fmt::format("/v1/balance?wallet={}&token={}", wallet, token));
    return amount_of(member(member(r.doc, "data"), "balance"));
  }
  // Waits until every API node's `read` gives a value `pred` takes.
  bool everywhere(const std::string& what, const std::function<bool(uint16_t)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    return check(poll_until(limit,
                            [&] {
                              for (uint16_t p : apis)
                                if (!pred(p)) return false;
                              return true;
                            }),
                 what + " on every API node");
  }
  Reply get(uint16_t port, const std::string& path) { return call(port, "GET", path); }
  JsonValue data_of(const Reply& r) { return member(r.doc, "data"); }
};

std::string body(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Values are given as JSON texts already (quoted strings or bare numbers).
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",";
    ormek_api::append_json_string(out, fields[i].first);
    out += ":" + fields[i].second;
  }
  return out + "}";
}
std::string q(const std::string& s) {
  std::string out;
  ormek_api::append_json_string(out, s);
  return out;
}


// A fresh Ed25519 key: its public key is the wallet id a flat request names.
Key fresh_key(std::mt19937_64& rng, std::string name) {
  std::array<uint8_t, 32> seed{};
  for (auto& b : seed) b = uint8_t(rng());
  Key k{std::move(name), vesk_sqisign::ed25519::keypair_from_seed(seed)};
  vesk_core::secure_wipe(seed);
  return k;
}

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

// The master's signed form of `tx` (the master's key pays it).
std::optional<std::string> master_signed(Walk& w, const ormek_tx::OrmekTx& tx, const std::string& what) {
  auto seed = ormek_devnet::load_key_file(ormek_devnet::wallet_key_file(w.dir, "master"));
  if (!w.check(seed.ok(), "the master's key: " + (seed.ok() ? std::string() : seed.error()))) return std::nullopt;
  const auto enc = ormek_tx::OrmekTx::encode(tx);
  auto stx = ormek_devnet::sign_tx_json(*seed, std::string(enc.begin(), enc.end()));
  vesk_core::secure_wipe(*seed);
  if (!w.check(stx.ok(), what + " signs: " + (stx.ok() ? std::string() : stx.error()))) return std::nullopt;
  return *stx;
}

// A master transaction through the mempool.
void master_tx(Walk& w, const ormek_tx::OrmekTx& tx, const std::string& what) {
  auto stx = master_signed(w, tx, what);
  if (!stx) return;
  auto r = w.call(w.apis[0], "POST", "/v1/transactions", *stx);
  w.check(r.status == 200 && member(r.doc, "ok").boolean, what + " is taken: " + r.body);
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

int main(int argc, char** argv) {
  fs::path dir;
  uint16_t base = 0;
  size_t nodes = 3;
  std::string phase = "first";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has = i + 1 < argc;
    if (arg == "--devnet" && has) dir = argv[++i];
    else if (arg == "--api-base" && has) base = uint16_t(std::stoul(argv[++i]));
    else if (arg == "--nodes" && has) nodes = std::stoul(argv[++i]);
    else if (arg == "--phase" && has) phase = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]\n", argv[0]);
      return 2;
    }
  }
  if (dir.empty() || base == 0 || nodes == 0 || (phase != "first" && phase != "replay")) {
    std::fprintf(stderr, "usage: %s --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]\n", argv[0]);
    return 2;
  }
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(30);
  auto client = vesk_http_client::Client::create(o);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 2;
  }
  Walk w{dir, {}, std::move(*client), 0, Clock::now(), {}};
  for (size_t i = 0; i < nodes; ++i) w.apis.push_back(uint16_t(base + i));
  const int rc = phase == "first" ? first_phase(w) : replay_phase(w);
  std::printf(rc == 0 ? "walk done: every check held\n" : "walk done: %d check(s) failed\n", w.failures);
  return rc;
}
