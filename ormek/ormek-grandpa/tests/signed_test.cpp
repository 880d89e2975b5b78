#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "ormek_grandpa/signed.hpp"

namespace ormek_grandpa {
namespace {

SigningKey key(uint8_t b) {
  vesk_sqisign::ed25519::Seed s{};
  s.fill(b);
  return vesk_sqisign::ed25519::keypair_from_seed(s);
}
Hash fill(uint8_t b) {
  Hash h{};
  h.fill(b);
  return h;
}

TEST(Signed, PayloadIs105BytesInFixedOrder) {
  auto p = payload(fill(0x11), 1, 2, Message{Kind::Precommit, fill(0x22), 3});
  std::vector<uint8_t> want;
  for (char c : std::string("ORMEK_GRANDPA_V0")) want.push_back(uint8_t(c));
  want.insert(want.end(), 32, 0x11);
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1}) want.push_back(b);
  want.insert(want.end(), 32, 0x22);
  for (uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  ASSERT_EQ(want.size(), 105u);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), want);
}

TEST(Signed, SignatureBindsContextSetRoundAndKind) {
  ASSERT_GE(sodium_init(), 0);
  auto k = key(7);
  const Hash ctx = fill(0x33);
  Message m{Kind::Prevote, fill(0x44), 10};
  auto s = sign(k, ctx, 1, 7, m);
  EXPECT_EQ(s.id, k.public_key);
  EXPECT_EQ(s.message, m);
  EXPECT_TRUE(verify(ctx, 1, 7, s));
  // libsodium agrees on the same payload.
  auto p = payload(ctx, 1, 7, m);
  EXPECT_EQ(crypto_sign_verify_detached(s.signature.data(), p.data(), p.size(), s.id.data()), 0);
  EXPECT_FALSE(verify(ctx, 1, 8, s));
  EXPECT_FALSE(verify(ctx, 2, 7, s));
  EXPECT_FALSE(verify(fill(0x34), 1, 7, s));
  auto other_kind = s;
  other_kind.message.kind = Kind::Precommit;
  EXPECT_FALSE(verify(ctx, 1, 7, other_kind));
  auto pc = sign(k, ctx, 1, 7, Message{Kind::Precommit, m.target_hash, m.target_number});
  EXPECT_NE(pc.signature, s.signature);
  // An id that is no curve point fails before any signature arithmetic.
  auto bad = s;
  for (uint8_t y = 2; vesk_sqisign::ed25519::is_valid_point(bad.id); ++y) {
    bad.id.fill(0);
    bad.id[0] = y;
  }
  ASSERT_FALSE(vesk_sqisign::ed25519::is_valid_point(bad.id));
  EXPECT_FALSE(verify(ctx, 1, 7, bad));
}

// Ids already seen to be curve points (per thread, at most 1024) and whole messages already
// verified (at most 8192) are remembered, each memory starting afresh when full; answers
// stay those of the full check, before and after they fill.
TEST(Signed, RememberedIdsAndMessagesGiveTheSameAnswers) {
  ASSERT_GE(sodium_init(), 0);
  const Hash ctx = fill(0x35);
  const Message m{Kind::Precommit, fill(0x45), 11};
  const auto s = sign(key(9), ctx, 1, 3, m);
  SignedMessage bad = s;
  for (uint8_t y = 2; vesk_sqisign::ed25519::is_valid_point(bad.id); ++y) {
    bad.id.fill(0);
    bad.id[0] = y;
  }
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(verify(ctx, 1, 3, s)) << pass;
    EXPECT_FALSE(verify(ctx, 1, 4, s)) << pass;  // a known id does not pass a wrong payload
    SignedMessage forged = s;
    forged.signature[5] ^= 0x01;  // a verified payload does not pass another signature
    EXPECT_FALSE(verify(ctx, 1, 3, forged)) << pass;
    SignedMessage moved = s;
    moved.message.target_number += 1;  // nor a verified signature another target
    EXPECT_FALSE(verify(ctx, 1, 3, moved)) << pass;
    EXPECT_FALSE(verify(ctx, 1, 3, bad)) << pass;
    // 1,100 other valid ids (their signatures do not fit) overflow the id memory; 8,300
    // verified messages the message memory.
    for (uint32_t r = 0; r < (pass == 1 ? 8300u : 0u); ++r)
      ASSERT_TRUE(verify(ctx, 1, 100 + r, sign(key(9), ctx, 1, 100 + r, m)));
    for (uint32_t i = 0; i < 1100; ++i) {
      vesk_sqisign::ed25519::Seed seed{};
      std::memcpy(seed.data(), &i, sizeof i);
      seed[31] = uint8_t(0xE0 + pass);
      SignedMessage other = s;
      other.id = vesk_sqisign::ed25519::keypair_from_seed(seed).public_key;
      EXPECT_FALSE(verify(ctx, 1, 3, other));
    }
  }
}

TEST(Signed, CommitAndCatchUpChecks) {
  const Hash ctx = fill(1);
  EXPECT_TRUE(verify_commit_signatures(ctx, 1, 5, Commit{}));
  Commit c{fill(9), 4, {}};
  for (uint8_t i = 1; i <= 4; ++i) {
    auto s = sign(key(i), ctx, 1, 5, Message{Kind::Precommit, fill(9), 4});
    c.precommits.push_back({s.message.target_hash, 4, s.signature, s.id});
  }
  EXPECT_TRUE(verify_commit_signatures(ctx, 1, 5, c));
  EXPECT_FALSE(verify_commit_signatures(ctx, 1, 6, c));
  c.precommits[2].signature[0] ^= 1;
  EXPECT_FALSE(verify_commit_signatures(ctx, 1, 5, c));

  CatchUp cu{5, {}, {}, fill(8), 3};
  auto pv = sign(key(1), ctx, 1, 5, Message{Kind::Prevote, fill(9), 4});
  auto pc = sign(key(1), ctx, 1, 5, Message{Kind::Precommit, fill(9), 4});
  cu.prevotes.push_back({fill(9), 4, pv.signature, pv.id});
  cu.precommits.push_back({fill(9), 4, pc.signature, pc.id});
  EXPECT_TRUE(verify_catch_up_signatures(ctx, 1, cu));
  std::swap(cu.prevotes, cu.precommits);  // prevotes signed as precommits
  EXPECT_FALSE(verify_catch_up_signatures(ctx, 1, cu));
}

}  // namespace
}  // namespace ormek_grandpa
