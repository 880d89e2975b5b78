// Acceptance receipts: key selection and settings, the settlement estimate, the signed
// bytes, and signatures checked by libsodium over bytes rebuilt from the receipt's JSON.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>

#include "ormek_api/receipts.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::receipt {
namespace {

// RFC 8032, section 7.1, tests 1 and 2: secret key (seed) and public key.
constexpr const char* kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The second pair serves as the producer's seed in these tests, so the public key that comes out
// shows which of the two seeds was used.
constexpr const char* kSeed2 = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr const char* kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Sets or clears the four settings for one test and restores the old values after.
class Env {
 public:
  // Clears all four names before setting the given ones, so a value from the surrounding shell
  // can't reach a test that leaves that name out.
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* n : kNames) {
      const char* old = std::getenv(n);
      // The old text is copied because the pointer from getenv may no longer hold after the setenv
      // and unsetenv calls that follow.
      saved_.emplace_back(n, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(n);
    }
    for (auto& [n, v] : values) ::setenv(n, v, 1);
  }
  // A name that was unset is unset again, not set to empty text. The casts give both arms of the
  // conditional the type void.
  ~Env() {
    for (auto& [n, v] : saved_) v ? (void)::setenv(n, v->c_str(), 1) : (void)::unsetenv(n);
  }

 private:
  // Only names listed here are saved and restored. A test that sets another name through Env would
  // leave it set for the tests after it.
  static constexpr const char* kNames[] = {"ORMEK_RECEIPT_SIGNING_SEED_HEX", "ORMEK_PRODUCER_SIGNING_SEED_HEX",
                                           "ORMEK_RECEIPT_FINAL_DEPTH", "ORMEK_RECEIPT_BLOCK_RATE_MHZ"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// from_env with its warnings caught in a temporary file.
struct Made {
  // Optional so that Made can be created empty and the signer then built in place by emplace.
  std::optional<ReceiptSigner> signer;
  std::string warnings;
};
Made make_from_env() {
  Made m;
  std::FILE* f = std::tmpfile();
  m.signer.emplace(ReceiptSigner::from_env(f));
  // The stream must be repositioned between writing and reading; this also puts the read position
  // back at the start of the warnings.
  std::rewind(f);
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) m.warnings.append(buf, n);
  std::fclose(f);
  return m;
}

Hash32 bytes32(uint8_t fill) {
  Hash32 h;
  h.fill(fill);
  return h;
}

// A seed that can't be used is no error: selection moves on from the receipt seed to the producer
// seed, then to a random key. Each row checks the reported provenance and, where the key is fixed,
// the public key as well, so a right label on a wrong key still fails.
TEST(Receipts, KeySelection) {
  struct Case {
    const char* receipt_seed;   // nullptr: unset
    const char* producer_seed;  // nullptr: unset
    KeyProvenance provenance;
    const char* pubkey;  // nullptr: ephemeral (random)
  };
  // Blanks around the text and one lower-case 0x prefix are accepted; the prefix 0X below is not,
  // though upper-case digits are.
  const std::string blank_prefixed = std::string(" \t0x") + kSeed1 + "\n";
  const std::string upper_prefix = std::string("0X") + kSeed1;
  const std::string short_seed = std::string(kSeed1).substr(0, 63);
  const std::string upper_digits = [] {
    std::string s = kSeed1;
    for (char& c : s) c = char(std::toupper(c));
    return s;
  }();
  // Blanks outside ASCII are trimmed too, here two bytes in front and three behind.
  const std::string nbsp_wrapped = std::string("\xC2\xA0") + kSeed1 + "\xE3\x80\x80";  // U+00A0, U+3000
  // The plus sign replaces the first digit, so the length stays 64 and only the check of the
  // characters can refuse it.
  const std::string sign_inside = std::string("+") + std::string(kSeed1).substr(1);
  // The rows hold bare pointers into the strings above, which therefore have to outlive the table.
  const Case cases[] = {
      {blank_prefixed.c_str(), nullptr, KeyProvenance::DedicatedReceiptKey, kPub1},
      {upper_digits.c_str(), nullptr, KeyProvenance::DedicatedReceiptKey, kPub1},
      {nbsp_wrapped.c_str(), nullptr, KeyProvenance::DedicatedReceiptKey, kPub1},
      {kSeed1, kSeed2, KeyProvenance::DedicatedReceiptKey, kPub1},  // both valid: the receipt seed wins
      {short_seed.c_str(), kSeed2, KeyProvenance::ProducerConsensusKey, kPub2},
      {upper_prefix.c_str(), kSeed2, KeyProvenance::ProducerConsensusKey, kPub2},
      {sign_inside.c_str(), kSeed2, KeyProvenance::ProducerConsensusKey, kPub2},
      {"", kSeed2, KeyProvenance::ProducerConsensusKey, kPub2},
      {nullptr, kSeed2, KeyProvenance::ProducerConsensusKey, kPub2},
      {nullptr, nullptr, KeyProvenance::EphemeralProcessKey, nullptr},
      {"zz", "0x", KeyProvenance::EphemeralProcessKey, nullptr},
  };
  for (const Case& c : cases) {
    // Keeps unset (nullopt) apart from empty text as input, although both are expected to lead on
    // to the next seed.
    auto opt = [](const char* s) { return s ? std::optional<std::string_view>(s) : std::nullopt; };
    SelectedKey k = select_key(opt(c.receipt_seed), opt(c.producer_seed));
    std::string where = std::string(c.receipt_seed ? c.receipt_seed : "(unset)") + " / " +
                        (c.producer_seed ? c.producer_seed : "(unset)");
    EXPECT_EQ(k.provenance, c.provenance) << where;
    if (c.pubkey) {
      EXPECT_EQ(vesk_core::hex_encode(k.key.public_key), c.pubkey) << where;
    }
  }
  // Ephemeral keys differ from one signer to the next.
  EXPECT_NE(select_key(std::nullopt, std::nullopt).key.public_key, select_key(std::nullopt, std::nullopt).key.public_key);
}

// Covers, in order: 63 digits, 65 digits, an upper-case prefix, a doubled prefix, a non-hex letter
// at the right length, a two-byte character that brings the text to 64 bytes but only 63
// characters, a bare prefix, and empty text.
TEST(Receipts, SeedFromHexRefusals) {
  const std::string s = kSeed1;
  for (const std::string& bad : {s.substr(0, 63), s + "0", "0X" + s, "0x0x" + s, s.substr(0, 62) + "g0",
                                 s.substr(0, 62) + "\xC3\xA9", std::string("0x"), std::string()}) {
    EXPECT_FALSE(seed_from_hex(bad)) << bad;
  }
  EXPECT_TRUE(seed_from_hex("0x" + s));
}

// Text that is no valid number gives the fallback, here 512, while "0" is a valid number and stays
// 0. One leading plus is allowed, two are not.
TEST(Receipts, NumericSettings) {
  struct Case {
    const char* text;  // nullptr: unset
    uint64_t want;
  };
  // The largest 64-bit value is accepted and the next one up gives the fallback, neither wrapped
  // nor saturated. The row ending in 42 has more digits than that largest value, so overflow can't
  // be judged by length. The last literal is split because the hex escape would otherwise take the
  // 7 as one more digit.
  const Case cases[] = {
      {nullptr, 512},  {"", 512},     {"100", 100},          {" 100\t", 100},
      {"+100", 100},   {"-1", 512},   {"1_000", 512},        {"abc", 512},
      {"0", 0},        {"1e3", 512},  {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 512},  {"++1", 512},          {"000000000000000000000000000042", 42},          {"\xE2\x80\x83" "7\xC2\x85", 7},  // U+2003, U+0085
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_u64_setting(c.text ? std::optional<std::string_view>(c.text) : std::nullopt, 512), c.want)
        << (c.text ? c.text : "(unset)");
}

// The estimate is depth x 1000 / rate, rounded up: 512,000 / 5660 = 90.5 gives 91, 100,000 / 5660
// = 17.7 gives 18, and 512,000 / 3 gives 170,667. A rate of 0 or one that doesn't parse counts as
// 5660.
TEST(Receipts, SignerFromEnvironment) {
  struct Case {
    // An initializer_list doesn't own its elements. Brace-initialising the array of cases keeps
    // them alive as long as the array; putting the cases in a vector would not.
    std::initializer_list<std::pair<const char*, const char*>> env;
    uint64_t depth, rate, eta;
    KeyProvenance provenance;
    // True in just the rows that end with an ephemeral key; a bad rate alone adds no warning of
    // its own.
    bool warned;
  };
  const Case cases[] = {
      {{}, 512, 5660, 91, KeyProvenance::EphemeralProcessKey, true},
      {{{"ORMEK_RECEIPT_BLOCK_RATE_MHZ", "0"}}, 512, 5660, 91, KeyProvenance::EphemeralProcessKey, true},
      {{{"ORMEK_RECEIPT_BLOCK_RATE_MHZ", "fast"}}, 512, 5660, 91, KeyProvenance::EphemeralProcessKey, true},
      {{{"ORMEK_RECEIPT_FINAL_DEPTH", " 100 "}, {"ORMEK_PRODUCER_SIGNING_SEED_HEX", kSeed2}},
       100, 5660, 18, KeyProvenance::ProducerConsensusKey, false},
      {{{"ORMEK_RECEIPT_SIGNING_SEED_HEX", kSeed1}, {"ORMEK_RECEIPT_BLOCK_RATE_MHZ", "1000"}},
       512, 1000, 512, KeyProvenance::DedicatedReceiptKey, false},
      {{{"ORMEK_RECEIPT_SIGNING_SEED_HEX", kSeed1}, {"ORMEK_RECEIPT_BLOCK_RATE_MHZ", "3"}},
       512, 3, 170'667, KeyProvenance::DedicatedReceiptKey, false},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the old environment is back before the next case starts.
    Env env(c.env);
    Made m = make_from_env();
    const ReceiptSigner& s = *m.signer;
    EXPECT_EQ(s.final_depth(), c.depth);
    EXPECT_EQ(s.block_rate_mhz(), c.rate);
    EXPECT_EQ(s.provenance(), c.provenance);
    EXPECT_EQ(s.mint(ReceiptKind::Shield, bytes32(1), std::nullopt, std::nullopt, std::nullopt)
                  .settlement.eta_seconds_estimate,
              c.eta);
    // Compares the whole captured text, so a repeated warning or any extra output fails as well.
    EXPECT_EQ(m.warnings, c.warned ? std::string(EPHEMERAL_WARNING) + "\n" : std::string());
  }
}

// The byte 0xFF never occurs in UTF-8. The 64 digits before it are a good seed, yet the setting is
// passed over as a whole and the producer seed is used.
TEST(Receipts, SeedNotUtf8CountsAsUnset) {
  std::string bad = std::string(kSeed1) + "\xFF";
  Env env({{"ORMEK_RECEIPT_SIGNING_SEED_HEX", bad.c_str()}, {"ORMEK_PRODUCER_SIGNING_SEED_HEX", kSeed2}});
  EXPECT_EQ(make_from_env().signer->provenance(), KeyProvenance::ProducerConsensusKey);
}

// A fixed key, for tests that compare exact public keys, labels or signatures.
SelectedKey key1() { return select_key(kSeed1, std::nullopt); }

// The earliest height is the accepted height plus the depth, and is absent when the height is
// unknown. With depth 0 it is the accepted height itself and the estimate is 0.
TEST(Receipts, SettlementFigures) {
  struct Case {
    uint64_t depth, rate;
    std::optional<uint64_t> height;
    uint64_t eta;
    std::optional<uint64_t> earliest;
  };
  // Without saturation, UINT64_MAX - 100 + 512 would wrap round to 411. In the last row depth x
  // 1000 just exceeds 64 bits; wrapped, it would be 384 and give an estimate of 1 second instead
  // of the depth itself.
  const Case cases[] = {
      {512, 5660, 1000, 91, 1512},
      {100, 5660, std::nullopt, 18, std::nullopt},
      {0, 5660, 7, 0, 7},
      {5660, 5660, 0, 1000, 5660},
      {512, 5660, UINT64_MAX - 100, 91, UINT64_MAX},                      // the height saturates
      {UINT64_MAX, 1, 1, UINT64_MAX, UINT64_MAX},                          // depth x 1000 saturates
      {UINT64_MAX / 1000 + 1, 1000, 0, UINT64_MAX / 1000 + 1, UINT64_MAX / 1000 + 1},
  };
  for (const Case& c : cases) {
    ReceiptSigner s(key1(), c.depth, c.rate);
    // The first argument is the acceptance time in milliseconds. It is passed in here, so the
    // receipt doesn't depend on the clock.
    AcceptanceReceipt r = s.mint_at(5, ReceiptKind::Unshield, bytes32(2), std::nullopt, std::nullopt, c.height);
    EXPECT_EQ(r.settlement.depth_blocks, c.depth);
    EXPECT_EQ(r.settlement.eta_basis_block_rate_mhz, c.rate);
    EXPECT_EQ(r.settlement.eta_seconds_estimate, c.eta) << c.depth << " / " << c.rate;
    EXPECT_EQ(r.settlement.earliest_settlement_height, c.earliest);
    EXPECT_EQ(r.accepted_at_height, c.height);
    EXPECT_TRUE(r.settlement.eta_is_estimate);
    // The note is part of the signed bytes, and the layout test below counts on the same length.
    EXPECT_EQ(r.settlement.note.size(), 283u);
  }
  // Rate 0 handed to the constructor is the default rate too.
  EXPECT_EQ(ReceiptSigner(key1(), 512, 0).block_rate_mhz(), DEFAULT_BLOCK_RATE_MHZ);
}

// Compares the exact text: names in alphabetical order at both levels, no spaces, and absent
// members written as null, not left out.
TEST(Receipts, JsonMembersSortedAndNulls) {
  ReceiptSigner s(key1(), 512, 5660);
  AcceptanceReceipt r = s.mint_at(1'700'000'000'123, ReceiptKind::ShieldedSend, bytes32(0xab), std::nullopt,
                                  std::nullopt, std::nullopt);
  std::string j = receipt_json(r);
  std::string tx;
  for (int i = 0; i < 32; ++i) tx += "ab";
  // The signature is taken from the receipt itself, so this checks only where it stands; its value
  // is checked by the libsodium tests.
  std::string want = std::string(R"({"accepted_at_height":null,"accepted_at_ms":1700000000123,)") +
                     R"("finality":"accepted, not settled","key_provenance":"dedicated-receipt-key",)" +
                     R"("kind":"shielded_send","node_pubkey":")" + kPub1 + R"(","req_nonce":null,)" +
                     R"("schema":"ormek-acceptance-receipt/v1","settlement":{"depth_blocks":512,)" +
                     R"("earliest_settlement_height":null,"eta_basis_block_rate_mhz":5660,"eta_is_estimate":true,)" +
                     R"("eta_seconds_estimate":91,"note":")" + std::string(SETTLEMENT_NOTE) + R"("},"sig":")" + r.sig +
                     R"(","tx_id":")" + tx + R"(","wallet":null})";
  EXPECT_EQ(j, want);
  // A 64-byte signature in hex.
  EXPECT_EQ(r.sig.size(), 128u);
}

// The label is signed as text, so a changed label also changes the signed bytes.
TEST(Receipts, KindLabels) {
  ReceiptSigner s(key1(), 1, 1);
  const std::pair<ReceiptKind, const char*> kinds[] = {{ReceiptKind::Send, "send"},
                                                       {ReceiptKind::Shield, "shield"},
                                                       {ReceiptKind::ShieldedSend, "shielded_send"},
                                                       {ReceiptKind::Unshield, "unshield"},
                                                       {ReceiptKind::ShieldedRegister, "shielded_register"}};
  // The first pair of empty braces is an all-zero transaction id; the other three are an absent
  // wallet, nonce and height.
  for (auto [k, text] : kinds) EXPECT_EQ(s.mint_at(0, k, {}, {}, {}, {}).kind, text);
}

// The signed bytes, laid out by hand for a receipt with every optional member absent.
TEST(Receipts, CanonicalBytesLayout) {
  ReceiptSigner s(key1(), 2, 1000);
  // The eight bytes of the time all differ, so a wrong byte order can't go unnoticed.
  AcceptanceReceipt r = s.mint_at(0x0102030405060708, ReceiptKind::Shield, bytes32(0), std::nullopt, std::nullopt,
                                  std::nullopt);
  std::vector<uint8_t> want;
  // A text is its length in four bytes, lowest first, then its characters. Only the two low length
  // bytes are computed, which is enough below 65,536: the note's 283 becomes 27, 1, 0, 0.
  auto text = [&](std::string_view t) {
    want.insert(want.end(), {uint8_t(t.size()), uint8_t(t.size() >> 8), 0, 0});
    want.insert(want.end(), t.begin(), t.end());
  };
  // The same text comes twice: first as a fixed prefix of the signed bytes, then as the receipt's
  // own schema member.
  text("ormek-acceptance-receipt/v1");
  text("ormek-acceptance-receipt/v1");
  text("accepted, not settled");
  text("shield");
  // Ids and keys are signed as their 64 hex characters, not as 32 raw bytes.
  text(std::string(64, '0'));
  // An absent member still takes one byte, 0, so it can't be confused with a present one.
  want.push_back(0);  // no wallet
  text(kPub1);
  text("dedicated-receipt-key");
  want.push_back(0);                                  // no request nonce
  want.insert(want.end(), {8, 7, 6, 5, 4, 3, 2, 1});  // accepted_at_ms
  want.push_back(0);                                  // no height
  want.insert(want.end(), {2, 0, 0, 0, 0, 0, 0, 0});  // depth
  want.push_back(0);                                  // no earliest height
  want.insert(want.end(), {2, 0, 0, 0, 0, 0, 0, 0});  // eta: 2000 / 1000
  // The block rate: 0xe8 + 3 x 256 = 1000.
  want.insert(want.end(), {0xe8, 3, 0, 0, 0, 0, 0, 0});
  // The flag that the settlement time is an estimate.
  want.push_back(1);
  text(SETTLEMENT_NOTE);
  EXPECT_EQ(canonical_bytes(r), want);
  EXPECT_EQ(want[0], 27);
  // The sum names the size of each part in order, as a check on the bytes laid out by hand above.
  EXPECT_EQ(want.size(), 4 + 27 + 4 + 27 + 4 + 21 + 4 + 6 + 4 + 64 + 1 + 4 + 64 + 4 + 21 + 1 + 8 + 1 + 8 + 1 + 8 + 8 + 1 +
                             4 + 283);

  // Present members: wallet as 1 + text, nonce and heights as 1 + u64.
  AcceptanceReceipt full = s.mint_at(0, ReceiptKind::Shield, bytes32(0), bytes32(0x11), 9, 40);
  std::vector<uint8_t> b = canonical_bytes(full);
  // The offset of the wallet's marker byte, 165: the five texts before it, each with its four
  // length bytes.
  size_t wallet_at = 4 + 27 + 4 + 27 + 4 + 21 + 4 + 6 + 4 + 64;
  EXPECT_EQ(b[wallet_at], 1);
  EXPECT_EQ(b[wallet_at + 1], 64);
  // The marker bytes are already counted in want. The additions are the wallet's length and text,
  // the nonce, the accepted height, and the earliest height, which is present because the accepted
  // height is known (40 + 2 = 42).
  EXPECT_EQ(b.size(), want.size() + 4 + 64 + 8 + 8 + 8);
}

// The canonical bytes as a client would rebuild them from the receipt's JSON members.
std::vector<uint8_t> rebuild(const boost::json::object& o) {
  // The order below is that of the signed layout, not the alphabetical order of the JSON. A member
  // added to the signed bytes has to be added here at the same place.
  std::vector<uint8_t> out;
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  auto text = [&](const boost::json::value& v) {
    std::string_view t = v.as_string();
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(t.size() >> (8 * i)));
    out.insert(out.end(), t.begin(), t.end());
  };
  auto opt = [&](const boost::json::value& v) {
    out.push_back(v.is_null() ? 0 : 1);
    // The parser stores numbers that fit as signed integers, so to_number converts them where
    // as_uint64 would refuse.
    if (!v.is_null()) u64(v.to_number<uint64_t>());
  };
  const auto& st = o.at("settlement").as_object();
  // The prefix is a constant and not read from the receipt, so a receipt with another schema text
  // yields bytes that differ in the second text.
  text(boost::json::value("ormek-acceptance-receipt/v1"));
  text(o.at("schema"));
  text(o.at("finality"));
  text(o.at("kind"));
  text(o.at("tx_id"));
  // The wallet is an optional text, so its marker is written here; opt handles only optional
  // numbers.
  out.push_back(o.at("wallet").is_null() ? 0 : 1);
  if (!o.at("wallet").is_null()) text(o.at("wallet"));
  text(o.at("node_pubkey"));
  text(o.at("key_provenance"));
  opt(o.at("req_nonce"));
  u64(o.at("accepted_at_ms").to_number<uint64_t>());
  opt(o.at("accepted_at_height"));
  u64(st.at("depth_blocks").to_number<uint64_t>());
  opt(st.at("earliest_settlement_height"));
  u64(st.at("eta_seconds_estimate").to_number<uint64_t>());
  u64(st.at("eta_basis_block_rate_mhz").to_number<uint64_t>());
  out.push_back(st.at("eta_is_estimate").as_bool() ? 1 : 0);
  text(st.at("note"));
  return out;
}

// Text that doesn't decode, or has the wrong length, counts as not verified. The lengths must be
// checked first, because libsodium takes bare pointers and reads 64 and 32 bytes from them.
bool sodium_verifies(const boost::json::object& o) {
  auto pk = vesk_core::hex_decode(std::string_view(o.at("node_pubkey").as_string()));
  auto sig = vesk_core::hex_decode(std::string_view(o.at("sig").as_string()));
  if (!pk.ok() || !sig.ok() || pk->size() != 32 || sig->size() != 64) return false;
  // The signature itself is not among the rebuilt bytes.
  std::vector<uint8_t> msg = rebuild(o);
  return crypto_sign_verify_detached(sig->data(), msg.data(), msg.size(), pk->data()) == 0;
}

TEST(Receipts, LibsodiumVerifiesRebuiltBytesAndCatchesEveryChange) {
  // libsodium returns 0 on the first call, 1 if it was already initialised and -1 on failure, so
  // the order of the tests doesn't matter.
  ASSERT_GE(sodium_init(), 0);
  // A random key on purpose: the changes to node_pubkey and key_provenance below put in the fixed
  // key and its label, which would change nothing on a receipt signed with key1.
  ReceiptSigner s(select_key(std::nullopt, std::nullopt), 512, 5660);
  // All optional members present, all absent, and nonce and height present but 0, which must be
  // signed differently from absent.
  const AcceptanceReceipt receipts[] = {
      s.mint(ReceiptKind::Shield, bytes32(3), bytes32(4), 17, 1000),
      s.mint(ReceiptKind::Unshield, bytes32(5), std::nullopt, std::nullopt, std::nullopt),
      s.mint(ReceiptKind::ShieldedRegister, bytes32(6), bytes32(7), 0, 0),
  };
  for (const AcceptanceReceipt& r : receipts) {
    boost::json::object o = boost::json::parse(receipt_json(r)).as_object();
    // Without this, a rebuild that never verified would let all the checks for a broken signature
    // below pass.
    ASSERT_TRUE(sodium_verifies(o)) << receipt_json(r);
    // Every member but sig is covered: any change breaks the signature.
    struct Change {
      const char* what;
      // A plain function pointer is enough, as the lambdas in the table capture nothing.
      void (*apply)(boost::json::object&);
    };
    // Each change has to give a value the receipts don't already hold: the depth goes from 512 to
    // 511, the estimate from 91 to 90, the rate from 5660 to 5661.
    const Change changes[] = {
        {"schema", [](boost::json::object& x) { x["schema"] = "ormek-acceptance-receipt/v2"; }},
        {"finality", [](boost::json::object& x) { x["finality"] = "settled"; }},
        {"kind", [](boost::json::object& x) { x["kind"] = "send"; }},
        {"tx_id", [](boost::json::object& x) { x["tx_id"] = std::string(64, 'f'); }},
        {"wallet", [](boost::json::object& x) {
           // Switches between present and absent, so both the marker byte and the length of the
           // signed bytes change.
           x["wallet"] = x["wallet"].is_null() ? boost::json::value(std::string(64, '0')) : boost::json::value(nullptr);
         }},
        {"req_nonce", [](boost::json::object& x) {
           // For the third receipt this turns a nonce of 0 into null, which only the marker and
           // the eight zero bytes tell apart.
           x["req_nonce"] = x["req_nonce"].is_null() ? boost::json::value(0) : boost::json::value(nullptr);
         }},
        {"accepted_at_ms", [](boost::json::object& x) { x["accepted_at_ms"] = x["accepted_at_ms"].to_number<uint64_t>() + 1; }},
        {"accepted_at_height", [](boost::json::object& x) {
           x["accepted_at_height"] = x["accepted_at_height"].is_null() ? boost::json::value(1) : boost::json::value(nullptr);
         }},
        {"node_pubkey", [](boost::json::object& x) { x["node_pubkey"] = kPub1; }},
        {"key_provenance", [](boost::json::object& x) { x["key_provenance"] = "dedicated-receipt-key"; }},
        {"depth_blocks", [](boost::json::object& x) { x["settlement"].as_object()["depth_blocks"] = 511; }},
        {"earliest", [](boost::json::object& x) {
           auto& e = x["settlement"].as_object()["earliest_settlement_height"];
           e = e.is_null() ? boost::json::value(5) : boost::json::value(nullptr);
         }},
        {"eta", [](boost::json::object& x) { x["settlement"].as_object()["eta_seconds_estimate"] = 90; }},
        {"rate", [](boost::json::object& x) { x["settlement"].as_object()["eta_basis_block_rate_mhz"] = 5661; }},
        {"is_estimate", [](boost::json::object& x) { x["settlement"].as_object()["eta_is_estimate"] = false; }},
        {"note", [](boost::json::object& x) { x["settlement"].as_object()["note"] = "settled."; }},
    };
    for (const Change& c : changes) {
      // A new copy for each change, so that one change can't hide behind the one before.
      boost::json::object m = o;
      c.apply(m);
      EXPECT_FALSE(sodium_verifies(m)) << c.what;
    }
  }
}

// Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, so the
// two can be compared directly and not merely verified.
TEST(Receipts, SignatureEqualsLibsodiumOverRebuiltBytes) {
  ASSERT_GE(sodium_init(), 0);
  ReceiptSigner s(key1(), 512, 5660);
  // All optional members are present, so the comparison covers the longer form of the layout.
  AcceptanceReceipt r = s.mint_at(42, ReceiptKind::Shield, bytes32(9), bytes32(8), 3, 77);
  auto seed = vesk_core::hex_decode(kSeed1);
  ASSERT_TRUE(seed.ok());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
  crypto_sign_seed_keypair(pk, sk, seed->data());
  std::vector<uint8_t> msg = rebuild(boost::json::parse(receipt_json(r)).as_object());
  // The null pointer skips the returned length, which is fixed for a detached signature.
  crypto_sign_detached(sig, nullptr, msg.data(), msg.size(), sk);
  EXPECT_EQ(r.sig, vesk_core::hex_encode(std::span<const uint8_t>(sig, sizeof sig)));
  EXPECT_EQ(r.node_pubkey, vesk_core::hex_encode(std::span<const uint8_t>(pk, sizeof pk)));
}

TEST(Receipts, ProcessSignerMadeOnceWarnsAtMostOnce) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves.
  std::vector<const ReceiptSigner*> seen(8);
  // The index is captured by value, because the loop variable changes while the threads run. The
  // joins below come before any read of the results.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &global(); });
  for (auto& t : threads) t.join();
  AcceptanceReceipt a = global().mint(ReceiptKind::Shield, bytes32(1), std::nullopt, std::nullopt, std::nullopt);
  AcceptanceReceipt b = global().mint(ReceiptKind::Shield, bytes32(2), std::nullopt, std::nullopt, std::nullopt);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The same address from all eight threads means they share one signer, even if their first calls
  // overlap.
  for (const ReceiptSigner* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(a.node_pubkey, b.node_pubkey);
  EXPECT_EQ(a.key_provenance, b.key_provenance);
  size_t warnings = 0;
  // Starting one character further on finds the next occurrence instead of the same one again.
  for (size_t at = err.find(EPHEMERAL_WARNING); at != std::string::npos; at = err.find(EPHEMERAL_WARNING, at + 1))
    ++warnings;
  // None is allowed too: the signer may have been made earlier in the process, or the environment
  // may hold a usable seed.
  EXPECT_LE(warnings, 1u);
  // Checked in this direction only, since an ephemeral signer made before the capture began leaves
  // no warning here.
  if (warnings == 1) {
    EXPECT_EQ(a.key_provenance, "ephemeral-process-key");
  }
}

}  // namespace
}  // namespace ormek_api::receipt
