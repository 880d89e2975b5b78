// Noise XX handshake and the libp2p payload binding.
#include <gtest/gtest.h>

#include "vesk_core/hex.hpp"
#include "vesk_p2p/noise.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p::noise {
namespace {

namespace ed = vesk_sqisign::ed25519;

// Builds the payload an honest peer would send: the identity key signs the prefix followed by the
// Noise static public key, and the encoded identity key travels with that signature. The signed
// bytes must keep this order, or verify_payload will not accept the result.
Bytes payload_for(const ed::KeyPair& id, const DhKeyPair& st) {
  Bytes msg = vesk_core::to_bytes(kStaticKeyPrefix);
  vesk_core::append(msg, st.public_key);
  auto sig = ed::sign(id, msg);
  return make_payload(encode_ed25519_public_key(id.public_key), sig);
}

// The decode result is dereferenced unchecked, so pass only well-formed hex literals.
Bytes unhex(std::string_view h) { return *vesk_core::hex_decode(h); }
Key32 key(std::string_view h) {
  Key32 k;
  auto b = unhex(h);
  // The copy length comes from the decoded string, not from the array, so the literal must be
  // exactly 64 hex digits.
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// The Noise_XX_25519_ChaChaPoly_SHA256 vector of cacophony (the Haskell Noise
// implementation): three handshake messages, then transport messages alternating
// from the responder.
TEST(Noise, CacophonyVector) {
  const Bytes prologue = unhex("4a6f686e2047616c74");
  auto is = DhKeyPair::from_secret(key("e6154a70103e72cf47569e0590b3019c1b3f4d47c1c87ee29bb70421ae1ce017"));
  auto rs = DhKeyPair::from_secret(key("4a362507e9fe2d27812c198405fd287088d09317c5a86fcf8ced5bda39e2e65f"));
  // The fourth argument pins the ephemeral secret. Without it the handshake bytes would differ on
  // each run and could not be compared with the vector.
  Handshake i(true, is, prologue, key("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
  Handshake r(false, rs, prologue, key("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));
  struct Msg { const char* payload; const char* ciphertext; };
  // The first message is a 32-byte ephemeral key followed by the 16-byte payload in clear, since
  // no key is agreed yet. Transport entries are just 16 bytes longer than their payload, for the
  // tag: 11 bytes become 27.
  const Msg msgs[] = {
      {"4c756477696720766f6e204d69736573", "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
      {"4d757272617920526f746862617264",
       "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c9326ad"},
      {"462e20412e20486179656b",
       "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec82a286427402f113e4b6ae769a1d95941d49b25030"},
      {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
      {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
      {"457567656e2042f6686d20766f6e2042617765726b", "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
  };
  for (int k = 0; k < 3; ++k) {
    // The initiator writes messages 0 and 2, the responder message 1.
    auto& w = k % 2 == 0 ? i : r;
    auto& rd = k % 2 == 0 ? r : i;
    auto ct = w.write_message(unhex(msgs[k].payload));
    EXPECT_EQ(vesk_core::hex_encode(ct), msgs[k].ciphertext) << k;
    auto pt = rd.read_message(ct);
    ASSERT_TRUE(pt) << k;
    EXPECT_EQ(*pt, unhex(msgs[k].payload));
  }
  EXPECT_EQ(vesk_core::hex_encode(i.handshake_hash()), "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e");
  EXPECT_EQ(r.handshake_hash(), i.handshake_hash());
  // Each side gets its sending cipher first, so isend pairs with rrecv and rsend with irecv.
  auto [isend, irecv] = i.split();
  auto [rsend, rrecv] = r.split();
  for (int k = 3; k < 6; ++k) {
    // The responder sends 3 and 5, the initiator 4. Message 5 is the second use of rsend, so it
    // matches only if the nonce has advanced.
    bool from_responder = k % 2 == 1;
    Bytes ct, pt;
    (from_responder ? rsend : isend).encrypt({}, unhex(msgs[k].payload), ct);
    EXPECT_EQ(vesk_core::hex_encode(ct), msgs[k].ciphertext) << k;
    ASSERT_TRUE((from_responder ? irecv : rrecv).decrypt({}, ct, pt));
    EXPECT_EQ(pt, unhex(msgs[k].payload));
  }
}

TEST(Noise, XXHandshakeAgreesAndTransportsBothWays) {
  auto si = DhKeyPair::generate(), sr = DhKeyPair::generate();
  Handshake i(true, si), r(false, sr);
  auto m1 = i.write_message({});
  EXPECT_EQ(m1.size(), 32u);
  ASSERT_TRUE(r.read_message(m1));
  auto m2 = r.write_message(vesk_core::as_bytes("resp"));
  // Ephemeral key, encrypted static key with its tag (32 + 16), payload, payload tag: 100 bytes.
  EXPECT_EQ(m2.size(), 32u + 48u + 4u + 16u);
  auto p2 = i.read_message(m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p2, vesk_core::to_bytes("resp"));
  auto m3 = i.write_message(vesk_core::as_bytes("init"));
  auto p3 = r.read_message(m3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(*p3, vesk_core::to_bytes("init"));
  // The static keys were never handed over directly; the initiator learns its peer's from message
  // 2 and the responder from message 3.
  EXPECT_EQ(i.remote_static(), sr.public_key);
  EXPECT_EQ(r.remote_static(), si.public_key);
  EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
  auto [isend, irecv] = i.split();
  auto [rsend, rrecv] = r.split();
  // Repeating the exchange on the same ciphers checks that both nonce counters stay in step.
  for (int k = 0; k < 3; ++k) {
    Bytes ct, pt;
    isend.encrypt({}, vesk_core::as_bytes("ping"), ct);
    ASSERT_TRUE(rrecv.decrypt({}, ct, pt));
    EXPECT_EQ(pt, vesk_core::to_bytes("ping"));
    Bytes ct2, pt2;
    rsend.encrypt({}, vesk_core::as_bytes("pong"), ct2);
    ASSERT_TRUE(irecv.decrypt({}, ct2, pt2));
  }
  // A replayed or tampered frame fails authentication.
  Bytes ct, pt;
  isend.encrypt({}, vesk_core::as_bytes("x"), ct);
  ct[0] ^= 1;
  EXPECT_FALSE(rrecv.decrypt({}, ct, pt));
}

TEST(Noise, TamperedHandshakeMessagesAreRejected) {
  // Message 1 is left out because it carries no tag, so a changed byte there would not be noticed
  // on reading it.
  for (int victim = 2; victim <= 3; ++victim) {
    auto si = DhKeyPair::generate(), sr = DhKeyPair::generate();
    Handshake i(true, si), r(false, sr);
    ASSERT_TRUE(r.read_message(i.write_message({})));
    auto m2 = r.write_message({});
    if (victim == 2) {
      // Byte 40 falls inside the encrypted static key, which spans bytes 32 to 79.
      m2[40] ^= 0x80;
      EXPECT_FALSE(i.read_message(m2));
      continue;
    }
    ASSERT_TRUE(i.read_message(m2));
    auto m3 = i.write_message({});
    // The last byte belongs to the tag of the empty payload, so the static key ahead of it still
    // decrypts and the failure comes from the final check.
    m3.back() ^= 1;
    EXPECT_FALSE(r.read_message(m3));
  }
  auto s = DhKeyPair::generate();
  Handshake r(false, s);
  EXPECT_FALSE(r.read_message(Bytes(31, 1)));  // short
  // Low-order ephemeral keys (the identity, the point of order 2, and one of order
  // 8 from the curve's small subgroup) are refused by the responder.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (auto hex : low_order) {
    // A new responder for each key keeps an earlier failed read from causing the refusal. The
    // length is valid, so only the key's value can be at fault.
    Handshake fresh(false, s);
    EXPECT_FALSE(fresh.read_message(unhex(hex))) << hex;
  }
}

TEST(Noise, PayloadBindsIdentityToStaticKey) {
  // The fixed seed gives the same identity on every run, while the static key is random.
  auto id = ed::keypair_from_seed(ed::Seed{7});
  auto st = DhKeyPair::generate();
  auto ok = verify_payload(payload_for(id, st), st.public_key);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->peer, PeerId::from_ed25519(id.public_key));
  // Signed for another static key: refused.
  auto other = DhKeyPair::generate();
  EXPECT_FALSE(verify_payload(payload_for(id, st), other.public_key));
  EXPECT_FALSE(verify_payload(vesk_core::to_bytes("garbage"), st.public_key));
  EXPECT_FALSE(verify_payload({}, st.public_key));
}

}  // namespace
}  // namespace vesk_p2p::noise
