// The shielded bridge's submission side: nonces, duplicates while queued, the producer's
// refusals and applied confirmations, the relay hand-over, the field checks and their
// refusal texts, and a rejection seen by a waiting client over HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "ormek_api/shielded.hpp"
#include "ormek_shield/mimc.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::shielded {
namespace {

using Kind = ShieldedSubmitError::Kind;
using vesk_core::hex_encode;

Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}
std::string hexof(const Hash32& h) { return hex_encode(h); }

ormek_tx::OrmekTx deposit(uint8_t cm) {
  ormek_tx::Shield s;
  s.from = filled(0xA0);
  s.amount = 1000;
  s.cm = filled(cm);
  return s;
}

// Sets an environment variable for one scope.
struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) {
    if (v) ::setenv(n, v, 1);
    else ::unsetenv(n);
  }
  ~EnvVar() { ::unsetenv(name); }
};

// A wallet that signs requests, and a tagged sealed envelope for outputs.
struct Wallet {
  vesk_sqisign::ed25519::KeyPair key = vesk_sqisign::ed25519::keypair_from_seed(filled(0x11));
  std::string hex = hex_encode(key.public_key);
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

std::string envelope() {
  static const std::string text = [] {
    auto id = ormek_shield::note_cipher::enc_identity_from_seed(filled(0x33));
    const uint8_t plain[] = {1, 2, 3};
    return *ormek_shield::note_cipher::seal_tagged(vesk_core::ByteSpan(plain, 3), id.pk);
  }();
  return text;
}

// A bridge on a fixed clock, its stderr lines in memory, its events on a bus.
struct Bridge : ::testing::Test {
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1000);
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* err = open_memstream(&err_buf, &err_len);
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>();
  events::Receiver reader = bus->subscribe();
  ShieldedBridge bridge{[this] { return t; }, err};
  Wallet w;
  std::vector<std::pair<Hash32, ormek_tx::ShieldedOp>> relayed;

  Bridge() {
    bridge.set_events(bus);
    bridge.set_relay_hook([this](const Hash32& id, ormek_tx::ShieldedOp op) { relayed.emplace_back(id, std::move(op)); });
  }
  ~Bridge() override {
    std::fclose(err);
    std::free(err_buf);
  }
  std::string err_text() {
    std::fflush(err);
    return std::string(err_buf, err_len);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      auto item = reader.try_recv();
      if (item.kind != events::Receiver::Item::Kind::Event) break;
      const auto& e = item.event->event;
      out.push_back(e.status + (e.reason ? ":" + *e.reason : ""));
    }
    return out;
  }
  using Events = std::vector<std::string>;

  Checked<Hash32> register_with(uint64_t nonce, std::string wallet_text = {}) {
    if (wallet_text.empty()) wallet_text = w.hex;
    const std::string ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
    return bridge.submit_register(wallet_text, ps, pe, 0, w.sign(register_message(wallet_text, ps, pe, 0, nonce, {})),
                                  nonce, std::nullopt, std::nullopt);
  }
  // A deposit whose 256-bit note opens to (amount, blinding 0x05.., owner 0x06..).
  Checked<Hash32> deposit_with(uint64_t nonce, u128 amount = 1000) {
    const Hash32 blinding = filled(5), owner = filled(6);
    auto cm = ormek_shield::note_v7::commitment_from_opening_wire(uint64_t(amount), blinding, owner);
    const std::string cm_hex = hex_encode(*cm);
    return bridge.submit_shield_opened(w.hex, amount, cm_hex, 0, w.sign(deposit_message(w.hex, amount, cm_hex, 0, nonce)),
                                       nonce, envelope(), hexof(blinding), hexof(owner));
  }
};

TEST_F(Bridge, NonceRules) {
  // (nonce, accepted) in order, for one wallet.
  const std::pair<uint64_t, bool> steps[] = {{0, false}, {1, true}, {5, true}, {5, false},
                                             {4, false}, {6, true}, {UINT64_MAX, true}, {UINT64_MAX, false}};
  for (const auto& [nonce, ok] : steps) {
    auto r = bridge.check_nonce(filled(1), nonce);
    EXPECT_EQ(r.ok(), ok) << nonce;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "nonce already used \u2014 sign with a higher nonce");
    }
  }
  EXPECT_TRUE(bridge.check_nonce(filled(2), 1).ok());  // wallets are apart
}

TEST_F(Bridge, RegistrationAndDepositShareOneNonceSequence) {
  ASSERT_TRUE(register_with(7).ok());
  auto refused = deposit_with(7);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::NonceUsed);
  auto accepted = deposit_with(8);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(bridge.pending_len(), 2u);
  EXPECT_EQ(events(), (Events{"accepted", "accepted"}));
  // Each acceptance went to the relay with the request as sent.
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1].first, *accepted);
  ASSERT_TRUE(std::holds_alternative<ormek_tx::ShieldRequest>(relayed[1].second));
  EXPECT_EQ(std::get<ormek_tx::ShieldRequest>(relayed[1].second).req_nonce, 8u);
  EXPECT_EQ(bridge.status(*accepted)->kind, ShieldedStatus::Kind::Queued);
}

TEST_F(Bridge, RegistrationRefusalsKeepTheNonce) {
  const std::string ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
  const std::string text = register_message(w.hex, ps, pe, 0, 3, std::string(258, 'a'));
  const std::string sig = w.sign(text);
  // pk_sqi without a proof of possession, and a 128-byte key: refused after the wallet
  // signature verified.
  auto no_pop = bridge.submit_register(w.hex, ps, pe, 0, sig, 3, std::string(258, 'a'), std::nullopt);
  ASSERT_FALSE(no_pop.ok());
  EXPECT_EQ(no_pop.error().kind, Kind::BadSignature);
  const std::string short_key(256, 'a');
  auto short_sqi = bridge.submit_register(w.hex, ps, pe, 0, w.sign(register_message(w.hex, ps, pe, 0, 3, short_key)),
                                          3, short_key, std::string("00"));
  ASSERT_FALSE(short_sqi.ok());
  EXPECT_EQ(short_sqi.error().kind, Kind::BadSignature);
  EXPECT_TRUE(register_with(3).ok());  // nonce 3 was not consumed
  // The signed text carries the wallet as sent: a "0x" form verifies only when signed so.
  const std::string prefixed = "0x" + w.hex;
  auto mismatched = bridge.submit_register(prefixed, ps, pe, 0, w.sign(register_message(w.hex, ps, pe, 0, 9, {})), 9,
                                           std::nullopt, std::nullopt);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().kind, Kind::BadSignature);
  EXPECT_TRUE(register_with(9, prefixed).ok());
  // A registration is found by its wallet while queued.
  auto keys = bridge.pending_registration_keys(w.key.public_key);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pk_shield, filled(0x21));
  EXPECT_EQ(keys->pk_encrypt, filled(0x22));
  EXPECT_EQ(bridge.pending_registration(w.key.public_key)->kind, ShieldedStatus::Kind::Queued);
  EXPECT_FALSE(bridge.pending_registration(filled(0x77)));
}

TEST_F(Bridge, SignatureTexts) {
  const std::string text = "ormek-rpc/v1|x";
  const std::string sig = w.sign(text);
  const std::pair<std::string, bool> cases[] = {
      {sig, true}, {"0x" + sig, true}, {"0x0x" + sig, false}, {sig.substr(2), false}, {"", false}, {"0", false}};
  for (const auto& [s, ok] : cases) EXPECT_EQ(verify_wallet_sig(w.key.public_key, text, s).ok(), ok) << s;
  EXPECT_FALSE(verify_wallet_sig(w.key.public_key, "ormek-rpc/v1|y", sig).ok());
}

TEST_F(Bridge, DuplicateSpendRefusedWhileQueued) {
  const Hash32 n = filled(0x44);
  const Hash32 id = bridge.enqueue(deposit(1), n);
  auto refused = bridge.reject_if_queued(n);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a transaction spending this note is already queued");
  // A send spending it is refused before its (empty) proof is looked at, also when it
  // names the note as an extra input.
  const std::vector<std::string> outs{hexof(filled(0x61)), hexof(filled(0x62))};
  const std::vector<std::optional<std::string>> cts{envelope(), envelope()};
  auto send = bridge.submit_shielded_send(hexof(filled(9)), hexof(n), {}, outs, kSendFee, {}, cts);
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().kind, Kind::AlreadyQueued);
  auto as_extra = bridge.submit_shielded_send(hexof(filled(9)), hexof(filled(0x45)), {hexof(n)}, outs, kSendFee, {}, cts);
  ASSERT_FALSE(as_extra.ok());
  EXPECT_EQ(as_extra.error().kind, Kind::AlreadyQueued);
  // Once applied the note is free in the bridge (the chain refuses a second spend).
  const Hash32 ids[] = {id};
  bridge.confirm_applied(ids);
  EXPECT_TRUE(bridge.reject_if_queued(n).ok());
  auto reverified = bridge.submit_shielded_send(hexof(filled(9)), hexof(n), {}, outs, kSendFee, {}, cts);
  ASSERT_FALSE(reverified.ok());
  EXPECT_EQ(reverified.error().kind, Kind::ProofRejected);
  EXPECT_TRUE(relayed.empty());
}

TEST_F(Bridge, ThirdRefusalEvicts) {
  const Hash32 id = bridge.enqueue(deposit(1), filled(0x51));
  events();
  // (reason, refusals shown afterwards, still queued)
  const std::tuple<const char*, uint32_t, bool> steps[] = {{"first", 1, true}, {"second", 2, true}, {"third", 0, false}};
  for (const auto& [reason, count, queued] : steps) {
    bridge.note_rejection(id, reason);
    auto s = bridge.status(id);
    ASSERT_TRUE(s);
    if (queued) {
      EXPECT_EQ(s->kind, ShieldedStatus::Kind::Queued);
      EXPECT_EQ(s->refusals, count);
    } else {
      EXPECT_EQ(s->kind, ShieldedStatus::Kind::Rejected);
      EXPECT_EQ(s->reason, "third");
    }
  }
  EXPECT_EQ(events(), (Events{"rejected:third"}));
  EXPECT_EQ(err_text(), "\u2717 shielded tx evicted after 3 permanent refusals (third) hash=" + hexof(id) + "\n");
  EXPECT_EQ(bridge.in_flight(filled(0x51)), std::nullopt);
  EXPECT_EQ(bridge.pending_len(), 0u);
  // An id not queued (the evicted one, a stranger) is ignored.
  bridge.note_rejection(id, "again");
  bridge.note_rejection(filled(0xEE), "stranger");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(bridge.status(filled(0xEE)), std::nullopt);
  EXPECT_EQ(bridge.status(id)->reason, "third");
}

TEST_F(Bridge, ConfirmAppliedRetiresExactlyTheNamedItems) {
  const Hash32 a = bridge.enqueue(deposit(1), filled(0x51));
  const Hash32 b = bridge.enqueue(deposit(2), filled(0x52));
  const Hash32 c = bridge.enqueue(deposit(3), filled(0x53));
  events();
  bridge.confirm_applied({});
  EXPECT_EQ(bridge.pending_len(), 3u);
  EXPECT_TRUE(events().empty());

  // c then a, with a stranger between: events in the given order, b untouched.
  const Hash32 block[] = {c, filled(0xEE), a};
  bridge.confirm_applied(block);
  EXPECT_EQ(events(), (Events{"applied", "applied"}));
  EXPECT_EQ(bridge.pending_len(), 1u);
  EXPECT_EQ(bridge.status(a)->kind, ShieldedStatus::Kind::Applied);
  EXPECT_EQ(bridge.status(c)->kind, ShieldedStatus::Kind::Applied);
  EXPECT_EQ(bridge.status(b)->kind, ShieldedStatus::Kind::Queued);
  EXPECT_EQ(bridge.status(filled(0xEE)), std::nullopt);
  EXPECT_EQ(bridge.in_flight(filled(0x51)), std::nullopt);
  EXPECT_EQ(bridge.in_flight(filled(0x52)), b);
  EXPECT_EQ(bridge.outcome_count(), 2u);

  // An id not queued records nothing but still frees nullifiers mapped to it.
  const Hash32 stray = bridge.enqueue(deposit(4), filled(0x54));
  const Hash32 only[] = {stray};
  bridge.confirm_applied(only);
  events();
  bridge.enqueue(deposit(5), filled(0x55));
  const Hash32 again[] = {stray};
  bridge.confirm_applied(again);  // no longer queued: no outcome change, no event
  EXPECT_EQ(events(), (Events{"accepted"}));
  // A queued id with a recorded outcome answers Queued.
  const Hash32 requeued = bridge.enqueue(deposit(1));
  EXPECT_EQ(requeued, a);
  EXPECT_EQ(bridge.status(a)->kind, ShieldedStatus::Kind::Queued);
}

TEST_F(Bridge, RequeueResetsCountersAndAnnouncesAgain) {
  const Hash32 id = bridge.enqueue(deposit(1));
  bridge.snapshot_for_mint_excluding(ormek_state::ShieldedPool{});
  bridge.note_rejection(id, "once");
  EXPECT_EQ(bridge.status(id)->offers, 1u);
  EXPECT_EQ(bridge.status(id)->refusals, 1u);
  EXPECT_EQ(bridge.enqueue(deposit(1)), id);
  EXPECT_EQ(bridge.status(id)->offers, 0u);
  EXPECT_EQ(bridge.status(id)->refusals, 0u);
  EXPECT_EQ(events(), (Events{"accepted", "accepted"}));
}

TEST_F(Bridge, NoRelayHookStillAccepts) {
  bridge.set_relay_hook({});
  auto id = register_with(1);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(relayed.empty());
  EXPECT_EQ(bridge.status(*id)->kind, ShieldedStatus::Kind::Queued);
}

TEST(ShieldedChecks, Hex32) {
  const std::string h = std::string(64, 'a');
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {h, std::nullopt},
      {"0x" + h, std::nullopt},
      {"0x0x" + h, std::nullopt},
      {std::string(64, 'A'), std::nullopt},
      {"0X" + h, "anchor must be hex"},
      {h.substr(1), "anchor must be hex"},
      {h.substr(2), "anchor must be 32 bytes, got 31"},
      {"", "anchor must be 32 bytes, got 0"},
      {"zz" + h.substr(2), "anchor must be hex"},
  };
  for (const auto& c : cases) {
    auto r = hex32(c.text, "anchor");
    EXPECT_EQ(r.ok(), !c.error) << c.text;
    if (c.error && !r.ok()) {
      EXPECT_EQ(r.error().message(), *c.error);
    }
    if (r.ok()) {
      EXPECT_EQ(*r, filled(0xAA));
    }
  }
}

TEST(ShieldedChecks, Denominations) {
  const u128 top = u128(200'000'000'000'000'000ULL);
  const std::tuple<u128, bool, std::optional<std::vector<u128>>> cases[] = {
      {1, true, {}}, {2, true, {}}, {5, true, {}}, {top, true, {}},
      {3, false, std::vector<u128>{2, 1}}, {2 * top, false, std::vector<u128>{top, top}},
      {u128(1) << 64, false, std::nullopt},
  };
  for (const auto& [amount, ok, split] : cases) {
    auto r = check_ramp_amount(amount);
    EXPECT_EQ(r.ok(), ok) << decimal(amount);
    if (!ok && !r.ok()) {
      EXPECT_EQ(r.error().kind, Kind::NotDenomination);
      EXPECT_EQ(r.error().split, split);
    }
  }
  EXPECT_EQ(check_ramp_amount(0).error().message(), "amount must be > 0");
  EXPECT_EQ(check_ramp_amount(3).error().message(),
            "3 is not a standard ramp denomination (a distinctive amount can be correlated across the transparent "
            "boundary). Split it: [2, 1]");
}

TEST(ShieldedChecks, OutputEnvelopes) {
  const std::string env = envelope();
  using Cts = std::vector<std::optional<std::string>>;
  const std::pair<Cts, std::optional<std::string>> cases[] = {
      {Cts{env, env}, std::nullopt},
      {Cts{env}, "note_ciphertexts must be empty or have exactly 2 entries (one per output), got 1"},
      {Cts{}, "every note on this chain must carry a sealed envelope with a view tag \u2014 update the wallet (nothing "
              "was queued)"},
      {Cts{std::string(4097, 'x'), std::string(10, 'x')},
       "a note ciphertext is 4097 bytes; the limit is 4096 (a sealed note with a full 512-byte memo is well under it)"},
      {Cts{env, std::nullopt}, "every note on this chain must carry a sealed envelope with a view tag \u2014 update "
                               "the wallet (nothing was queued)"},
      {Cts{env, "{}"}, "every note on this chain must carry a sealed envelope with a view tag \u2014 update the "
                       "wallet (nothing was queued)"},
  };
  for (const auto& [cts, error] : cases) {
    auto r = check_output_envelopes(2, cts);
    EXPECT_EQ(r.ok(), !error);
    if (error && !r.ok()) {
      EXPECT_EQ(r.error().message(), *error);
    }
  }
}

TEST_F(Bridge, SendFieldChecksInOrder) {
  const std::string n = hexof(filled(0x44));
  const std::vector<std::string> outs{hexof(filled(0x61)), hexof(filled(0x62))};
  const std::vector<std::optional<std::string>> cts{envelope(), envelope()};
  auto fee = bridge.submit_shielded_send("not hex", "nor this", {}, {}, 99'999, {}, {});
  ASSERT_FALSE(fee.ok());
  EXPECT_EQ(fee.error().message(),
            "shielded sends must pay exactly 100000 (got 99999) \u2014 a chosen fee is a fingerprint that identifies "
            "the sender");
  // The same nullifier again, differing only by a prefix or letter case.
  std::string upper = n;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& twin : {"0x" + n, upper}) {
    auto dup = bridge.submit_shielded_send(hexof(filled(9)), n, {twin}, outs, kSendFee, {}, cts);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, Kind::DuplicateNullifier);
  }
  // More inputs than the widest circuit takes: refused on the count, before the duplicate
  // check (quadratic in the list), whether the list repeats a nullifier or is long.
  struct TooMany {
    size_t extras;
    bool repeats;
  };
  for (const TooMany& c : {TooMany{kMaxSpendInputs, true}, TooMany{20'000, false}}) {
    std::vector<std::string> extras;
    extras.reserve(c.extras);
    for (size_t i = 0; i < c.extras; ++i) {
      Hash32 x = filled(0x50);
      x[0] = uint8_t(i), x[1] = uint8_t(i >> 8), x[2] = uint8_t(i >> 16);
      extras.push_back(hexof(c.repeats && i == 1 ? filled(0x44) : x));
    }
    auto wide = bridge.submit_shielded_send(hexof(filled(9)), n, extras, outs, kSendFee, {}, cts);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().message(), fmt::format("proof rejected: no circuit takes {} input(s)", c.extras + 1));
  }
  auto three = bridge.submit_shielded_send(hexof(filled(9)), n, {}, {outs[0], outs[1], outs[0]}, kSendFee, {}, cts);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().message(), "expected 2 output commitments, got 3");
  EXPECT_EQ(bridge.pending_len(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(Bridge, UnshieldWindowChargedOnlyAfterTheProof) {
  Hash32 to = filled(0x70);
  bridge.set_window(UnshieldWindow::from_settings(std::string("1"), std::nullopt, 0, err));
  const std::vector<std::string> outs{hexof(filled(0x61)), hexof(filled(0x62))};
  const std::vector<std::optional<std::string>> cts{envelope(), envelope()};
  // Over the cap: refused by the window before the proof.
  auto over = bridge.submit_unshield(hexof(to), 2 * kGlyphsPerOrmek, hexof(filled(9)), hexof(filled(0x44)), outs, {}, 0, cts);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Kind::WithdrawalLimit);
  // Within the cap but with a bad proof: refused by the proof, nothing charged.
  auto bad = bridge.submit_unshield(hexof(to), kGlyphsPerOrmek, hexof(filled(9)), hexof(filled(0x44)), outs, {1, 2}, 0, cts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, Kind::ProofRejected);
  EXPECT_EQ(bridge.door_status().unshield_used_glyphs, 0u);
  EXPECT_EQ(bridge.door_status().unshield_available_glyphs, kGlyphsPerOrmek);
  // Amount checks first.
  auto three = bridge.submit_unshield("x", 3, "y", "z", {}, {}, 0, {});
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().kind, Kind::NotDenomination);
}

TEST_F(Bridge, DepositGate) {
  // (ORMEK_SHIELD_DEPOSITS, refused as paused)
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"pause", true}, {"Pause", false}, {"paused", false}, {" pause", false}, {"pause ", false}};
  uint64_t nonce = 1;
  for (const auto& [value, paused] : cases) {
    EnvVar env("ORMEK_SHIELD_DEPOSITS", value);
    auto r = deposit_with(nonce);
    if (paused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Kind::DepositsPaused);
    } else {
      EXPECT_TRUE(r.ok()) << (value ? value : "(unset)") << ": " << (r.ok() ? "" : r.error().message());
      ++nonce;
    }
    EXPECT_EQ(bridge.door_status().deposits_paused, paused);
  }
}

TEST_F(Bridge, DepositOpenings) {
  const uint64_t nonce = 1;
  const std::string blinding = hexof(filled(5)), owner = hexof(filled(6));
  auto submit = [&](const std::string& cm, u128 amount, std::optional<std::string> b, std::optional<std::string> p) {
    return bridge.submit_shield_opened(w.hex, amount, cm, 0, w.sign(deposit_message(w.hex, amount, cm, 0, nonce)),
                                       nonce, envelope(), std::move(b), std::move(p));
  };
  const std::string wide = hex_encode(*ormek_shield::note_v7::commitment_from_opening_wire(1000, filled(5), filled(6)));
  // A legacy (MiMC) note: the value, blinding and owner as field elements.
  namespace v1 = ormek_shield::note_v1;
  Hash32 bw{}, pw{}, vw{};
  bw[0] = 5;
  pw[0] = 6;
  vw[0] = 0xE8;  // 1000 little-endian
  vw[1] = 0x03;
  const auto legacy_cm = v1::to_wire(ormek_shield::mimc::compress2(
      ormek_shield::mimc::compress2(*v1::from_wire(vw), *v1::from_wire(bw)), *v1::from_wire(pw)));
  const std::string legacy = hex_encode(legacy_cm);

  EXPECT_EQ(submit(wide, 1000, std::nullopt, owner).error().kind, Kind::OpeningMissing);
  EXPECT_EQ(submit(wide, 2000, blinding, owner).error().kind, Kind::OpeningMismatch);
  EXPECT_EQ(submit(legacy, 1000, hexof(bw), hexof(pw)).ok(), true);
  bridge.set_pool_view(nullptr);
  // With v7 live, the legacy note passes its opening and is then closed.
  struct V7Live : PoolView {
    std::optional<ormek_shield::note_v1::PoolGeneration> generation_of_anchor(const Hash32&) const override { return {}; }
    bool v7_active() const override { return true; }
  };
  bridge.set_pool_view(std::make_unique<V7Live>());
  EXPECT_EQ(submit(legacy, 1000, hexof(bw), hexof(pw)).error().kind, Kind::LegacyNoteClosed);
  EXPECT_EQ(bridge.pending_len(), 1u);
}

TEST(ShieldedChecks, RefuseIfSpent) {
  ormek_state::ShieldedPool pool;
  pool.push_anchor_for(filled(9), 0);
  ASSERT_TRUE(pool.spend_nullifier_in_epoch(0, filled(0x44)).ok());
  const std::vector<std::string> spent{hexof(filled(0x43)), hexof(filled(0x44))};
  auto r = refuse_if_spent(pool, hexof(filled(9)), spent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nullifier " + hexof(filled(0x44)) +
                                     " is already spent on chain \u2014 this note was paid out before; rescan your "
                                     "notes and pick an unspent one (nothing was queued)");
  EXPECT_TRUE(refuse_if_spent(pool, hexof(filled(8)), spent).ok());  // unknown anchor: the proof decides
  EXPECT_EQ(refuse_if_spent(pool, "00", spent).error().kind, Kind::WrongLength);
}

// A rejection reaches a client already waiting on the transaction over HTTP.
TEST(ShieldedWait, RejectionWakesAWaitingClient) {
  AppState state = AppState::with_defaults(nullptr);
  auto bridge = std::make_shared<ShieldedBridge>(Clock::now, std::tmpfile());
  bridge->set_events(state.events);
  state.shielded = bridge;
  const Hash32 id = bridge->enqueue(deposit(1));
  test::TestServer server(state);
  auto waiting = std::async(std::launch::async, [&] {
    return test::http(server.port(), "GET", "/v1/transactions/" + hexof(id) + "/wait?timeout_ms=20000");
  });
  // The wait has subscribed once the bus counts it.
  while (state.events->receiver_count() == 0) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) bridge->note_rejection(id, "insufficient balance");
  auto answer = waiting.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_NE(answer.body.find("\"status\":\"rejected\""), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("insufficient balance"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\"terminal\":true"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace ormek_api::shielded
