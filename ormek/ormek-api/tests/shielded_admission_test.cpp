// What the shielded bridge admits and at what cost: anchors no v7 proof can be checked
// against, the unshield window's count (amount only) and its charge given back, the
// queue and nonce bounds, replays of applied registrations, and in-flight nullifiers
// held (extras too) from before the proof.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ormek_api/shielded.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::shielded {
namespace {

using Kind = ShieldedSubmitError::Kind;
using ormek_shield::note_v1::PoolGeneration;
using vesk_core::hex_encode;
namespace wv7 = ormek_shield::wallet_v7;

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}
std::string hexof(const Hash32& h) { return hex_encode(h); }

std::string envelope() {
  static const std::string text = [] {
    auto id = ormek_shield::note_cipher::enc_identity_from_seed(filled(0x33));
    const uint8_t plain[] = {1, 2, 3};
    return *ormek_shield::note_cipher::seal_tagged(vesk_core::ByteSpan(plain, 3), id.pk);
  }();
  return text;
}

// A pool view that knows a fixed set of anchors and can run a probe inside the call
// the proof check makes.
struct FakeView final : PoolView {
  std::map<Hash32, PoolGeneration> anchors;
  std::function<void()> probe;
  std::shared_ptr<ormek_state::OrmekState> ledger;
  std::optional<PoolGeneration> generation_of_anchor(const Hash32& a) const override {
    if (probe) probe();
    auto it = anchors.find(a);
    return it == anchors.end() ? std::nullopt : std::optional(it->second);
  }
  bool v7_active() const override { return true; }
  bool applied(const Hash32& id) const override { return ledger && ormek_state::is_applied(*ledger, id); }
};

// One honest withdrawal of 1 glyph to 0x70.. from a 1,000-glyph note, built once.
const wv7::SpendBundleV7& unshield_bundle() {
  static const wv7::SpendBundleV7 b = [] {
    wv7::Seed seed{};
    seed[0] = 7;
    const wv7::AccountV7 acct(seed);
    wv7::NoteStoreV7 store;
    store.record_derived(0, 1000, acct.blinding(0));
    std::vector<wv7::Wire32> leaves{wv7::Wire32{}, acct.note(0, 1000)->commitment().to_wire()};
    store.scan_owned(acct, leaves);
    const std::vector<wv7::OutputRequest> outs{{600, acct.owner_pk()}, {399, acct.owner_pk()}};
    auto r = wv7::build_spend_v7(acct, store, leaves, ormek_shield::note_v7::kPoolCapacity, 0, 1, outs, filled(0x70));
    EXPECT_TRUE(r.ok());
    return *r;
  }();
  return b;
}

struct Admission : ::testing::Test {
  std::FILE* err = std::tmpfile();
  ShieldedBridge bridge{Clock::now, err};
  FakeView* view = nullptr;
  const std::vector<std::string> outs{hexof(filled(0x61)), hexof(filled(0x62))};
  const std::vector<std::optional<std::string>> cts{envelope(), envelope()};

  Admission() {
    auto v = std::make_unique<FakeView>();
    view = v.get();
    bridge.set_pool_view(std::move(v));
  }
  ~Admission() override { std::fclose(err); }

  Checked<Hash32> send(const Hash32& anchor, const Hash32& nullifier, std::vector<std::string> extras = {}) {
    return bridge.submit_shielded_send(hexof(anchor), hexof(nullifier), extras, outs, kSendFee, {1, 2, 3}, cts);
  }
  Checked<Hash32> honest_unshield(u128 fee) {
    const auto& b = unshield_bundle();
    std::vector<std::string> cms;
    for (const auto& c : b.cm_outs) cms.push_back(hex_encode(c));
    return bridge.submit_unshield(hexof(filled(0x70)), 1, hex_encode(b.anchor), hex_encode(b.nullifier), cms, b.proof,
                                  fee, cts);
  }
};

TEST_F(Admission, AnchorsWithoutAV7TreeAreRefusedBeforeQueueing) {
  bridge.set_window(UnshieldWindow::from_settings(std::string("1"), std::nullopt, 0, err));
  view->anchors[filled(0x0A)] = PoolGeneration::V1;
  struct Case {
    Hash32 anchor;
    std::string text;
  };
  const Case cases[] = {
      {filled(0x0A), "proof rejected: the v1 shielded epoch is closed; move value with a v7 note"},
      {filled(0x0B), "proof rejected: anchor is not a root this pool ever held"},  // made up
  };
  for (const auto& c : cases) {
    auto s = send(c.anchor, filled(0x44));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.text);
    auto u = bridge.submit_unshield(hexof(filled(0x70)), 1, hexof(c.anchor), hexof(filled(0x45)), outs, {1, 2}, 0, cts);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.text);
  }
  EXPECT_EQ(bridge.pending_len(), 0u);
  EXPECT_EQ(bridge.door_status().unshield_used_glyphs, 0u);
  EXPECT_EQ(bridge.in_flight(filled(0x44)), std::nullopt);  // the hold is let go
  // No view at all: the same as an unknown anchor.
  ShieldedBridge bare(Clock::now, err);
  auto s = bare.submit_shielded_send(hexof(filled(0x0A)), hexof(filled(0x44)), {}, outs, kSendFee, {1}, cts);
  EXPECT_EQ(s.error().message(), "proof rejected: anchor is not a root this pool ever held");
}

TEST_F(Admission, WindowCountsTheAmountAndGivesTheChargeBack) {
  const auto dir = std::filesystem::temp_directory_path() / ("ormek-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "unshield.json";
  bridge.set_window(UnshieldWindow::from_settings(std::string("1"), file.string(), 0, err));
  view->anchors[unshield_bundle().anchor] = PoolGeneration::V7;
  // A fee as large as the whole cap: the withdrawal of 1 glyph still fits, and costs 1.
  auto id = honest_unshield(kGlyphsPerOrmek);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(bridge.door_status().unshield_used_glyphs, 1u);
  EXPECT_EQ(bridge.door_status().unshield_admitted_in_window, 1u);
  // Three permanent refusals evict it: the charge comes back and the file says so.
  for (int i = 0; i < 3; ++i) bridge.note_rejection(*id, "refused");
  EXPECT_EQ(bridge.door_status().unshield_used_glyphs, 0u);
  EXPECT_EQ(bridge.door_status().unshield_admitted_in_window, 0u);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[]");
  // An applied withdrawal keeps its charge.
  auto again = honest_unshield(0);
  ASSERT_TRUE(again.ok()) << again.error().message();
  bridge.confirm_applied(std::span<const Hash32>(&*again, 1));
  EXPECT_EQ(bridge.door_status().unshield_used_glyphs, 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(Admission, GivenUpWithdrawalGetsItsChargeBack) {
  Clock::time_point t = Clock::now();
  ShieldedBridge timed([&] { return t; }, err);
  auto v = std::make_unique<FakeView>();
  v->anchors[unshield_bundle().anchor] = PoolGeneration::V7;
  timed.set_pool_view(std::move(v));
  timed.set_window(UnshieldWindow::from_settings(std::string("1"), std::nullopt, 0, err));
  const auto& b = unshield_bundle();
  std::vector<std::string> cms;
  for (const auto& c : b.cm_outs) cms.push_back(hex_encode(c));
  auto id = timed.submit_unshield(hexof(filled(0x70)), 1, hex_encode(b.anchor), hex_encode(b.nullifier), cms, b.proof, 0,
                                  cts);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(timed.door_status().unshield_used_glyphs, 1u);
  t += kPendingMaxAge;
  (void)timed.snapshot_for_mint_excluding(ormek_state::ShieldedPool{});
  EXPECT_EQ(timed.pending_len(), 0u);
  EXPECT_EQ(timed.door_status().unshield_used_glyphs, 0u);
}

TEST_F(Admission, ExtraNullifiersAreHeldInFlight) {
  ormek_tx::ShieldedSend queued;
  queued.anchor = filled(9);
  queued.nullifier = filled(0x50);
  queued.extra_nullifiers = {filled(0x51)};
  const Hash32 id = bridge.enqueue(queued, queued.nullifier);
  EXPECT_EQ(bridge.in_flight(filled(0x51)), id);
  // A spend whose own nullifier is the queued spend's extra input.
  auto s = send(filled(9), filled(0x51));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, Kind::AlreadyQueued);
  const Hash32 ids[] = {id};
  bridge.confirm_applied(ids);
  EXPECT_EQ(bridge.in_flight(filled(0x51)), std::nullopt);
}

TEST_F(Admission, AnchorIsLookedUpBeforeAnythingIsHeldOrHashed) {
  // An unknown anchor is the cheap refusal: it comes before the send's id is taken and
  // its inputs held, and it leaves nothing behind. An input already in flight still wins
  // over the anchor, as the order of the checks says.
  std::vector<bool> held;
  view->probe = [&] {
    for (uint8_t n : {0x44, 0x46}) held.push_back(!bridge.reject_if_queued(filled(n)).ok());
  };
  auto s = send(filled(0x0B), filled(0x44), {hexof(filled(0x46))});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "proof rejected: " + std::string(kUnknownAnchor));
  EXPECT_EQ(held, (std::vector<bool>{false, false}));
  view->probe = nullptr;
  EXPECT_TRUE(bridge.reject_if_queued(filled(0x44)).ok());
  EXPECT_TRUE(bridge.reject_if_queued(filled(0x46)).ok());

  view->anchors[filled(9)] = PoolGeneration::V7;
  auto first = bridge.prepare_shielded_send(hexof(filled(9)), hexof(filled(0x44)), {}, outs, kSendFee, {1, 2}, cts);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = send(filled(0x0B), filled(0x51), {hexof(filled(0x44))});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, Kind::AlreadyQueued);
  bridge.abandon_shielded_send(*first);
}

// The send in its three steps (the API checks the proof on threads of its own): the
// inputs are held from the preparation until the send is finished or abandoned, and the
// refusal is the one the send in one call answers.
TEST_F(Admission, PreparedSendHoldsItsInputsUntilFinishedOrAbandoned) {
  view->anchors[filled(9)] = PoolGeneration::V7;
  const std::vector<std::string> extras{hexof(filled(0x46))};
  auto prepare = [&] {
    return bridge.prepare_shielded_send(hexof(filled(9)), hexof(filled(0x44)), extras, outs, kSendFee, {1, 2, 3}, cts);
  };
  auto held = [&] {
    return std::vector<bool>{!bridge.reject_if_queued(filled(0x44)).ok(), !bridge.reject_if_queued(filled(0x46)).ok()};
  };
  const auto whole = send(filled(9), filled(0x44), extras);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message().rfind("proof rejected: ", 0), 0u) << whole.error().message();
  EXPECT_EQ(held(), (std::vector<bool>{false, false}));

  // Refused by the proof: the same text, the inputs let go.
  auto p = prepare();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(held(), (std::vector<bool>{true, true}));
  auto twin = prepare();  // the same inputs while the first proof is being checked
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error().kind, Kind::AlreadyQueued);
  auto refusal = bridge.check_send_proof(*p);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message(), whole.error().message());
  auto finished = bridge.finish_shielded_send(std::move(*p), refusal, hexof(filled(9)), hexof(filled(0x44)), extras,
                                              outs, cts);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message(), whole.error().message());
  EXPECT_EQ(held(), (std::vector<bool>{false, false}));
  EXPECT_EQ(bridge.pending_len(), 0u);

  // Abandoned (the proof's check never answered): let go.
  auto q = prepare();
  ASSERT_TRUE(q.ok());
  bridge.abandon_shielded_send(*q);
  EXPECT_EQ(held(), (std::vector<bool>{false, false}));

  // Passed: queued under the prepared id, its inputs held by the queued send.
  auto r = prepare();
  ASSERT_TRUE(r.ok());
  const Hash32 id = r->id;
  auto queued = bridge.finish_shielded_send(std::move(*r), std::nullopt, hexof(filled(9)), hexof(filled(0x44)), extras,
                                            outs, cts);
  ASSERT_TRUE(queued.ok());
  EXPECT_EQ(*queued, id);
  EXPECT_EQ(bridge.pending_len(), 1u);
  EXPECT_EQ(bridge.in_flight(filled(0x46)), id);
}

TEST_F(Admission, QueueBounds) {
  for (size_t i = 0; i < kMaxQueuedSpends; ++i) {
    ormek_tx::ShieldedSend q;
    q.nullifier = filled(1);
    q.nullifier[0] = uint8_t(i);
    q.nullifier[1] = uint8_t(i >> 8);
    bridge.enqueue(q);
  }
  EXPECT_EQ(bridge.pending_spends(), kMaxQueuedSpends);
  std::string seen;
  view->probe = [&] { seen = "proof checked"; };
  auto s = send(filled(0x0B), filled(0xEE));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "the node's shielded queue is full \u2014 nothing was queued; try again in a minute");
  EXPECT_EQ(seen, "");  // refused before the proof
  EXPECT_EQ(bridge.in_flight(filled(0xEE)), std::nullopt);

  // Registrations and deposits have their own bound; a refusal keeps the nonce.
  for (size_t i = 0; i < kMaxQueuedOthers; ++i) {
    ormek_tx::Shield d;
    d.cm = filled(2);
    d.cm[0] = uint8_t(i);
    d.cm[1] = uint8_t(i >> 8);
    bridge.enqueue(d);
  }
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(filled(0x11));
  const std::string wallet = hex_encode(key.public_key), ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
  const std::string text = register_message(wallet, ps, pe, 0, 1, {});
  const std::string sig = hex_encode(vesk_sqisign::ed25519::sign(
      key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto r = bridge.submit_register(wallet, ps, pe, 0, sig, 1, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::QueueFull);
  EXPECT_TRUE(bridge.check_nonce(key.public_key, 1).ok());  // nonce 1 was not taken
}

TEST_F(Admission, ReplayedRegistrationRefusedByAFreshBridge) {
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(filled(0x11));
  const std::string wallet = hex_encode(key.public_key), ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
  const std::string text = register_message(wallet, ps, pe, 0, 5, {});
  const std::string sig = hex_encode(vesk_sqisign::ed25519::sign(
      key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  auto first = bridge.submit_register(wallet, ps, pe, 0, sig, 5, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.ok());
  // The chain applied it; another node (or this one after a restart) has no nonce for it.
  auto ledger = std::make_shared<ormek_state::OrmekState>();
  ledger->set_contract_slot(ormek_state::APPLIED_REGISTRY, *first, ormek_state::applied_registry_value(3));
  ShieldedBridge fresh(Clock::now, err);
  auto v = std::make_unique<FakeView>();
  v->ledger = ledger;
  fresh.set_pool_view(std::move(v));
  int relayed = 0;
  fresh.set_relay_hook([&](const Hash32&, ormek_tx::ShieldedOp) { ++relayed; });
  auto replay = fresh.submit_register(wallet, ps, pe, 0, sig, 5, std::nullopt, std::nullopt);
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().message(), "nonce already used \u2014 sign with a higher nonce");
  EXPECT_EQ(fresh.pending_len(), 0u);
  EXPECT_EQ(relayed, 0);
  // Refused before the signature check: a bad signature gets the same answer.
  EXPECT_EQ(fresh.submit_register(wallet, ps, pe, 0, "00", 5, std::nullopt, std::nullopt).error().kind, Kind::NonceUsed);
}

TEST_F(Admission, NoncesKeptForTheMostRecentWallets) {
  auto wallet = [](uint32_t i) {
    Hash32 w{};
    std::memcpy(w.data(), &i, 4);
    return w;
  };
  for (uint32_t i = 0; i < kMaxNonceWallets; ++i) ASSERT_TRUE(bridge.check_nonce(wallet(i), 1).ok());
  ASSERT_TRUE(bridge.check_nonce(wallet(0), 2).ok());  // wallet 0 used again: wallet 1 is now the oldest
  ASSERT_TRUE(bridge.check_nonce(wallet(kMaxNonceWallets), 1).ok());
  EXPECT_TRUE(bridge.check_nonce(wallet(1), 1).ok());   // forgotten
  EXPECT_FALSE(bridge.check_nonce(wallet(0), 2).ok());  // kept
  EXPECT_FALSE(bridge.check_nonce(wallet(3), 1).ok());
}

}  // namespace
}  // namespace ormek_api::shielded
