// The stablecoin bridge itself: check orders and texts, lock ids and the durable feed,
// burns once whatever their form, the queues' hand-over and give-up, administration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "ormek_api/envelope.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/full_disk_testing.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::usds_bridge {
namespace {

namespace fs = std::filesystem;
using Kind = UsdsBridgeError::Kind;
using vesk_core::testing::FileSizeCap;
using vesk_core::hex_encode;

// A Polygon transaction hash: `head` padded with zeros to 64 hex digits, after "0x".
std::string ptx(std::string_view head) {
  std::string s(head);
  s.resize(64, '0');
  return "0x" + s;
}
const std::string kBurn = ptx("b");

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}

struct Wallet {
  explicit Wallet(uint8_t seed) : key(vesk_sqisign::ed25519::keypair_from_seed(filled(seed))) {}
  vesk_sqisign::ed25519::KeyPair key;
  Hash32 id() const { return key.public_key; }
  std::string hex() const { return hex_encode(key.public_key); }
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

constexpr std::string_view kDest = "0x00112233445566778899aabbccddeeff00112233";

class UsdsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ormek-usds-bridge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
    reopen();
  }
  void TearDown() override {
    bridge.reset();
    std::fclose(err);
    std::free(err_buf);
    fs::remove_all(dir);
  }

  void reopen(std::optional<Hash32> admin_wallet, std::optional<Hash32> relayer_wallet) {
    bridge.reset();
    auto b = UsdsBridgeBridge::open(dir, UsdsBridgeSettings{admin_wallet, relayer_wallet}, [this] { return t; }, err,
                                    [this] { return ++wall; });
    ASSERT_TRUE(b.ok()) << b.error();
    bridge = std::move(*b);
  }
  void reopen() { reopen(admin.id(), relayer.id()); }

  Result<UsdsLockRecord> lock(const Wallet& w, u128 amount, uint64_t nonce, std::string dest = std::string(kDest),
                              std::optional<std::string> from = std::nullopt) {
    const std::string f = from.value_or(w.hex());
    const auto trimmed = checked_dest(dest);
    const std::string sig = w.sign(lock_message(f, amount, trimmed.value_or(dest), nonce));
    return bridge->submit_lock(f, amount, dest, sig, nonce, ledger.get());
  }
  Result<Hash32> unlock(const Wallet& w, const Wallet& to, u128 amount, std::string burn, uint64_t nonce) {
    const std::string sig = w.sign(unlock_message(to.hex(), amount, burn, nonce));
    return bridge->submit_unlock(w.hex(), to.hex(), amount, burn, sig, nonce, ledger.get());
  }
  Result<void> pause(bool p, uint64_t nonce, const Wallet* signer = nullptr) {
    const Wallet& s = signer ? *signer : admin;
    return bridge->set_paused(s.hex(), p, s.sign(pause_message(p, nonce)), nonce);
  }
  Result<void> rotate(const std::string& next, uint64_t nonce) {
    return bridge->rotate_relayer(admin.hex(), next, admin.sign(rotate_message(next, nonce)), nonce);
  }
  // Marks `key` applied at `height` in the ledger the bridge is given.
  void land(const Hash32& key, uint64_t height) {
    auto next = std::make_shared<ormek_state::OrmekState>(*ledger);
    next->set_contract_slot(ormek_state::APPLIED_REGISTRY, key, ormek_state::applied_registry_value(height));
    ledger = next;
  }
  std::string err_text() {
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
  std::string feed_text() const {
    std::ifstream i(dir / kFeedFileName, std::ios::binary);
    std::stringstream s;
    s << i.rdbuf();
    return s.str();
  }

  fs::path dir;
  pending::Clock::time_point t = pending::Clock::time_point{} + std::chrono::hours(1000);
  uint64_t wall = 1'700'000'000'000;
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* err = open_memstream(&err_buf, &err_len);
  std::shared_ptr<const ormek_state::OrmekState> ledger = std::make_shared<ormek_state::OrmekState>();
  Wallet alice{0x11}, relayer{0x22}, admin{0x33}, bob{0x44};
  std::shared_ptr<UsdsBridgeBridge> bridge;
};

Kind kind_of(const auto& r) { return r.error().kind; }
// 16 hex digits of `v`, zero-padded.
std::string fmt_u64_16(uint64_t v) {
  static const char* d = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[size_t(i)] = d[v & 15];
  return s;
}
Hash32 sr_key(std::string_view text) { return signed_requests::request_key(text); }

TEST(UsdsBridgeTexts, RefusalTextsAndSignedLayouts) {
  const std::pair<Kind, std::string_view> texts[] = {
      {Kind::BadWallet, "wallet address must be 64-hex"},
      {Kind::ZeroAmount, "amount must be > 0"},
      {Kind::BadSig, "sig must be 128 hex chars (64 bytes)"},
      {Kind::SigMismatch, "signature does not match the claimed wallet"},
      {Kind::StaleNonce, "req_nonce must be greater than the last accepted nonce for this wallet"},
      {Kind::BadDest, "dest_polygon_address must be a 20-byte hex address: 40 hex digits, with or without 0x"},
      {Kind::NoRelayer,
       "USDS bridge has no relayer configured yet \u2014 locking would deposit into a vault nobody can mint against"},
      {Kind::Paused, "USDS bridge is paused by the admin wallet"},
      {Kind::NotAdmin, "actor does not match the configured admin wallet"},
      {Kind::NotRelayer, "actor does not match the currently configured relayer wallet"},
      {Kind::AlreadyUnlocked, "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock"},
      {Kind::QueueFull, "the usds bridge queue is full \u2014 try again after the next block"},
  };
  for (const auto& [k, text] : texts) EXPECT_EQ((UsdsBridgeError{k, 0, {}}.text()), text);
  EXPECT_EQ((UsdsBridgeError{Kind::AlreadyApplied, 41, {}}.text()), "already applied at height 41");

  EXPECT_EQ(lock_message("0xAB", 5, "0xcd", 7), "ormek-rpc/v1|usds_bridge_lock|0xAB|5|0xcd|nonce=7");
  EXPECT_EQ(unlock_message("ab", u128(1) << 100, " 0xBURN", 8),
            "ormek-rpc/v1|usds_bridge_unlock|ab|1267650600228229401496703205376| 0xBURN|nonce=8");
  EXPECT_EQ(pause_message(true, 5), "ormek-rpc/v1|usds_bridge_pause|true|nonce=5");
  EXPECT_EQ(pause_message(false, 6), "ormek-rpc/v1|usds_bridge_pause|false|nonce=6");
  EXPECT_EQ(rotate_message("0xAA", 9), "ormek-rpc/v1|usds_bridge_rotate_relayer|0xAA|nonce=9");
  std::string b4, d5;
  for (int i = 0; i < 32; ++i) b4 += "b4", d5 += "d5";
  EXPECT_EQ(hex_lower(USDS_BRIDGE_VAULT_WALLET), b4);
  EXPECT_EQ(hex_lower(USDS_TOKEN_ID), d5);
}

TEST(UsdsBridgeTexts, DestinationsAndBurns) {
  const std::string hex40 = "00112233445566778899aabbccddeeff00112233";
  const std::pair<std::string, std::optional<std::string>> dests[] = {
      {hex40, hex40},
      {"0x" + hex40, "0x" + hex40},
      {" 0x" + hex40 + " ", "0x" + hex40},
      {"\u00a00xAABBCCDDEEFF00112233445566778899AABBCCDD\t", "0xAABBCCDDEEFF00112233445566778899AABBCCDD"},
      {"0X" + hex40, std::nullopt},
      {"0x" + hex40.substr(1), std::nullopt},
      {hex40 + "0", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"0x" + hex40.substr(1) + "g", std::nullopt},
  };
  for (const auto& [in, want] : dests) {
    auto got = checked_dest(in);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << in;
  }
  const std::pair<std::string, std::string> burns[] = {
      {"0xABCDEF0123", "abcdef0123"}, {"0XabcDEF0123", "abcdef0123"}, {"  abcdef0123\n", "abcdef0123"},
      {"", ""},                       {"0x", "0x"},                   {"Burn X", "Burn X"},
      {" 0xZZ ", "0xZZ"},
  };
  for (const auto& [in, want] : burns) EXPECT_EQ(normalised_burn(in), want) << in;
  // Independent vectors (b3sum over the context, the tag byte and the burn).
  EXPECT_EQ(hex_lower(burn_key(" 0XABCDEF0123")), "a3d8a14c54898dfad7521d3e62d64421c03881f0cb093913f5c29f6cda9f1091");
  EXPECT_EQ(hex_lower(burn_key("")), "db33a50648822d7b1ffa8107db1469d88d1f29bf2ca07e9d3e54c641fbfe7d43");
  EXPECT_EQ(hex_lower(burn_key("Burn X")), "4caed0d26d533cba74b88af31bf6ae6e1d43f56a343b6add2ba91427e373d68c");
}

TEST_F(UsdsBridgeTest, LocksTakeIdsInOrderAndTheFeedShowsThem) {
  for (uint64_t n = 1; n <= 3; ++n) {
    auto r = lock(alice, 100 * n, n);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->id, n);
    EXPECT_EQ(r->from, alice.hex());
    EXPECT_EQ(r->amount, 100 * n);
    EXPECT_EQ(r->dest_polygon_address, kDest);
    EXPECT_FALSE(r->settled);
  }
  EXPECT_EQ(bridge->lock_count(), 3u);
  EXPECT_EQ(bridge->locks_since(0, ledger.get()).size(), 3u);
  auto tail = bridge->locks_since(1, ledger.get());
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].id, 2u);
  EXPECT_TRUE(bridge->locks_since(3, ledger.get()).empty());
  EXPECT_TRUE(bridge->locks_since(UINT64_MAX, ledger.get()).empty());
  auto page = bridge->locks_since(0, ledger.get(), 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].id, 2u);

  // The lock transaction: one USDS Send into the vault, handed out as the locker's.
  auto handed = bridge->snapshot_for_mint(*ledger, *ledger);
  ASSERT_EQ(handed.size(), 3u);
  for (const auto& h : handed) {
    const auto* send = std::get_if<ormek_tx::Send>(&h.stx.tx);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->from, alice.id());
    EXPECT_EQ(send->to, USDS_BRIDGE_VAULT_WALLET);
    EXPECT_EQ(send->token, USDS_TOKEN_ID);
    EXPECT_EQ(send->fee, 0u);
    EXPECT_EQ(h.stx.from_pubkey, alice.id());
    EXPECT_EQ(h.id, ormek_tx::OrmekTx::hash(h.stx.tx));
  }
}

TEST_F(UsdsBridgeTest, LockCheckOrder) {
  const std::string good_sig = alice.sign(lock_message(alice.hex(), 5, kDest, 1));
  struct Case {
    std::string name, from;
    u128 amount;
    std::string dest, sig;
    uint64_t nonce;
    Kind want;
  } cases[] = {
      {"from", "xyz", 0, "bad", "bad", 0, Kind::BadWallet},
      {"from with 0X", "0X" + alice.hex(), 5, std::string(kDest), good_sig, 1, Kind::BadWallet},
      {"amount", alice.hex(), 0, "bad", "bad", 0, Kind::ZeroAmount},
      {"dest", alice.hex(), 5, "0X00112233445566778899aabbccddeeff00112233", "bad", 0, Kind::BadDest},
      {"sig form", alice.hex(), 5, std::string(kDest), "00", 1, Kind::BadSig},
      {"sig of another text", alice.hex(), 6, std::string(kDest), good_sig, 1, Kind::SigMismatch},
      {"nonce 0", alice.hex(), 5, std::string(kDest), alice.sign(lock_message(alice.hex(), 5, kDest, 0)), 0,
       Kind::StaleNonce},
  };
  for (const auto& c : cases) {
    auto r = bridge->submit_lock(c.from, c.amount, c.dest, c.sig, c.nonce, ledger.get());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(kind_of(r), c.want) << c.name;
  }
  // Nothing was used up: nonce 1 is still free, and the first lock gets id 1.
  auto r = bridge->submit_lock(alice.hex(), 5, std::string(kDest), good_sig, 1, ledger.get());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, 1u);
  EXPECT_EQ(kind_of(bridge->submit_lock(alice.hex(), 5, std::string(kDest), good_sig, 1, ledger.get())),
            Kind::StaleNonce);
}

TEST_F(UsdsBridgeTest, ZeroAmountWithAGoodSignatureLeavesTheNonceFree) {
  EXPECT_EQ(kind_of(lock(alice, 0, 4)), Kind::ZeroAmount);
  EXPECT_TRUE(lock(alice, 1, 4).ok());
}

TEST_F(UsdsBridgeTest, FromAndDestinationAreSignedAndRecordedAsSent) {
  std::string upper = "0x" + alice.hex();
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  const std::string dest = "  0x00112233445566778899AABBCCDDEEFF00112233 ";
  auto r = lock(alice, 9, 1, dest, upper);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->from, upper);
  EXPECT_EQ(r->dest_polygon_address, "0x00112233445566778899AABBCCDDEEFF00112233");
  // Signing the untrimmed destination does not verify.
  const std::string bad = alice.sign(lock_message(alice.hex(), 9, dest, 2));
  EXPECT_EQ(kind_of(bridge->submit_lock(alice.hex(), 9, dest, bad, 2, ledger.get())), Kind::SigMismatch);
}

TEST_F(UsdsBridgeTest, NoRelayerAndPausedOrders) {
  reopen(admin.id(), std::nullopt);
  EXPECT_EQ(kind_of(lock(alice, 5, 1)), Kind::NoRelayer);
  EXPECT_EQ(kind_of(unlock(relayer, bob, 5, ptx("b1"), 1)), Kind::NotRelayer);
  ASSERT_TRUE(pause(true, 1).ok());
  EXPECT_EQ(kind_of(lock(alice, 5, 1)), Kind::NoRelayer);
  EXPECT_EQ(kind_of(unlock(relayer, bob, 5, ptx("b1"), 1)), Kind::Paused);
  // Rotation and resuming go on while paused.
  ASSERT_TRUE(rotate(relayer.hex(), 2).ok());
  EXPECT_EQ(kind_of(lock(alice, 5, 1)), Kind::Paused);
  ASSERT_TRUE(pause(false, 3).ok());
  EXPECT_TRUE(lock(alice, 5, 1).ok());
  EXPECT_TRUE(unlock(relayer, bob, 5, ptx("b1"), 1).ok());
}

TEST_F(UsdsBridgeTest, UnlockCheckOrder) {
  const std::string sig = relayer.sign(unlock_message(bob.hex(), 5, kBurn, 1));
  EXPECT_EQ(kind_of(bridge->submit_unlock("zz", "zz", 0, kBurn, "x", 1)), Kind::BadWallet);
  EXPECT_EQ(kind_of(bridge->submit_unlock(relayer.hex(), "zz", 0, kBurn, "x", 1)), Kind::BadWallet);
  EXPECT_EQ(kind_of(bridge->submit_unlock(bob.hex(), bob.hex(), 0, kBurn, "x", 1)), Kind::ZeroAmount);
  EXPECT_EQ(kind_of(bridge->submit_unlock(bob.hex(), bob.hex(), 5, "", sig, 1)), Kind::BadBurn);
  EXPECT_EQ(kind_of(bridge->submit_unlock(bob.hex(), bob.hex(), 5, kBurn, sig, 1)), Kind::NotRelayer);
  EXPECT_EQ(kind_of(bridge->submit_unlock(relayer.hex(), bob.hex(), 5, kBurn, "x", 1)), Kind::BadSig);
  EXPECT_EQ(kind_of(bridge->submit_unlock(relayer.hex(), bob.hex(), 6, kBurn, sig, 1)), Kind::SigMismatch);
  auto id = bridge->submit_unlock(relayer.hex(), bob.hex(), 5, kBurn, sig, 1);
  ASSERT_TRUE(id.ok()) << id.error().text();
  auto handed = bridge->snapshot_for_mint();
  ASSERT_EQ(handed.size(), 1u);
  const auto& send = std::get<ormek_tx::Send>(handed[0].stx.tx);
  EXPECT_EQ(send.from, USDS_BRIDGE_VAULT_WALLET);
  EXPECT_EQ(send.to, bob.id());
  EXPECT_EQ(send.amount, 5u);
  EXPECT_EQ(handed[0].stx.from_pubkey, USDS_BRIDGE_VAULT_WALLET);
  EXPECT_EQ(handed[0].id, *id);
  EXPECT_EQ(handed[0].key, burn_key(kBurn));
}

TEST_F(UsdsBridgeTest, ABurnPaysOnceWhateverItsForm) {
  const std::string h = ptx("abcdef0123").substr(2), upper = "ABCDEF0123" + h.substr(10);
  ASSERT_TRUE(unlock(relayer, bob, 5, "0x" + h, 1).ok());
  struct Case {
    std::string burn;
    uint64_t nonce;
  } again[] = {{"0x" + h, 2}, {"0x" + upper, 3}, {" " + h + " ", 4}, {"0XAbCdEf0123" + h.substr(10), 5}};
  for (const auto& c : again) EXPECT_EQ(kind_of(unlock(relayer, bob, 5, c.burn, c.nonce)), Kind::AlreadyUnlocked) << c.burn;
  // The double-unlock used its nonce up.
  EXPECT_EQ(kind_of(unlock(relayer, bob, 5, ptx("07"), 5)), Kind::StaleNonce);
  // Equal payouts against other burns are other entries: each lands.
  EXPECT_TRUE(unlock(relayer, bob, 5, ptx("e1"), 6).ok());
  EXPECT_EQ(bridge->pending_len(), 2u);
}

TEST_F(UsdsBridgeTest, ALockWhoseRecordCannotBeWrittenGivesItsNonceBack) {
  Result<UsdsLockRecord> r = vesk_core::Err(UsdsBridgeError{Kind::FeedWrite, 0, {}});
  {
    FileSizeCap full(fs::file_size(dir / kFeedFileName));
    r = lock(alice, 5, 1);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::FeedWrite);
  EXPECT_EQ(bridge->lock_count(), 0u);
  EXPECT_EQ(bridge->pending_len(), 0u);
  auto again = lock(alice, 5, 1);  // the same nonce
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->id, 1u);
  EXPECT_EQ(bridge->pending_len(), 1u);
}

TEST_F(UsdsBridgeTest, ABurnIdMustBeAPolygonTransactionHash) {
  // A blank id would be one payout that any relayer names by leaving the id out: refused,
  // like every text that is not 64 hex digits, before the signature and the nonce.
  const std::string h = ptx("c0ffee").substr(2);
  const std::vector<std::string> bad_ids = {"",     "   ", "\t\n", "Burn X", "0x", "0x" + h.substr(1), h + "0",
                                           "0x" + h.substr(1) + "g", "0x0x" + h.substr(4)};
  for (const auto& bad : bad_ids)
    EXPECT_EQ(kind_of(unlock(relayer, bob, 5, bad, 1)), Kind::BadBurn) << "[" << bad << "]";
  EXPECT_EQ((UsdsBridgeError{Kind::BadBurn, 0, {}}.text()),
            "polygon_burn_tx must be a Polygon transaction hash: 64 hex digits, with or without 0x");
  EXPECT_EQ(bridge->pending_len(), 0u);
  EXPECT_TRUE(unlock(relayer, bob, 5, h, 1).ok());  // bare digits pass, and nonce 1 was still free
  EXPECT_EQ(kind_of(unlock(relayer, bob, 5, " 0X" + h + "\n", 2)), Kind::AlreadyUnlocked);  // the same burn
}

TEST_F(UsdsBridgeTest, ABurnPaidOnAnotherNodeOrBeforeARestartIsRefusedWithItsHeight) {
  land(burn_key(ptx("feed")), 77);
  auto r = unlock(relayer, bob, 5, "0XFEED" + std::string(60, '0'), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "already applied at height 77");
  // The nonce was not used.
  EXPECT_TRUE(unlock(relayer, bob, 5, ptx("beef"), 1).ok());
}

TEST_F(UsdsBridgeTest, EqualLocksAreTwoDebitsAndTwoRecords) {
  auto a = lock(alice, 50, 1);
  auto b = lock(alice, 50, 2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->tx_hash, b->tx_hash);  // the same Send; the keys tell them apart
  auto handed = bridge->snapshot_for_mint(*ledger, *ledger);
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_NE(handed[0].key, handed[1].key);
  // The first lands: only its record settles, and only its entry leaves.
  const Hash32 first = sr_key(lock_message(alice.hex(), 50, kDest, 1));
  land(first, 10);
  auto feed = bridge->locks_since(0, ledger.get());
  EXPECT_TRUE(feed[0].settled);
  EXPECT_FALSE(feed[1].settled);
  bridge->confirm_applied(std::vector<Hash32>{first});
  EXPECT_EQ(bridge->pending_len(), 1u);
}

TEST_F(UsdsBridgeTest, TheFeedSurvivesARestartAndARequestSentAgainIsOneRecord) {
  ASSERT_TRUE(lock(alice, 1, 1).ok());
  ASSERT_TRUE(lock(alice, 2, 2).ok());
  const std::string line1 = feed_text().substr(0, feed_text().find('\n'));
  EXPECT_EQ(line1.substr(0, 8), "{\"id\":1,");
  EXPECT_NE(line1.find("\"amount\":1,"), std::string::npos) << line1;
  EXPECT_NE(line1.find("\"key\":\"" + hex_lower(sr_key(lock_message(alice.hex(), 1, kDest, 1))) + "\""),
            std::string::npos)
      << line1;

  reopen();
  EXPECT_EQ(bridge->lock_count(), 2u);
  EXPECT_EQ(bridge->pending_len(), 0u);  // the queues start empty
  // Lock 1 landed before the restart: it reads settled, and sending it again is refused.
  land(sr_key(lock_message(alice.hex(), 1, kDest, 1)), 5);
  auto feed = bridge->locks_since(0, ledger.get());
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_TRUE(feed[0].settled);
  EXPECT_FALSE(feed[1].settled);
  auto again1 = lock(alice, 1, 1);
  ASSERT_FALSE(again1.ok());
  EXPECT_EQ(again1.error().text(), "already applied at height 5");
  // Lock 2 had not landed: sent again (nonce forgotten) it is its first record, queued again.
  auto again2 = lock(alice, 2, 2);
  ASSERT_TRUE(again2.ok()) << again2.error().text();
  EXPECT_EQ(again2->id, 2u);
  EXPECT_EQ(bridge->lock_count(), 2u);
  EXPECT_EQ(bridge->pending_len(), 1u);
  // A new lock continues the ids.
  auto next = lock(alice, 3, 3);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->id, 3u);
  const std::string text = feed_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(UsdsBridgeTest, ConcurrentLocksGetGapFreeIdsInFileOrder) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this, i] {
      const Wallet w(uint8_t(0x50 + i));
      for (uint64_t n = 1; n <= kEach; ++n) ASSERT_TRUE(lock(w, n, n).ok());
    });
  for (auto& th : threads) th.join();
  auto feed = bridge->locks_since(0, ledger.get());
  ASSERT_EQ(feed.size(), size_t(kThreads * kEach));
  for (size_t i = 0; i < feed.size(); ++i) EXPECT_EQ(feed[i].id, i + 1);
  reopen();
  auto again = bridge->locks_since(0, ledger.get());
  ASSERT_EQ(again.size(), feed.size());
  for (size_t i = 0; i < feed.size(); ++i) {
    EXPECT_EQ(again[i].id, feed[i].id);
    EXPECT_EQ(again[i].from, feed[i].from);
    EXPECT_TRUE(again[i].amount == feed[i].amount);
    EXPECT_EQ(again[i].tx_hash, feed[i].tx_hash);
    EXPECT_EQ(again[i].ts_ms, feed[i].ts_ms);
  }
}

TEST_F(UsdsBridgeTest, ATornRecordIsDroppedAndABadOneStopsTheOpen) {
  ASSERT_TRUE(lock(alice, 1, 1).ok());
  bridge.reset();
  { std::ofstream(dir / kFeedFileName, std::ios::app) << "{\"id\":2,\"from\":\"ab"; }
  reopen();
  EXPECT_EQ(bridge->lock_count(), 1u);
  auto r = lock(alice, 2, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 2u);
  bridge.reset();
  { std::ofstream(dir / kFeedFileName, std::ios::app) << "{\"id\":3,\"from\":\"ab\"}\n"; }
  auto bad = UsdsBridgeBridge::open(dir, {}, [this] { return t; }, err);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find(kFeedFileName), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find(": line 3: not a lock record"), std::string::npos) << bad.error();
}

TEST_F(UsdsBridgeTest, HandOverGivesUpAt30000HandOutsOr2400Seconds) {
  auto a = lock(alice, 1, 1);
  ASSERT_TRUE(a.ok());
  for (int i = 0; i < 29999; ++i) ASSERT_EQ(bridge->snapshot_for_mint().size(), 1u);
  EXPECT_EQ(bridge->snapshot_for_mint().size(), 1u);  // the 30,000th hand-out
  EXPECT_EQ(err_text(), "");
  EXPECT_TRUE(bridge->snapshot_for_mint().empty());
  EXPECT_EQ(err_text(), "\u2717 usds bridge lock gave up after 30000 attempts / 0.0s hash=" + a->tx_hash + "\n");
  EXPECT_FALSE(bridge->locks_since(0, ledger.get())[0].settled);

  auto u = unlock(relayer, bob, 3, kBurn, 1);
  ASSERT_TRUE(u.ok());
  t += std::chrono::milliseconds(2'399'900);
  EXPECT_EQ(bridge->snapshot_for_mint().size(), 1u);
  t += std::chrono::milliseconds(100);
  EXPECT_TRUE(bridge->snapshot_for_mint().empty());
  EXPECT_NE(err_text().find("\u2717 usds bridge unlock gave up after 1 attempts / 2400.0s hash=" + hex_lower(*u) + "\n"),
            std::string::npos)
      << err_text();
  // The burn stays recorded.
  EXPECT_EQ(kind_of(unlock(relayer, bob, 3, kBurn, 2)), Kind::AlreadyUnlocked);
}

TEST_F(UsdsBridgeTest, ConfirmedAndAppliedKeysLeaveTheQueue) {
  ASSERT_TRUE(lock(alice, 1, 1).ok());
  bridge->confirm_applied({});
  EXPECT_EQ(bridge->pending_len(), 1u);
  const Hash32 key = sr_key(lock_message(alice.hex(), 1, kDest, 1));
  // In the frontier only: skipped, kept.
  auto frontier = std::make_shared<ormek_state::OrmekState>(*ledger);
  frontier->set_contract_slot(ormek_state::APPLIED_REGISTRY, key, ormek_state::applied_registry_value(3));
  EXPECT_TRUE(bridge->snapshot_for_mint(*frontier, *ledger).empty());
  EXPECT_EQ(bridge->pending_len(), 1u);
  bridge->confirm_applied(std::vector<Hash32>{key});
  EXPECT_EQ(bridge->pending_len(), 0u);
  EXPECT_TRUE(bridge->snapshot_for_mint().empty());
}

TEST_F(UsdsBridgeTest, TheQueueBoundsComeBeforeTheSignature) {
  for (uint64_t n = 1; n <= pending::kMaxPerWallet; ++n) ASSERT_TRUE(lock(alice, n, n).ok()) << n;
  auto full = bridge->submit_lock(alice.hex(), 1, std::string(kDest), "not a signature", 999, ledger.get());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "the usds bridge queue is full \u2014 try again after the next block");
  EXPECT_TRUE(lock(bob, 1, 1).ok());  // another wallet still fits
}

TEST_F(UsdsBridgeTest, Administration) {
  // Pausing a paused bridge is accepted and uses the nonce; pause and rotate share it.
  ASSERT_TRUE(pause(true, 5).ok());
  EXPECT_TRUE(bridge->paused());
  EXPECT_EQ(kind_of(bridge->set_paused(admin.hex(), true, admin.sign(pause_message(true, 5)), 5)), Kind::StaleNonce);
  ASSERT_TRUE(pause(true, 6).ok());
  ASSERT_TRUE(pause(false, 7).ok());
  EXPECT_FALSE(bridge->paused());
  EXPECT_EQ(kind_of(rotate(bob.hex(), 7)), Kind::StaleNonce);
  EXPECT_EQ(kind_of(pause(true, 0)), Kind::StaleNonce);

  EXPECT_EQ(kind_of(bridge->set_paused("nope", true, "x", 9)), Kind::BadWallet);
  EXPECT_EQ(kind_of(pause(true, 9, &bob)), Kind::NotAdmin);
  EXPECT_EQ(kind_of(bridge->set_paused(admin.hex(), true, "x", 9)), Kind::BadSig);
  EXPECT_EQ(kind_of(bridge->set_paused(admin.hex(), false, admin.sign(pause_message(true, 9)), 9)), Kind::SigMismatch);
  // Malformed new relayer: refused before the signature is looked at.
  EXPECT_EQ(kind_of(bridge->rotate_relayer(admin.hex(), "0x12", "x", 9)), Kind::BadWallet);
  std::string upper = "0x" + bob.hex();
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  ASSERT_TRUE(rotate(upper, 9).ok());
  EXPECT_EQ(bridge->relayer_hex(), bob.hex());
  EXPECT_EQ(kind_of(unlock(relayer, alice, 1, kBurn, 1)), Kind::NotRelayer);
  EXPECT_TRUE(unlock(bob, alice, 1, kBurn, 1).ok());

  // No admin configured: a well-formed admin is not the admin, a malformed one is malformed.
  reopen(std::nullopt, relayer.id());
  EXPECT_EQ(kind_of(pause(true, 20)), Kind::NotAdmin);
  EXPECT_EQ(kind_of(bridge->set_paused("zz", true, "x", 20)), Kind::BadWallet);
  EXPECT_EQ(bridge->admin_hex(), std::nullopt);
}

// The admin's acts, kept in usds-bridge-admin.json: after a restart (the process gone as
// at a kill: nothing is flushed on the way out) the relayer and the pause are the
// admin's, whatever the settings say, and every earlier admin body is refused.
TEST_F(UsdsBridgeTest, AdminActsSurviveARestartAndAreNeverAcceptedTwice) {
  EXPECT_EQ(bridge->relayer_source(), "environment");
  struct Body {
    const char* what;
    std::function<Result<void>()> send;
  };
  const std::string to_bob = bob.hex(), back = relayer.hex();
  const std::vector<Body> bodies = {
      {"rotate to bob", [&] { return rotate(to_bob, 10); }},
      {"rotate back", [&] { return rotate(back, 11); }},
      {"rotate to bob again", [&] { return rotate(to_bob, 12); }},
      {"pause", [&] { return pause(true, 13); }},
  };
  for (const auto& b : bodies) ASSERT_TRUE(b.send().ok()) << b.what;
  EXPECT_EQ(bridge->relayer_source(), "file");
  // The settings still name the retired relayer.
  reopen(admin.id(), relayer.id());
  EXPECT_EQ(bridge->relayer_hex(), bob.hex());
  EXPECT_TRUE(bridge->paused());
  EXPECT_EQ(bridge->relayer_source(), "file");
  for (const auto& b : bodies) {
    auto r = b.send();
    ASSERT_FALSE(r.ok()) << b.what << " was accepted again";
    EXPECT_EQ(r.error().kind, Kind::StaleNonce) << b.what;
  }
  EXPECT_EQ(bridge->relayer_hex(), bob.hex());
  EXPECT_TRUE(bridge->paused());
  ASSERT_TRUE(pause(false, 14).ok());
  // The retired relayer's unlock is refused; the admin's relayer pays.
  EXPECT_EQ(kind_of(unlock(relayer, alice, 1, kBurn, 1)), Kind::NotRelayer);
  EXPECT_TRUE(unlock(bob, alice, 1, kBurn, 1).ok());
  // Another admin configured later starts its own sequence; the first one's mark stays.
  reopen(bob.id(), relayer.id());
  EXPECT_TRUE(bridge->set_paused(bob.hex(), true, bob.sign(pause_message(true, 1)), 1).ok());
  reopen(admin.id(), relayer.id());
  EXPECT_TRUE(bridge->paused());
  EXPECT_EQ(kind_of(pause(false, 14)), Kind::StaleNonce);
  EXPECT_TRUE(pause(false, 15).ok());
}

TEST_F(UsdsBridgeTest, WithoutAnAdminActTheSettingsRelayerStandsAndAnUnreadableStateStopsTheOpen) {
  reopen(admin.id(), bob.id());
  EXPECT_EQ(bridge->relayer_hex(), bob.hex());
  EXPECT_EQ(bridge->relayer_source(), "environment");
  EXPECT_FALSE(fs::exists(dir / bridge_admin::kUsdsFileName));
  bridge.reset();
  {
    std::ofstream f(dir / bridge_admin::kUsdsFileName);
    f << "{\"version\":1,\"relayer\":null,\"paused\":tru";
  }
  auto bad = UsdsBridgeBridge::open(dir, UsdsBridgeSettings{admin.id(), relayer.id()}, [this] { return t; }, err);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind((dir / bridge_admin::kUsdsFileName).string() + ": ", 0), 0u) << bad.error();
}

// A queue that fills between the unlock's admission and its queueing: the unlock is
// refused with the queue's text, its burn is not marked, and the same burn pays once
// there is room again.
TEST_F(UsdsBridgeTest, AnUnlockTheQueueCannotTakeIsRefusedAndItsBurnStaysFree) {
  const std::string burn = "0x" + std::string(63, '0') + "7";
  uint64_t filler_nonce = 1000;
  std::vector<Hash32> fillers;
  bool filling = false;
  bridge->set_pause_hook_for_test([&](std::string_view point) {
    if (point != "unlock-queue" || filling) return;
    filling = true;
    while (bridge->pending_len() < pending::kMaxPerWallet) {
      const std::string b = "0x" + std::string(48, '0') + fmt_u64_16(filler_nonce);
      auto r = unlock(relayer, bob, 1, b, ++filler_nonce);
      ASSERT_TRUE(r.ok()) << r.error().text();
      fillers.push_back(burn_key(b));
    }
    filling = false;
  });
  auto refused = unlock(relayer, alice, 5, burn, 999);
  ASSERT_FALSE(refused.ok()) << "answered ok with nothing queued";
  EXPECT_EQ(refused.error().text(), "the usds bridge queue is full \u2014 try again after the next block");
  EXPECT_EQ(bridge->pending_len(), pending::kMaxPerWallet);
  bridge->set_pause_hook_for_test(nullptr);
  // Room again: the same burn is accepted (not "already unlocked") and queued.
  bridge->confirm_applied(std::span<const Hash32>(fillers.data(), 2));  // room for the resend and one more
  auto resent = unlock(relayer, alice, 5, burn, filler_nonce + 1);
  ASSERT_TRUE(resent.ok()) << resent.error().text();
  bool queued = false;
  for (const auto& h : bridge->snapshot_for_mint()) queued = queued || h.key == burn_key(burn);
  EXPECT_TRUE(queued);
  EXPECT_EQ(kind_of(unlock(relayer, alice, 5, burn, filler_nonce + 2)), Kind::AlreadyUnlocked);
}

TEST_F(UsdsBridgeTest, StartupLine) {
  EXPECT_EQ(bridge->startup_line(),
            "\U0001F309 usds bridge: admin=" + admin.hex() + " relayer=" + relayer.hex() + "\n");
  reopen(std::nullopt, std::nullopt);
  EXPECT_EQ(bridge->startup_line(), "\U0001F309 usds bridge: admin=UNSET relayer=UNSET (locks will be rejected)\n");
}

TEST(UsdsBridgeSettingsTest, FromTheEnvironment) {
  ::setenv("ORMEK_USDS_BRIDGE_ADMIN_WALLET", ("0x" + std::string(64, 'a')).c_str(), 1);
  ::setenv("ORMEK_USDS_BRIDGE_RELAYER_WALLET", "not a wallet", 1);
  auto s = UsdsBridgeSettings::from_env();
  EXPECT_EQ(s.admin, filled(0xAA));
  EXPECT_EQ(s.relayer, std::nullopt);
  ::unsetenv("ORMEK_USDS_BRIDGE_ADMIN_WALLET");
  ::unsetenv("ORMEK_USDS_BRIDGE_RELAYER_WALLET");
  EXPECT_EQ(UsdsBridgeSettings::from_env().admin, std::nullopt);
}

}  // namespace
}  // namespace ormek_api::usds_bridge
