#include <gtest/gtest.h>

#include "ormek_dns_anchor/anchor.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_dns_anchor {
namespace {

std::string b64(vesk_core::ByteSpan b) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) o.push_back(k[(n >> s) & 63]);
  }
  if (b.size() - i == 1) {
    uint32_t n = b[i] << 16;
    o += {k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (b.size() - i == 2) {
    uint32_t n = b[i] << 16 | b[i + 1] << 8;
    o += {k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return o;
}

const std::string kDigest(64, 'a');
const std::string kHash(64, 'b');
const std::string kSig(200, 'A');

std::string record(const std::string& extra = "") {
  return " v = ormek1 ; t=tip; h=+42; d=" + kDigest + "; s=" + kSig + "; k=0123456789abcdef;" + extra;
}

TEST(DnsAnchor, DecodesWithSpacesAndTrailingSeparator) {
  auto a = decode(record("b=" + kHash + "; e=1700000000;"));
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->record_type, "tip");
  EXPECT_EQ(a->height, 42u);
  EXPECT_EQ(a->block_hash, kHash);
  EXPECT_EQ(a->epoch, 1700000000u);
  auto legacy = decode(record());
  ASSERT_TRUE(legacy);
  EXPECT_EQ(verify_signed_anchor(*legacy, {}).error().to_string(),
            "not a signed anchor: missing block_hash and/or epoch (legacy roots-only record)");
  // The signature keeps its padding: only the first "=" splits.
  auto padded = decode("v=ormek1;t=genesis;h=0;d=" + kDigest + ";s=" + std::string(198, 'A') + "==;k=0123456789abcdef");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->signature.substr(196), "AA==");
}

TEST(DnsAnchor, ErrorTable) {
  const std::string d = "d=" + kDigest, s = "s=" + kSig, k = "k=0123456789abcdef";
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {"t=tip;h=1;" + d + ";" + s + ";" + k, "missing required field: v"},
      {"v=ormek1;h=1;" + d + ";" + s + ";" + k, "missing required field: t"},
      {"v=ormek1;t=tip;" + d + ";" + s + ";" + k, "missing required field: h"},
      {"v=ormek1;t=tip;h=1;" + s + ";" + k, "missing required field: d"},
      {"v=ormek1;t=tip;h=1;" + d + ";" + k, "missing required field: s"},
      {"v=ormek1;t=tip;h=1;" + d + ";" + s, "missing required field: k"},
      {"v=ormek2;t=tip", "unknown version: ormek2"},
      {"v=ORMEK1;t=tip", "unknown version: ORMEK1"},
      {"v=ormek1;t=Tip", "unknown record type: Tip"},
      {"v=ormek1;t=", "unknown record type: "},
      {"v=ormek1;t=tip;h=-1", "invalid height: -1"},
      {"v=ormek1;t=tip;h=4.2", "invalid height: 4.2"},
      {"v=ormek1;t=tip;h=18446744073709551616", "invalid height: 18446744073709551616"},
      {"v=ormek1;t=tip;h=1;d=" + std::string(63, 'a'), "digest must be 64 hex chars, got 63"},
      {"v=ormek1;t=tip;h=1;" + d + ";s=" + std::string(199, 'A'),
       "signature too short: 199 bytes (need \u2265200 for SQIsign L5 base64)"},
      {"v=ormek1;t=tip;h=1;" + d + ";" + s + ";k=0123456789abcde", "key ID must be 16 hex chars, got 15"},
      {record("b=" + std::string(65, 'b')), "block_hash must be 64 hex chars, got 65"},
      {record("e=soon"), "invalid epoch: soon"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
  EXPECT_EQ(decode("v=ormek1;t=tip;h=18446744073709551615;" + d + ";" + s + ";" + k)->height, UINT64_MAX);
}

TEST(DnsAnchor, Base64IsStrict) {
  // RFC 4648 section 10 vectors.
  EXPECT_EQ(decode_base64(""), vesk_core::Bytes{});
  EXPECT_EQ(decode_base64("Zg=="), vesk_core::to_bytes("f"));
  EXPECT_EQ(decode_base64("Zm8="), vesk_core::to_bytes("fo"));
  EXPECT_EQ(decode_base64("Zm9vYmFy"), vesk_core::to_bytes("foobar"));
  for (const char* bad : {"Zg", "Zh==", "Zm9=", "Zg=a", "Z===", "Zm9v=Zg=", "Zm-v", "Zg==Zg=="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(DnsAnchor, VerifyFailuresBeforeTheSignature) {
  auto a = decode(record("b=" + kHash + "; e=5")).value();
  a.digest = std::string(64, 'z');  // decodes (length only) but is not hex
  EXPECT_EQ(verify_signed_anchor(a, {}).error().to_string(), "digest must be 64 hex chars, got 64");
  a.digest = kDigest;
  a.signature = std::string(200, '!');
  EXPECT_EQ(verify_signed_anchor(a, {}).error().to_string(), "signature is not valid base64");
  a.signature = kSig;  // 200 characters = 150 bytes
  auto kp = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{3});
  EXPECT_EQ(verify_signed_anchor(a, kp.public_key).error().to_string(),
            "SQIsign verify error: SQIsign: sig must be 292 bytes (Level 5), got 150");
}

TEST(DnsAnchor, SignedAnchorVerifies) {
  auto kp = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{1});
  auto other = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{2});
  auto a = decode(record("b=" + kHash + "; e=1700000000")).value();
  auto msg = signed_message(a).value();
  ASSERT_EQ(msg.size(), kSignedMessageBytes);
  EXPECT_EQ(msg[0], 0xbb);
  EXPECT_EQ(msg[32], 0xaa);
  EXPECT_EQ(vesk_core::load_le64(msg.data() + 64), 42u);
  EXPECT_EQ(vesk_core::load_le64(msg.data() + 72), 1700000000u);
  auto sig = vesk_sqisign::sign(msg, kp.secret_key.span(), kp.public_key);
  ASSERT_TRUE(sig) << sig.error();
  a.signature = b64(*sig);
  auto text = "v=ormek1;t=tip;h=42;d=" + kDigest + ";s=" + a.signature + ";k=0123456789abcdef;b=" + kHash +
              ";e=1700000000";
  auto parsed = decode(text).value();
  EXPECT_EQ(verify_signed_anchor(parsed, kp.public_key).value(), true);
  EXPECT_EQ(verify_signed_anchor(parsed, other.public_key).value(), false);
  // Version, type and key id are not signed.
  auto genesis = decode("v=ormek1;t=genesis;h=42;d=" + kDigest + ";s=" + a.signature + ";k=ffffffffffffffff;b=" +
                        kHash + ";e=1700000000")
                     .value();
  EXPECT_EQ(signed_message(genesis).value(), msg);
  parsed.epoch = 1700000001;
  EXPECT_EQ(verify_signed_anchor(parsed, kp.public_key).value(), false);
}

}  // namespace
}  // namespace ormek_dns_anchor
