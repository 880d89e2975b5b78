#include "ormek_tip_proof/tip_proof.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_tip_proof {
namespace {

using K = TipProofError::Kind;

StateRoots sample_roots() {
  StateRoots r;
  r.wallet_state_root.fill(1);
  r.dex_state_root.fill(2);
  r.event_log_root.fill(3);
  r.contract_state_root.fill(4);
  return r;
}

vesk_core::ByteSpan g3() { return vesk_core::as_bytes(NETWORK_ID); }

std::string text(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string err_text(const TipProof& p, std::string_view net) {
  auto v = p.verify(vesk_core::as_bytes(net));
  return v.ok() ? std::string("ok") : ormek_header::aux::display_string(v.error());
}

// The digest of the 150 signing bytes for height 5 and roots 01.. 02.. 03.. 04.., taken
// with b3sum over the bytes written by hand (u16 0, u32 8, "ormek-g3", u64 5, roots).
TEST(TipProof, FingerprintMatchesIndependentDigest) {
  TipProof p = TipProof::new_blake3(5, sample_roots());
  auto sb = p.signing_bytes();
  ASSERT_EQ(sb.size(), 150u);
  EXPECT_EQ(vesk_core::hex_encode(p.fingerprint()), "7f32f82c1ab7d1067827ffd860ae148c452ecbb44a20bfd1cc66a4455a1be2b2");
  auto fp = p.fingerprint();
  EXPECT_EQ(p.signature, vesk_core::Bytes(fp.begin(), fp.end()));
  EXPECT_TRUE(p.verify(g3()).ok());

  TipProof seven = p;
  seven.network_id.pop_back();
  EXPECT_EQ(seven.signing_bytes().size(), 149u);
}

TEST(TipProof, VerifyRefusalsInOrder) {
  TipProof good = TipProof::new_blake3(9, sample_roots());
  struct Case {
    const char* name;
    TipProof proof;
    std::string net;
    std::string want;
  };
  auto with = [&](auto f) {
    TipProof p = good;
    f(p);
    return p;
  };
  const std::string dash = "\xE2\x80\x94";
  Case cases[] = {
      {"other network", good, "ormek-g4",
       "network id mismatch: expected [111, 114, 109, 101, 107, 45, 103, 52], got [111, 114, 109, 101, 107, 45, 103, 51]"},
      {"version first", with([](TipProof& p) { p.version = 1; }), "ormek-g4", "wrong version: expected 0, got 1"},
      {"sqisign flavor", with([](TipProof& p) { p.flavor = TipProofFlavor::SqiSignBlob; }), "ormek-g3",
       "flavor not yet implemented: SqiSignBlob"},
      {"stark flavor", with([](TipProof& p) { p.flavor = TipProofFlavor::StarkRecursive; }), "ormek-g3",
       "flavor not yet implemented: StarkRecursive"},
      {"short signature", with([](TipProof& p) { p.signature.pop_back(); }), "ormek-g3",
       "signature length: flavor Blake3Fingerprint expected 32, got 31"},
      {"height changed after hashing", with([](TipProof& p) { p.height = 10; }), "ormek-g3",
       "blake3 fingerprint mismatch " + dash + " wire bit-rot or non-canonical encoding"},
      {"good", good, "ormek-g3", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text(c.proof, c.net), c.want) << c.name;
}

TEST(TipProof, SqiSignProofSignsTheStatementAndIsNotVerifiedHere) {
  auto kp = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{7});
  auto p = TipProof::new_sqisign(3, sample_roots(), kp.secret_key.span(), kp.public_key);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->signature.size(), vesk_sqisign::SIGNATURE_BYTES);
  EXPECT_EQ(p->fingerprint(), TipProof::new_blake3(3, sample_roots()).fingerprint());
  auto ok = vesk_sqisign::verify(p->signing_bytes(), p->signature, kp.public_key);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(err_text(*p, "ormek-g3"), "flavor not yet implemented: SqiSignBlob");

  auto bad = TipProof::new_sqisign(3, sample_roots(), kp.secret_key.span(), vesk_core::Bytes(5, 0));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, K::SqiSignBackend);
  EXPECT_EQ(ormek_header::aux::display_string(bad.error()),
            "sqisign backend error: SQIsign: pk must be 129 bytes (Level 5), got 5");
}

TEST(TipProof, JsonFormAndRoundTrips) {
  TipProof p = TipProof::new_blake3(5, sample_roots());
  std::string j = text(p.encode_json());
  EXPECT_EQ(j.find(' '), std::string::npos);
  EXPECT_EQ(j.rfind("{\"version\":0,\"network_id\":[111,114,109,101,107,45,103,51],\"height\":5,\"roots\":{"
                    "\"wallet_state_root\":[1,1,",
                    0),
            0u);
  EXPECT_NE(j.find("]},\"flavor\":\"blake3_fingerprint\",\"signature\":[127,50,248,"), std::string::npos);

  TipProof empty = p;
  empty.network_id.clear();
  empty.signature.clear();
  TipProof sqi = p;
  sqi.flavor = TipProofFlavor::SqiSignBlob;
  sqi.signature.assign(292, 0xAB);
  TipProof stark = empty;
  stark.flavor = TipProofFlavor::StarkRecursive;
  stark.height = UINT64_MAX;
  stark.version = 65535;
  for (const TipProof& q : {p, empty, sqi, stark}) {
    auto back = TipProof::decode_json(q.encode_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, q);
  }
  EXPECT_EQ(text(empty.encode_json()).find("\"network_id\":[]"), 13u);
}

TEST(TipProof, ReaderAcceptsTheOtherFormsAndRefusesBadInput) {
  TipProof p = TipProof::new_blake3(5, sample_roots());
  std::string j = text(p.encode_json());
  std::string bytes32 = "[";
  for (int i = 0; i < 32; ++i) bytes32 += (i ? ",7" : "7");
  bytes32 += "]";
  std::string array_form = "[0,[111,114,109,101,107,45,103,51],5,[" + bytes32 + "," + bytes32 + "," + bytes32 + "," +
                           bytes32 + "],{\"blake3_fingerprint\":null},[]]";
  auto a = TipProof::decode_json(vesk_core::as_bytes(array_form));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->height, 5u);
  EXPECT_EQ(a->roots.contract_state_root[31], 7);
  // Object with the same values, keys shuffled, an unknown key and blanks around.
  std::string obj = " \n{\"signature\":[],\"extra\":{\"deep\":[1,{\"x\":null}]},\"flavor\":\"blake3_fingerprint\","
                    "\"height\":5,\"roots\":{\"contract_state_root\":" + bytes32 + ",\"dex_state_root\":" + bytes32 +
                    ",\"event_log_root\":" + bytes32 + ",\"wallet_state_root\":" + bytes32 +
                    "},\"network_id\":[111,114,109,101,107,45,103,51],\"version\":0}\t\r\n";
  auto o = TipProof::decode_json(vesk_core::as_bytes(obj));
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(*o, *a);

  auto replace = [&](std::string from, std::string to) {
    std::string s = j;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Bad {
    const char* name;
    std::string input;
    const char* says;
  };
  std::string root33 = bytes32;
  root33.insert(1, "7,");
  std::string root31 = bytes32.substr(0, bytes32.size() - 3) + "]";
  Bad bad[] = {
      {"empty", "", "EOF"},
      {"height twice", replace("\"height\":5", "\"height\":5,\"height\":6"), "height"},
      {"signature missing", j.substr(0, j.find(",\"signature\"")) + "}", "signature"},
      {"network id as hex", replace("[111,114,109,101,107,45,103,51]", "\"6f726d656b2d6733\""), "line 1"},
      {"root of 33", replace("\"wallet_state_root\":" + j.substr(j.find("\"wallet_state_root\":") + 20, 96),
                             "\"wallet_state_root\":" + root33 + ","),
       "line 1"},
      {"root of 31", replace("\"wallet_state_root\":" + j.substr(j.find("\"wallet_state_root\":") + 20, 96),
                             "\"wallet_state_root\":" + root31 + ","),
       "line 1"},
      {"byte 256", replace("[111,", "[256,"), "256"},
      {"version 65536", replace("\"version\":0", "\"version\":65536"), "65536"},
      {"negative height", replace("\"height\":5", "\"height\":-5"), "-5"},
      {"fraction", replace("\"height\":5", "\"height\":5.5"), "5.5"},
      {"trailing", j + "x", "trailing characters"},
      {"unknown flavor", replace("\"blake3_fingerprint\"", "\"rsa\""), "blake3_fingerprint"},
      {"short array", "[0,[],5]", "6"},
      {"long array", "[0,[],5," + j.substr(j.find("{\"wallet")) + "]", "line 1"},
  };
  for (const auto& b : bad) {
    auto r = TipProof::decode_json(vesk_core::as_bytes(b.input));
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_NE(r.error().find(b.says), std::string::npos) << b.name << ": " << r.error();
  }
}

TEST(TipProof, ReaderBoundsWhatItHolds) {
  std::string big_sig = "{\"version\":0,\"network_id\":[],\"height\":1,\"roots\":[" ;
  std::string z32 = "[";
  for (int i = 0; i < 32; ++i) z32 += (i ? ",0" : "0");
  z32 += "]";
  big_sig += z32 + "," + z32 + "," + z32 + "," + z32 + "],\"flavor\":\"sqi_sign_blob\",\"signature\":[";
  for (int i = 0; i < 4097; ++i) big_sig += (i ? ",1" : "1");
  big_sig += "]}";
  auto r = TipProof::decode_json(vesk_core::as_bytes(big_sig));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("signature of 4097 bytes"), std::string::npos) << r.error();

  std::string huge(MAX_JSON_BYTES + 1, ' ');
  r = TipProof::decode_json(vesk_core::as_bytes(huge));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("exceeds the limit"), std::string::npos);

  std::string deep(200, '[');
  r = TipProof::decode_json(vesk_core::as_bytes("{\"x\":" + deep));
  ASSERT_FALSE(r.ok());
}

}  // namespace
}  // namespace ormek_tip_proof
