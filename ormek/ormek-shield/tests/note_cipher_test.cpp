// Note encryption: plaintext layouts, tagged envelope texts, the tag reader, trial
// opening and its refusals, memos, identities and addresses.
#include "ormek_shield/note_cipher.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_shield;
using namespace ormek_shield::note_cipher;

std::array<uint8_t, 32> seed_bytes(uint8_t start) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < 32; ++i) s[i] = uint8_t(start + i);
  return s;
}

const SecretIdentity& alice() {
  static const SecretIdentity id = enc_identity_from_seed(seed_bytes(0));
  return id;
}
const SecretIdentity& bob() {
  static const SecretIdentity id = enc_identity_from_seed(seed_bytes(100));
  return id;
}

// A plaintext of any layout sealed to `to`.
std::string sealed(const vesk_core::Bytes& pt, const SecretIdentity& to) { return seal_tagged(pt, to.pk).value(); }

vesk_core::Bytes v1_plaintext(std::string_view magic, size_t len, uint64_t blinding, uint16_t memo_len) {
  vesk_core::Bytes b(len, 0);
  std::memcpy(b.data(), magic.data(), 8);
  vesk_core::store_le64(b.data() + 8, 77);
  vesk_core::store_le64(b.data() + 16, blinding);
  if (len >= 26) vesk_core::store_le16(b.data() + 24, memo_len);
  return b;
}

// The envelope text with its "vt" member replaced (or removed when `vt` is empty).
std::string with_vt(const std::string& text, const std::string& vt) {
  const auto at = text.rfind(",\"vt\":");
  std::string base = text.substr(0, at);
  return vt.empty() ? base + "}" : base + ",\"vt\":" + vt + "}";
}

TEST(NoteCipher, EncryptionIdentityKnownAnswer) {
  // BLAKE3 by b3sum, X25519 by python3-cryptography.
  EXPECT_EQ(vesk_core::hex_encode(alice().sk), "d7503bf46f256eda1dd49fdb9d0d06cba1827af30ebd4ded2834e5f5b467562e");
  EXPECT_EQ(alice().public_hex(), "9d005f4b4d4e8a66b8f1b8c1594809a42e61c36dcbca88f63cfe537c41e37106");
}

TEST(NoteCipher, SealAndOpenBothGenerations) {
  NotePlaintext v1{123456, Felt(kModulus - 1), Memo::from_text("thanks").value()};
  const auto addr = ShieldedAddress::make(Felt(9), alice().public_hex());
  const auto text = seal_note(v1, addr).value();
  ASSERT_GT(text.size(), 11u);
  const std::string tail = text.substr(text.size() - 11);
  EXPECT_EQ(tail.substr(0, 7), ",\"vt\":\"") << text;
  EXPECT_EQ(tail.substr(9), "\"}");
  EXPECT_TRUE(std::isxdigit(tail[7]) && !std::isupper(tail[7]) && std::isxdigit(tail[8]) && !std::isupper(tail[8]));
  EXPECT_EQ(text.rfind("{\"v\":1,\"suite\":\"x25519-chacha20poly1305-blake3\",\"eph_pk\":\"", 0), 0u);
  EXPECT_TRUE(is_tagged_envelope(text));
  auto opened = try_open_note(text, alice());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->value, 123456u);
  EXPECT_EQ(opened->blinding, Felt(kModulus - 1));
  EXPECT_EQ(opened->memo, v1.memo);
  EXPECT_EQ(opened->memo.display_text(), "thanks");

  NotePlaintextV7 v7{note_v7::Digest4{{Felt(1), Felt(2), Felt(kModulus - 1), Felt(4)}}, 99, Memo{}};
  const auto t7 = seal_note_v7(v7, alice().public_hex()).value();
  auto o7 = try_open_note_v7(t7, alice());
  ASSERT_TRUE(o7.ok());
  EXPECT_EQ(o7->value, 99u);
  EXPECT_EQ(o7->blinding, v7.blinding);
  EXPECT_EQ(o7->memo.len, 0u);

  // Sealed plaintexts have fixed sizes whatever the memo: 538 and 562 bytes, memo bytes
  // after `len` zero.
  for (const auto& [t, len] : {std::pair{text, size_t(538)}, std::pair{t7, size_t(562)}}) {
    auto pt = vesk_swarm_secret::open(*read_envelope(t), alice());
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(pt->size(), len);
  }
  auto pt = vesk_swarm_secret::open(*read_envelope(text), alice()).value();
  for (size_t i = 26 + 6; i < 538; ++i) ASSERT_EQ(pt[i], 0) << i;
  EXPECT_FALSE(try_open_note_v7(text, alice()).ok());  // a v1 plaintext is no v7 note
}

TEST(NoteCipher, OpeningRefusals) {
  const uint64_t p = kModulus;
  struct Row {
    const char* name;
    vesk_core::Bytes plaintext;
    bool v7;
    std::string message;
  };
  vesk_core::Bytes v7ok(562, 0);
  std::memcpy(v7ok.data(), "ORMEKNT7", 8);
  auto v7_with = [&](auto f) {
    auto b = v7ok;
    f(b);
    return b;
  };
  const Row rows[] = {
      {"legacy 24 bytes", v1_plaintext("ORMEKNT1", 24, 5, 0), false, ""},
      {"538 bytes of legacy magic", v1_plaintext("ORMEKNT1", 538, 5, 0), false, "malformed note plaintext"},
      {"memo length 513", v1_plaintext("ORMEKNT2", 538, 5, 513), false, "malformed note plaintext"},
      {"memo length 512", v1_plaintext("ORMEKNT2", 538, 5, 512), false, ""},
      {"v1 blinding p", v1_plaintext("ORMEKNT2", 538, p, 0), false,
       "non-canonical field encoding: value 18446744069414584321 >= p"},
      {"legacy blinding p", v1_plaintext("ORMEKNT1", 24, p, 0), false,
       "non-canonical field encoding: value 18446744069414584321 >= p"},
      {"short v1", v1_plaintext("ORMEKNT2", 537, 5, 0), false, "malformed note plaintext"},
      {"v7 ok", v7ok, true, ""},
      {"v7 blinding p", v7_with([&](auto& b) { vesk_core::store_le64(b.data() + 40, p); }), true,
       "malformed note plaintext"},
      {"v7 memo 513", v7_with([](auto& b) { vesk_core::store_le16(b.data() + 48, 513); }), true,
       "malformed note plaintext"},
      {"v7 wrong magic", v7_with([](auto& b) { b[7] = '2'; }), true, "malformed note plaintext"},
      {"v7 long", v7_with([](auto& b) { b.push_back(0); }), true, "malformed note plaintext"},
  };
  for (const auto& r : rows) {
    const auto text = sealed(r.plaintext, alice());
    std::string got;
    if (r.v7) {
      auto o = try_open_note_v7(text, alice());
      got = o.ok() ? "" : o.error().message();
    } else {
      auto o = try_open_note(text, alice());
      got = o.ok() ? "" : o.error().message();
      if (o.ok() && r.plaintext.size() == 24) {
        EXPECT_EQ(o->memo, Memo{}) << r.name;
      }
    }
    EXPECT_EQ(got, r.message) << r.name;
  }
}

TEST(NoteCipher, ForeignAndDamagedEnvelopes) {
  NotePlaintext pt{5, Felt(6), {}};
  const auto text = seal_note(pt, ShieldedAddress::make(Felt(1), alice().public_hex())).value();
  // For another identity: refused by the tag (or, 1 in 256, by the AEAD); untagged, by the AEAD.
  for (const auto& t : {text, with_vt(text, "")}) {
    auto o = try_open_note(t, bob());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message(), "ciphertext is not for us");
  }
  // Tags that do not read skip the pre-check; the recipient still opens.
  for (const std::string vt : {"", "null", "\"a\"", "\"abcd\"", "\"zz\""}) {
    const auto t = with_vt(text, vt);
    EXPECT_TRUE(try_open_note(t, alice()).ok()) << vt;
    EXPECT_FALSE(is_tagged_envelope(t)) << vt;
  }
  // The reader does not decode ct; opening does.
  const auto ct_at = text.find("\"ct\":\"") + 6;
  std::string bad_ct = text;
  bad_ct[ct_at] = 'z';
  EXPECT_TRUE(is_tagged_envelope(bad_ct));
  EXPECT_EQ(try_open_note(bad_ct, alice()).error().message(), "ciphertext is not for us");
  std::string no_ct = text;
  no_ct.replace(text.find("\"ct\":"), 5, "\"cx\":");
  EXPECT_FALSE(is_tagged_envelope(no_ct));
  EXPECT_EQ(try_open_note(no_ct, alice()).error().message(), "ciphertext is not for us");
  std::string flipped = text;
  flipped[ct_at] = flipped[ct_at] == '0' ? '1' : '0';
  EXPECT_EQ(try_open_note(flipped, alice()).error().message(), "ciphertext is not for us");
  EXPECT_EQ(try_open_note("not json", alice()).error().message(), "ciphertext is not for us");
}

TEST(NoteCipher, EnvelopeReader) {
  const std::string pk(64, 'a');
  struct Row {
    std::string text;
    bool envelope;
  };
  const Row rows[] = {
      {R"({"v":1,"suite":"s","eph_pk":"e","ct":"c"})", true},
      {R"({"ct":"c","x":[1,{"y":2}],"eph_pk":"e","suite":"s","v":255,"kem_ct":null})", true},
      {R"({"v":1,"suite":"s","eph_pk":"e","ct":"c","kem_ct":"k"}  )", true},
      {R"([1,"s","e","c"])", true},
      {R"([1,"s","e","c","k"])", true},
      {R"({"v":256,"suite":"s","eph_pk":"e","ct":"c"})", false},
      {R"({"v":1,"suite":"s","eph_pk":"e"})", false},
      {R"({"v":1,"suite":"s","eph_pk":"e","ct":"c","ct":"c"})", false},
      {R"({"v":1,"suite":"s","eph_pk":"e","ct":7})", false},
      {R"({"v":1,"suite":"s","eph_pk":"e","ct":"c"} x)", false},
      {R"([1,"s","e"])", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(read_envelope(r.text).has_value(), r.envelope) << r.text;
}

TEST(NoteCipher, TagReader) {
  const std::string pk64 = std::string(62, '0') + "Ab";
  struct Row {
    std::string text;
    bool view;
    std::optional<uint8_t> tag;
  };
  const Row rows[] = {
      {"[\"" + pk64 + "\"]", true, std::nullopt},
      {"[\"" + pk64 + "\",\"0f\"]", true, 0x0f},
      {"{\"eph_pk\":\"" + pk64 + "\",\"vt\":null}", true, std::nullopt},
      {"{\"ct\":\"zz\",\"eph_pk\":\"" + pk64 + "\",\"vt\":\"FF\"}", true, 0xff},
      {"{\"eph_pk\":\"" + pk64 + "\",\"eph_pk\":\"" + pk64 + "\"}", false, std::nullopt},
      {"{\"eph_pk\":\"" + std::string(62, '0') + "\"}", false, std::nullopt},
      {"{\"eph_pk\":\"" + pk64 + "\",\"vt\":\"0\"}", false, std::nullopt},
      {"{\"eph_pk\":\"" + pk64 + "\",\"vt\":\"0000\"}", false, std::nullopt},
      {"{\"eph_pk\":\"" + pk64 + "\",\"vt\":5}", false, std::nullopt},
      {"{\"vt\":\"00\"}", false, std::nullopt},
      {"\"" + pk64 + "\"", false, std::nullopt},
      {"{\"eph_pk\":\"" + pk64 + "\"},", false, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto v = tag_view(r.text);
    ASSERT_EQ(v.has_value(), r.view) << r.text;
    if (!v) continue;
    EXPECT_EQ(v->eph_pk[31], 0xab) << r.text;
    EXPECT_EQ(v->vt, r.tag) << r.text;
  }
  // No view, or no tag, rules nobody out.
  EXPECT_TRUE(may_be_ours(std::nullopt, alice()));
  EXPECT_TRUE(may_be_ours(TagView{{}, std::nullopt}, bob()));
}

TEST(NoteCipher, MemosKeysAndAddresses) {
  struct Row {
    std::string text;
    std::string error;
    size_t len;
  };
  const Row rows[] = {
      {"", "", 0},
      {std::string(512, 'a'), "", 512},
      {std::string(513, 'a'), "memo is 513 bytes; the limit is 512", 0},
      {"abc\u202E", "memo refused: memo character U+202E at byte 3 is not allowed (text-direction override)", 0},
      {"a\x01", "memo refused: memo character U+0001 at byte 1 is not allowed (control character)", 0},
  };
  for (const auto& r : rows) {
    auto m = Memo::from_text(r.text);
    EXPECT_EQ(m.ok() ? "" : m.error().message(), r.error) << r.text.size();
    if (m.ok()) {
      EXPECT_EQ(m->len, r.len);
    }
  }
  EXPECT_EQ(NotePlaintext::with_memo({1, Felt(2), {}}, std::string(513, 'b')).error().message(),
            "memo is 513 bytes; the limit is 512");

  const auto addr = ShieldedAddress::make(Felt(1), std::string(62, 'a'));
  EXPECT_EQ(addr.pk_shield_hex, "01" + std::string(62, '0'));
  EXPECT_EQ(addr.pk_enc_hex, std::string(62, 'a'));
  NotePlaintext pt{1, Felt(2), {}};
  EXPECT_EQ(seal_note(pt, addr).error().message(),
            "bad encryption public key: malformed public key: expected 32 bytes, got 31");
  EXPECT_EQ(seal_note_v7({}, "xyz").error().kind, CipherError::Kind::BadPublicKey);
  // A low-order recipient key would let anyone read the note.
  auto low = seal_note_v7({}, std::string(64, '0'));
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().kind, CipherError::Kind::BadPublicKey);
  EXPECT_NE(low.error().message().find("low-order"), std::string::npos) << low.error().message();
}

}  // namespace
