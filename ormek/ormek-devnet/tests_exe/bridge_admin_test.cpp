// Real processes: the bridges' administration across a crash. On a one-node devnet (the
// producer holds both bridges and the vault) the wallet locks coin twice into the native
// bridge; each bridge's admin rotates the relayer away, back and away again and pauses.
// The node is killed with SIGKILL and started again: every earlier admin body is refused,
// the status shows the admin's relayer and pause ("relayer_source":"file"), an unlock
// signed by the retired relayer is refused, and the vault's note balance is still what
// the two settled locks put in. Then the stablecoin bridge's new relayer fills its unlock
// queue while the bridge's vault holds nothing to pay with (every unlock stays queued):
// one more is refused with the queue's text, and the same body, sent again once a lock
// has funded the vault and the queue has drained, is taken and pays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_devnet/keys.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {
namespace {

using test::http;
using test::poll_until;
using vesk_codec::JsonValue;

constexpr std::string_view kNativeToken = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::string_view kUsdsToken = "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5";
constexpr uint64_t kCoin = 10'000'000'000ULL;  // base units per coin
// What one relayer may hold in the stablecoin bridge's unlock queue.
constexpr size_t kQueuePerWallet = 256;

struct Signer {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  explicit Signer(const std::array<uint8_t, 32>& seed) { crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()); }
  std::string hex() const { return vesk_core::hex_encode(pk); }
  std::string sign(const std::string& text) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(), sk.data());
    return vesk_core::hex_encode(sig);
  }
};

std::optional<Signer> devnet_key(const fs::path& dir, std::string_view name) {
  auto seed = load_key_file(wallet_key_file(dir, name));
  if (!seed.ok()) return std::nullopt;
  return Signer(*seed);
}

// Node 0's reward key: the wallet its mined coin goes to.
std::optional<Signer> producer_wallet(const fs::path& dir) {
  const std::string text = test::slurp(dir / "node-0" / "ormek-data" / "snap" / "dezuro" / "producer-signing.seed");
  auto seed = vesk_core::hex_decode(text.substr(0, text.find_first_of(" \r\n")));
  if (!seed.ok() || seed->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  return Signer(s);
}

JsonValue json_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(*text);
  return doc.ok() ? *doc : JsonValue();
}
const JsonValue& at(const JsonValue& v, const std::string& key) {
  static const JsonValue none;
  const JsonValue* m = vesk_codec::member_of(v, key);
  return m ? *m : none;
}

std::string body_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) out += (out.size() > 1 ? "," : "") + fmt::format("\"{}\":{}", k, v);
  return out + "}";
}
std::string q(const std::string& s) { return "\"" + s + "\""; }

TEST(DevnetBridgeAdmin, AdminActsHoldAcrossAKillAndAreNeverAcceptedTwice) {
  ASSERT_GE(sodium_init(), 0);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-bridge-admin", 1, rng);
  ASSERT_TRUE(test::usable(o));
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const uint16_t api = net->nodes()[0].api_port;
  auto logs = [&] { return test::slurp(net->nodes()[0].log); };
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();

  auto admin = devnet_key(dir, "bridge-admin"), relayer = devnet_key(dir, "bridge-relayer");
  auto usds_admin = devnet_key(dir, "usds-bridge-admin"), usds_relayer = devnet_key(dir, "usds-bridge-relayer");
  auto master_seed = load_key_file(wallet_key_file(dir, "master"));
  auto wallet = producer_wallet(dir);
  ASSERT_TRUE(admin && relayer && usds_admin && usds_relayer && master_seed.ok() && wallet);
  std::array<uint8_t, 32> fresh{};
  for (auto& b : fresh) b = uint8_t(rng());
  const Signer next(fresh);  // the relayer both admins rotate to
  for (auto& b : fresh) b = uint8_t(rng());
  const Signer payee(fresh);  // the stablecoin unlocks' recipient
  const std::string me = wallet->hex();

  auto get = [&](const std::string& path) { return json_of(http(api, "GET", path)); };
  auto status = [&](const std::string& bridge) { return at(get("/v1/" + bridge + "/status"), "data"); };
  auto post = [&](const std::string& path, const std::string& body) { return http(api, "POST", path, body).value_or(""); };
  auto taken = [](const std::string& answer) { return at(json_of(answer), "ok").boolean; };
  auto balance = [&](const std::string& who, std::string_view token) {
    const std::string b = at(at(get(fmt::format("/v1/balance?wallet={}&token={}", who, token)), "data"), "balance").text;
    return b.empty() ? uint64_t(0) : std::stoull(b);
  };
  EXPECT_EQ(at(status("bridge"), "relayer_source").text, "environment");
  EXPECT_EQ(at(status("usds_bridge"), "relayer_source").text, "environment");

  // The master prices the coin at $2.00 (a signed OraclePush), for the stablecoin later.
  {
    ormek_tx::OraclePush push;
    auto mw = vesk_core::hex_decode(wallet_id_hex(*master_seed));
    ASSERT_TRUE(mw.ok() && mw->size() == 32);
    std::copy(mw->begin(), mw->end(), push.authority.begin());
    push.price_usd_e8 = 200'000'000;
    const auto enc = ormek_tx::OrmekTx::encode(ormek_tx::OrmekTx(push));
    auto stx = sign_tx_json(*master_seed, std::string(enc.begin(), enc.end()));
    ASSERT_TRUE(stx.ok()) << stx.error();
    const std::string r = post("/v1/transactions", *stx);
    ASSERT_TRUE(taken(r)) << r;
  }

  // Two settled locks of 258 base units: the vault holds 516 in notes.
  ASSERT_TRUE(poll_until(std::chrono::seconds(180), [&] { return balance(me, kNativeToken) >= 2 * kCoin; })) << logs();
  uint64_t nonce = 1000;
  const std::string dest = "0x00000000000000000000000000000000000000a1";
  for (int k = 0; k < 2; ++k) {
    const JsonValue prep = json_of(http(api, "POST", "/v1/bridge/lock/prepare", R"({"amount":258})"));
    ASSERT_TRUE(at(prep, "ok").boolean) << logs();
    std::string text = fmt::format("ormek-rpc/v1|bridge_lock_shielded|{}|258|{}", me, dest), parts = "[";
    for (const auto& part : at(prep, "parts").items) {
      const std::string value = at(part, "amount").text, cm = at(part, "cm").text;
      text += "|" + value + "|" + cm;
      parts += (parts.size() > 1 ? "," : "") + fmt::format("[{},\"{}\"]", value, cm);
    }
    parts += "]";
    ++nonce;
    text += fmt::format("|nonce={}", nonce);
    const std::string r =
        post("/v1/bridge/lock", body_of({{"from", q(me)}, {"amount", "258"}, {"dest_polygon_address", q(dest)},
                                         {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(nonce)},
                                         {"lock_id", at(prep, "lock_id").text}, {"parts", parts}}));
    ASSERT_TRUE(taken(r)) << r;
  }
  auto notes = [&] { return at(status("bridge"), "vault_note_balance").text; };
  EXPECT_TRUE(poll_until(std::chrono::seconds(180), [&] { return notes() == "516"; })) << notes();

  // Each admin: rotate away, back, away again, pause. Every body is kept for the replay.
  struct Sent {
    std::string path, body;
  };
  std::vector<Sent> sent;
  auto act = [&](const std::string& bridge, const Signer& who, const std::string& action, const std::string& value) {
    ++nonce;
    const bool pause = action.ends_with("_pause");
    const std::string text = fmt::format("ormek-rpc/v1|{}|{}|nonce={}", action, value, nonce);
    const std::string body = body_of({{"admin", q(who.hex())}, {pause ? "paused" : "new_relayer", pause ? value : q(value)},
                                      {"sig", q(who.sign(text))}, {"req_nonce", std::to_string(nonce)}});
    const std::string path = "/v1/" + bridge + "/" + (pause ? "pause" : "rotate_relayer");
    const std::string r = post(path, body);
    EXPECT_TRUE(taken(r)) << path << ": " << r;
    sent.push_back({path, body});
  };
  for (const auto& [bridge, who, env] : {std::tuple{"bridge", &*admin, &*relayer},
                                         std::tuple{"usds_bridge", &*usds_admin, &*usds_relayer}}) {
    const std::string b = bridge;
    act(b, *who, b + "_rotate_relayer", next.hex());
    act(b, *who, b + "_rotate_relayer", env->hex());
    act(b, *who, b + "_rotate_relayer", next.hex());
    act(b, *who, b + "_pause", "true");
  }

  net->signal(0, SIGKILL);
  EXPECT_EQ(net->wait(0), 128 + SIGKILL);
  ASSERT_TRUE(net->restart(0).ok());
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs();

  for (const auto& s : sent) {
    const std::string r = post(s.path, s.body);
    EXPECT_TRUE(!taken(r) && r.find("req_nonce must be greater than the last accepted nonce") != std::string::npos)
        << s.path << " " << s.body << " answered " << r;
  }
  for (const std::string bridge : {"bridge", "usds_bridge"}) {
    const JsonValue st = status(bridge);
    EXPECT_EQ(at(st, "relayer").text, next.hex()) << bridge;
    EXPECT_TRUE(at(st, "paused").boolean) << bridge;
    EXPECT_EQ(at(st, "relayer_source").text, "file") << bridge;
  }
  EXPECT_TRUE(poll_until(std::chrono::seconds(60), [&] { return notes() == "516"; })) << notes();

  // Resumed; the retired relayer's unlock is refused on both bridges.
  act("bridge", *admin, "bridge_pause", "false");
  act("usds_bridge", *usds_admin, "usds_bridge_pause", "false");
  auto unlock_body = [&](const std::string& action, const Signer& who, const std::string& to, uint64_t amount,
                         const std::string& burn) {
    ++nonce;
    const std::string text = fmt::format("ormek-rpc/v1|{}|{}|{}|{}|nonce={}", action, to, amount, burn, nonce);
    return body_of({{"relayer", q(who.hex())}, {"to", q(to)}, {"amount", std::to_string(amount)},
                    {"polygon_burn_tx", q(burn)}, {"sig", q(who.sign(text))}, {"req_nonce", std::to_string(nonce)}});
  };
  auto burn_of = [&] { return fmt::format("0x{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng()); };
  for (const auto& [bridge, who] : {std::tuple{"bridge", &*relayer}, std::tuple{"usds_bridge", &*usds_relayer}}) {
    const std::string b = bridge;
    const std::string r = post("/v1/" + b + "/unlock", unlock_body(b + "_unlock", *who, me, 1, burn_of()));
    EXPECT_TRUE(!taken(r) && r.find("actor does not match the currently configured relayer wallet") != std::string::npos)
        << bridge << ": " << r;
  }

  // The wallet mints the stablecoin: 1 coin of collateral at $2.
  ++nonce;
  {
    ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return at(status("usds"), "price_fresh").boolean; }))
        << logs();
    const std::string text = fmt::format("ormek-rpc/v1|usds_mint|{}|{}|nonce={}", me, kCoin, nonce);
    const std::string r = post("/v1/usds/mint", body_of({{"from", q(me)}, {"ormek_amount", std::to_string(kCoin)},
                                                         {"sig", q(wallet->sign(text))}, {"req_nonce", std::to_string(nonce)}}));
    ASSERT_TRUE(taken(r)) << r;
  }
  ASSERT_TRUE(poll_until(std::chrono::seconds(60), [&] { return balance(me, kUsdsToken) >= 100'000'000; })) << logs();

  // The stablecoin bridge's vault holds nothing: the new relayer's unlocks stay queued
  // until the queue holds all one relayer may put there, and the next is refused.
  ASSERT_EQ(at(status("usds_bridge"), "vault_balance").text, "0");
  for (size_t i = 0; i < kQueuePerWallet; ++i) {
    const std::string r = post("/v1/usds_bridge/unlock", unlock_body("usds_bridge_unlock", next, payee.hex(), 1, burn_of()));
    ASSERT_TRUE(taken(r)) << "unlock " << i << ": " << r;
  }
  const std::string last = unlock_body("usds_bridge_unlock", next, payee.hex(), 1, burn_of());
  {
    const std::string r = post("/v1/usds_bridge/unlock", last);
    EXPECT_TRUE(!taken(r) && r.find("the usds bridge queue is full") != std::string::npos) << r;
  }
  // A lock funds the vault; the queued unlocks pay and leave the queue; the same body is
  // then taken (until then it is refused the same way), and pays too.
  ++nonce;
  {
    const std::string text = fmt::format("ormek-rpc/v1|usds_bridge_lock|{}|{}|{}|nonce={}", me, 100'000'000, dest, nonce);
    const std::string r = post("/v1/usds_bridge/lock", body_of({{"from", q(me)}, {"amount", "100000000"},
                                                               {"dest_polygon_address", q(dest)},
                                                               {"sig", q(wallet->sign(text))},
                                                               {"req_nonce", std::to_string(nonce)}}));
    ASSERT_TRUE(taken(r)) << r;
  }
  std::string answer;
  EXPECT_TRUE(poll_until(std::chrono::seconds(120), [&] {
    answer = post("/v1/usds_bridge/unlock", last);
    if (taken(answer)) return true;
    EXPECT_NE(answer.find("the usds bridge queue is full"), std::string::npos) << answer;
    return false;
  })) << answer;
  EXPECT_TRUE(poll_until(std::chrono::seconds(120), [&] { return balance(payee.hex(), kUsdsToken) == kQueuePerWallet + 1; }))
      << balance(payee.hex(), kUsdsToken);
  {
    const std::string r = post("/v1/usds_bridge/unlock", last);
    EXPECT_FALSE(taken(r)) << r;
  }

  net->signal_all(SIGTERM);
  for (int s : net->wait_all()) EXPECT_EQ(s, 0) << logs();
  std::error_code ec;
  if (!HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
