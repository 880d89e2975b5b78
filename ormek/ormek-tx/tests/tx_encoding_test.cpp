/*
 * Pins the canonical JSON text of transactions and the BLAKE3 ids computed from it. The samples
 * are compared with precomputed answers, and smaller tests then fix single rules: exact lengths,
 * the omitted Shield note, decimal strings for amounts, and text escapes. Since an id is the hash
 * of these bytes, a change of one character in the encoding changes the id.
 */
#include <gtest/gtest.h>

#include "ormek_tx/tx.hpp"
#include "samples.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_tx {
namespace {

using test::B;
using test::to_string;

TEST(TxEncoding, MatchesIndependentKnownAnswers) {
  auto vectors = test::load_vectors(std::string(ORMEK_TEST_DIR) + "/data/canonical_tx.txt");
  auto txs = test::sample_txs();
  // Both lists are indexed by the same i below, so unequal sizes must end the test first.
  ASSERT_EQ(vectors.size(), txs.size());
  // Starts all false and is indexed by the kind's numeric value; the last loop then fails for a
  // kind that has no sample.
  bool kinds[kTxKindCount] = {};
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(vectors[i].kind);
    EXPECT_EQ(tx_kind_name(txs[i].kind()), vectors[i].kind);
    EXPECT_EQ(to_string(OrmekTx::encode(txs[i])), vectors[i].json);
    EXPECT_EQ(vesk_core::hex_encode(OrmekTx::hash(txs[i])), vectors[i].blake3_hex);
    kinds[size_t(txs[i].kind())] = true;
  }
  for (bool k : kinds) EXPECT_TRUE(k);
}

TEST(TxEncoding, FixedVectors) {
  const std::string welfare =
      "{\"kind\":\"WelfareClaim\",\"citizen\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1],"
      "\"fee\":\"5\"}";
  // The length adds up as 23 bytes up to the first comma, 10 for the citizen key, 65 for the array
  // and 11 for the fee and closing brace.
  ASSERT_EQ(welfare.size(), 109u);
  EXPECT_EQ(to_string(OrmekTx::encode(WelfareClaim{B(1), 5})), welfare);

  Bytes unknown = OrmekTx::encode(Unknown{});
  EXPECT_EQ(to_string(unknown), "{\"kind\":\"Unknown\"}");
  EXPECT_EQ(unknown.size(), 18u);
  EXPECT_EQ(OrmekTx::hash(Unknown{}), vesk_blake3::hash(unknown));
}

TEST(TxEncoding, ShieldNoteCutOnlyWhenAbsent) {
  std::string none = to_string(OrmekTx::encode(Shield{B(1), 1, B(2), 3, std::nullopt}));
  EXPECT_EQ(none.find("note_ciphertext"), std::string::npos);
  // The last 11 bytes are the fee member and the brace, so leaving out the note leaves no stray
  // comma behind.
  EXPECT_EQ(none.substr(none.size() - 11), ",\"fee\":\"3\"}");
  std::string empty = to_string(OrmekTx::encode(Shield{B(1), 1, B(2), 3, std::string()}));
  // An empty note is present, so its key is written with an empty string; that tail is 22 bytes
  // long.
  EXPECT_EQ(empty.substr(empty.size() - 22), ",\"note_ciphertext\":\"\"}");
  // The cut applies to Shield only: absent optional keys of other kinds stay as null.
  std::string reg = to_string(OrmekTx::encode(RegisterShieldedAddress{B(1), B(2), std::nullopt, std::nullopt, 0}));
  EXPECT_NE(reg.find("\"pk_encrypt\":null,\"pk_sqi\":null"), std::string::npos);
  // A text that contains the cut's bytes is escaped, so nothing inside it is removed.
  std::string tricky = ",\"note_ciphertext\":null";
  std::string t = to_string(OrmekTx::encode(Shield{B(1), 1, B(2), 3, tricky}));
  EXPECT_NE(t.find("\"note_ciphertext\":\",\\\"note_ciphertext\\\":null\""), std::string::npos);
}

TEST(TxEncoding, AmountsAndTextEscapes) {
  struct Row {
    OrmekTx tx;
    const char* needle;
  };
  const Row rows[] = {
      {Send{B(1), B(2), 0, B(0), 0}, "\"amount\":\"0\""},
      {Send{B(1), B(2), test::kU128Max, B(0), 0}, "\"amount\":\"340282366920938463463374607431768211455\""},
      {GaugePush{B(1), B(2), -7, 0, B(3), 0}, "\"value_e6\":\"-7\""},
      {GaugePush{B(1), B(2), i128(-(u128(1) << 127)), 0, B(3), 0},
       "\"value_e6\":\"-170141183460469231731687303715884105728\""},
      {TokenDeploy{B(1), std::string("q\"b\\n\n\x01\x08\x09\x0c\x0d\x1f\x7f\xC3\xA9/"), 0, 0, 0},
       "\"ticker\":\"q\\\"b\\\\n\\n\\u0001\\b\\t\\f\\r\\u001f\x7f\xC3\xA9/\""},
      {ShieldedSend{B(1), B(2), {}, {}, 0, {}, {std::nullopt}}, "\"extra_nullifiers\":[],\"cm_outs\":[]"},
      {ShieldedSend{B(1), B(2), {}, {}, 0, {}, {std::nullopt}}, "\"proof\":[],\"note_ciphertexts\":[null]}"},
      {ContractCall{B(1), B(2), {0, 0, 0, 255}, {}, 0, 0}, "\"method\":[0,0,0,255],\"calldata\":[],\"gas_limit\":0"},
  };
  for (const Row& r : rows) {
    std::string s = to_string(OrmekTx::encode(r.tx));
    // Searches for a fragment, so a row fixes the named members and leaves the rest of the text
    // open; the full text is printed on failure.
    EXPECT_NE(s.find(r.needle), std::string::npos) << s;
  }
}

// Names must match exactly: a different case, a trailing space or an empty name gives Unknown.
TEST(TxEncoding, KindNames) {
  EXPECT_EQ(tx_kind_from_name("Send"), TxKind::Send);
  EXPECT_EQ(tx_kind_from_name("GaugePush"), TxKind::GaugePush);
  EXPECT_EQ(tx_kind_from_name("RegisterShieldedAddress"), TxKind::RegisterShieldedAddress);
  for (const char* other : {"send", "Unknown", "", "Send ", "Transfer"})
    EXPECT_EQ(tx_kind_from_name(other), TxKind::Unknown) << other;
}

}  // namespace
}  // namespace ormek_tx
