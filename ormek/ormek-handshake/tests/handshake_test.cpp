/*
 * Pins the transcript text, its hash and an Ed25519 signature to fixed vectors, then checks which
 * error each altered handshake gives and when the holder mints again. The cases start from
 * sample() or a signed base and change one thing at a time, so the reported error shows which
 * check fired first. Times are passed in as plain numbers, so no test depends on the real clock.
 */
#include <gtest/gtest.h>

#include "ormek_handshake/handshake.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_handshake {
namespace {

// The one-byte keys serve only the transcript vector; sign_with_ed25519 replaces identity_pubkey
// before any verification. The window from 5 to 7 makes 6 a valid time.
EphemeralSessionHandshakeV0 sample() {
  EphemeralSessionHandshakeV0 h;
  h.network_id = "ormek-g3";
  h.identity_pubkey = {1};
  h.session_pubkey = {2};
  h.role = SessionRole::ValidatorPeer;
  h.capabilities = {Capability::ReadChain, Capability::Gossip};
  h.issued_at_ms = 5;
  h.expires_at_ms = 7;
  h.sig_alg = SignatureAlgorithm::Ed25519;
  return h;
}

std::string hex(vesk_core::ByteSpan b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

// DexClient is left out on purpose for the RoleNotAllowed case below.
constexpr SessionRole kAdmitted[] = {SessionRole::ValidatorPeer, SessionRole::McpAgent};

TEST(Handshake, TranscriptAndHashVector) {
  auto t = transcript_bytes(sample());
  EXPECT_EQ(vesk_core::as_chars(t), R"([0,"ormek-g3",[1],[2],"ValidatorPeer",["ReadChain","Gossip"],5,7,"Ed25519"])");
  EXPECT_EQ(t.size(), 75u);
  // b3sum of the domain text followed by the transcript.
  EXPECT_EQ(hex(transcript_hash(sample())), "f4bcd8ada970e3d80b2bf300594a64e481834b2b664b7fa03f24251a21494060");
  auto h = sample();
  h.network_id = "a\"\\\n\x01";
  EXPECT_NE(vesk_core::as_chars(transcript_bytes(h)).find(R"("a\"\\\n\u0001")"), std::string_view::npos);
}

TEST(Handshake, SignsLikeRfc8032) {
  auto h = sample();
  std::array<uint8_t, 32> seed;
  seed.fill(7);
  sign_with_ed25519(h, seed);
  // openssl pkeyutl -sign -rawin with the same seed over the same transcript.
  EXPECT_EQ(hex(h.identity_pubkey), "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c");
  EXPECT_EQ(hex(h.identity_sig),
            "7483b1bfa440e081625960fc9f8cbb48003fdf2bf0bd97d7fa96ec949dcfbd889c4ebfa14b5413f3e71208c22586e3aa22e5c01c5031"
            "cdcbce6f37538a862d00");
  auto v = verify_handshake(h, "ormek-g3", 6, kAdmitted);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, transcript_hash(h));
}

// Requires the exact error type, so a handshake refused for another reason still fails the test.
template <class E>
bool fails_with(const EphemeralSessionHandshakeV0& h, uint64_t now = 6, std::string_view net = "ormek-g3") {
  auto v = verify_handshake(h, net, now, kAdmitted);
  return !v && std::holds_alternative<E>(v.error());
}

TEST(Handshake, CheckOrder) {
  std::array<uint8_t, 32> seed;
  seed.fill(9);
  auto base = sample();
  base.issued_at_ms = 1000;
  // Exactly the 24-hour limit for a ValidatorPeer, which must still be accepted.
  base.expires_at_ms = 1000 + 86'400'000;
  sign_with_ed25519(base, seed);
  ASSERT_TRUE(verify_handshake(base, "ormek-g3", 2000, kAdmitted));
  auto h = base;
  h.schema_version = 1;
  EXPECT_TRUE(fails_with<err::UnsupportedSchema>(h, 2000));
  EXPECT_TRUE(fails_with<err::NetworkMismatch>(base, base.expires_at_ms, "other"));  // network before expiry
  EXPECT_TRUE(fails_with<err::Expired>(base, base.expires_at_ms));
  // The last millisecond before the exclusive expiry.
  EXPECT_TRUE(verify_handshake(base, "ormek-g3", base.expires_at_ms - 1, kAdmitted));
  h = base;
  // This also breaks the signature, but the span check runs earlier and decides the error.
  h.expires_at_ms += 1;  // 86,400,001 ms
  EXPECT_TRUE(fails_with<err::ValidityTooLong>(h, 2000));
  h = base;
  h.issued_at_ms = h.expires_at_ms + 5;  // span 0: passes the span check, fails the signature
  EXPECT_TRUE(fails_with<err::BadSignature>(h, 2000));
  h = base;
  // DexClient has the same 24-hour limit as ValidatorPeer, so the span check passes and the role
  // check is reached.
  h.role = SessionRole::DexClient;
  EXPECT_TRUE(fails_with<err::RoleNotAllowed>(h, 2000));
  h = base;
  h.sig_alg = SignatureAlgorithm::Blake3Stub;
  EXPECT_TRUE(fails_with<err::StubSignature>(h, 2000));
  h.sig_alg = SignatureAlgorithm::SqiSign5;
  EXPECT_TRUE(fails_with<err::UnsupportedAlgorithm>(h, 2000));
  h = base;
  h.identity_pubkey.pop_back();
  EXPECT_TRUE(fails_with<err::BadIdentityKey>(h, 2000));
  h = base;
  // One flipped bit keeps the length right, so only the signature check can refuse it.
  h.identity_sig[3] ^= 1;
  EXPECT_TRUE(fails_with<err::BadSignature>(h, 2000));
  // The flipped bit is still there; the extra byte must be reported first, as the length is
  // checked before the signature.
  h.identity_sig.push_back(0);
  EXPECT_TRUE(fails_with<err::BadSignatureLength>(h, 2000));
  h = base;
  // Session key and capabilities have no check of their own here; only the signature protects
  // them.
  h.session_pubkey.push_back(1);
  EXPECT_TRUE(fails_with<err::BadSignature>(h, 2000));
  h = base;
  h.capabilities.pop_back();
  EXPECT_TRUE(fails_with<err::BadSignature>(h, 2000));
}

TEST(Handshake, HolderRemintsBeforeLastQuarter) {
  std::array<uint8_t, 32> seed;
  seed.fill(3);
  int minted = 0;
  // Counts calls through the captured reference, showing whether current() reused or renewed the
  // handshake.
  HandshakeHolder holder([&](uint64_t now) {
    ++minted;
    return mint_node_handshake("12D3KooW", now, seed);
  });
  auto a = holder.current(0);
  EXPECT_EQ(a.expires_at_ms, 43'200'000u);
  EXPECT_EQ(vesk_core::as_chars(a.session_pubkey), "12D3KooW");
  EXPECT_TRUE(verify_handshake(a, "ormek-g3", 1, kAdmitted));
  holder.current(32'399'999);  // before the last quarter: the same one
  EXPECT_EQ(minted, 1);
  // Exactly 43'200'000 minus a quarter: the boundary itself already renews.
  auto b = holder.current(32'400'000);
  EXPECT_EQ(minted, 2);
  EXPECT_EQ(b.issued_at_ms, 32'400'000u);
}

}  // namespace
}  // namespace ormek_handshake
