/*
 * Parses JSON into transactions, signed envelopes, lists and batches, and pins both the resulting
 * values and the exact error texts. Helpers expand short templates into full documents, and tables
 * of documents then run through tx_json, mostly comparing messages without their position.
 * Transactions are accepted as an object with a `kind` member or as an array that starts with the
 * kind. Unknown kinds parse successfully, whereas a malformed body of a known kind fails. Separate
 * tests cover error positions and the nesting limit.
 */
#include <gtest/gtest.h>

#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "samples.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_tx {
namespace {

using test::B;

// Expands $N (a decimal byte) to the JSON array of 32 such numbers.
std::string J(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$') {
      out += s[i];
      continue;
    }
    // Takes all digits that follow, so $12 means twelve and not $1 followed by a 2. The number is
    // not checked against 255.
    size_t j = i + 1;
    int n = 0;
    while (j < s.size() && isdigit(uint8_t(s[j]))) n = n * 10 + (s[j++] - '0');
    out += '[';
    for (int k = 0; k < 32; ++k) {
      if (k) out += ',';
      out += std::to_string(n);
    }
    out += ']';
    // j is just past the last digit and the loop adds one more. For "$1," at i = 0, j ends at 2
    // and i is set to 1, so the comma comes next.
    i = j - 1;
  }
  return out;
}
// Count and value are free, unlike in J, so it can build arrays that must be refused, such as
// nums(31, 1) for a short key or nums(32, 256) for a byte out of range. A count of 0 gives "[]".
std::string nums(int count, int value) {
  std::string s = "[";
  for (int k = 0; k < count; ++k) {
    if (k) s += ',';
    s += std::to_string(value);
  }
  return s + "]";
}

vesk_core::ByteSpan span(const std::string& s) { return vesk_core::as_bytes(s); }

// The message without its " at line L column C" suffix.
std::string bare(const std::string& m) {
  size_t at = m.rfind(" at line ");
  return at == std::string::npos ? m : m.substr(0, at);
}

// The message is compared in full, so a change in wording fails the row just as a wrong error
// does.
struct Fail {
  std::string doc;
  std::string message;  // without position
};

void expect_fail_tx(const std::vector<Fail>& rows) {
  for (const Fail& f : rows) {
    auto r = tx_json::parse_tx(span(f.doc));
    if (r) {
      // An accepted document has no error to read, so it is recorded as a failure and the
      // remaining rows still run.
      ADD_FAILURE() << "accepted: " << f.doc;
      continue;
    }
    EXPECT_EQ(bare(r.error().message), f.message) << f.doc << "\n -> " << r.error().message;
  }
}

OrmekTx ok_tx(const std::string& doc) {
  auto r = tx_json::parse_tx(span(doc));
  EXPECT_TRUE(r) << doc << " -> " << (r ? "" : r.error().message);
  // After a failed parse a default transaction is returned, so the caller can go on comparing
  // without dereferencing an empty result.
  return r ? *r : OrmekTx();
}

TEST(TxJson, NamedAndPositionalFormsAgree) {
  for (const OrmekTx& tx : test::sample_txs()) {
    SCOPED_TRACE(std::string(tx_kind_name(tx.kind())));
    // The canonical text is the named form (a Shield's absent note left out).
    Bytes canonical = OrmekTx::encode(tx);
    // Encoding and then parsing must give back an equal transaction. This includes the absent
    // Shield note, whose missing key has to read as nullopt.
    EXPECT_EQ(ok_tx(std::string(canonical.begin(), canonical.end())), tx);
  }
  OrmekTx send = Send{B(1), B(2), 1000, B(0), 10};
  // In the array form the kind comes first and the fields follow in declared order, without names.
  EXPECT_EQ(ok_tx(J(R"(["Send",$1,$2,"1000",$0,"10"])")), send);
  // Members may come in any order, even with the kind last, so fields can arrive before the reader
  // knows which kind they belong to.
  EXPECT_EQ(ok_tx(J(R"({"fee":"10","token":$0,"amount":"1000","to":$2,"from":$1,"kind":"Send"})")), send);
  // Members the kind does not define, here `memo` and `x`, are skipped together with whatever is
  // nested inside them.
  EXPECT_EQ(ok_tx(J(R"({"kind":"Send","memo":{"a":[1,{"b":2}]},"from":$1,"to":$2,"amount":"1000","token":$0,"fee":"10","x":7})")),
            send);
  EXPECT_EQ(ok_tx(J(R"({"\u006bind":"Send","from":$1,"to":$2,"amount":"1000","token":$0,"fee":"10"})")), send);
  // Amounts and the signed reading are quoted decimals, while the date is a bare number; the
  // member order again differs from the declared one.
  EXPECT_EQ(ok_tx(J(R"({"kind":"GaugePush","fee":"1","authority":$1,"reading_date":20261217,"feed":$2,"attest_blake3":$9,"value_e6":"-1500000"})")),
            OrmekTx(GaugePush{B(1), B(2), -1500000, 20261217, B(9), 1}));
  EXPECT_EQ(ok_tx(J(R"({"kind":"UsdsMint","fee":"1","ormek_amount":"5","from":$1})")), OrmekTx(UsdsMint{B(1), 5, 1}));
  EXPECT_EQ(ok_tx(J(R"(["BankPropose","p",$1,$2,$3,"9",$4,5,"1"])")),
            OrmekTx(BankPropose{"p", B(1), B(2), B(3), 9, B(4), 5, 1}));
  // Positional bodies carry no names: exchanged values land in exchanged fields.
  EXPECT_EQ(ok_tx(J(R"(["BankPropose","p",$2,$1,$3,"9",$4,5,"1"])")),
            OrmekTx(BankPropose{"p", B(2), B(1), B(3), 9, B(4), 5, 1}));
}

// The file holds one array document per sample, in the order of sample_txs, so line i must parse
// to sample i.
TEST(TxJson, PositionalFormOfEveryKind) {
  std::ifstream f(std::string(ORMEK_TEST_DIR) + "/data/positional_tx.txt", std::ios::binary);
  auto txs = test::sample_txs();
  std::string line;
  size_t i = 0;
  while (std::getline(f, line)) {
    // Stops before txs[i] would run past the end if the file has more lines than there are
    // samples.
    ASSERT_LT(i, txs.size());
    EXPECT_EQ(ok_tx(line), txs[i]) << line;
    ++i;
  }
  // Catches a file that is too short or could not be opened; in the latter case i is still 0.
  EXPECT_EQ(i, txs.size());
}

// An unrecognised kind is not an error. In the object form its members are dropped unchecked,
// which is why "from":1 passes here although it would be the wrong type for a Send.
TEST(TxJson, UnknownKinds) {
  for (const char* doc : {R"({"kind":"NoSuchKind"})", R"({"kind":"send","from":1})", R"({"kind":""})",
                          R"({"kind":"Unknown","x":[1,{"y":2}]})", R"(["NoSuchKind"])", R"(["Transfer"])",
                          R"({"a":[1],"kind":"Unknown"})"})
    EXPECT_EQ(ok_tx(doc).kind(), TxKind::Unknown) << doc;
  // An array with an unknown kind may hold nothing but the kind. The reported length counts the
  // elements after it, so one extra value gives length 1.
  expect_fail_tx({
      {R"(["NoSuchKind",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Transfer",1,2])", "invalid length 2, expected 0 elements in sequence"},
  });
}

TEST(TxJson, EnvelopeFailures) {
  // Strings, null, booleans and integers are named as the wrong type. 7.5 and 1e3 instead report a
  // missing kind, in line with the later rows where 1.5 is called a map. A second kind is refused
  // even when the first was valid, and names are case-sensitive, so `Kind` does not count.
  expect_fail_tx({
      {R"("Send")", "invalid type: string \"Send\", expected internally tagged enum OrmekTx"},
      {"null", "invalid type: null, expected internally tagged enum OrmekTx"},
      {"7", "invalid type: integer `7`, expected internally tagged enum OrmekTx"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum OrmekTx"},
      {"7.5", "missing field `kind`"},
      {"1e3", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"Kind":"Send"})", "missing field `kind`"},
      {R"({"kind":"Send","kind":"Swap"})", "duplicate field `kind`"},
      {R"({"kind":4})", "invalid type: integer `4`, expected variant identifier"},
      {R"([4])", "invalid type: integer `4`, expected variant identifier"},
      {"{\"kind\":\"Se\xffnd\"}", "invalid unicode code point"},
  });
}

// Each document has a known kind and a broken body. Where several things are wrong, the expected
// message also fixes which check comes first.
TEST(TxJson, StructVariantFailures) {
  // Holds the members of a Send except the fee, so the rows that use it differ in that one value.
  const std::string send_fields = J(R"("from":$1,"to":$2,"amount":"1","token":$0)");
  // A repeated name is reported before its second value is looked at. Among several missing fields
  // the first declared one is named: a ContractDeploy without bytecode and constructor_args
  // reports bytecode. Too few array elements name the struct, too many name the sequence, and a
  // bad value wins over surplus elements. Absent optional fields still count as positions:
  // RegisterShieldedAddress with two values steps over both optional keys and stops at the fee,
  // hence length 4.
  expect_fail_tx({
      {J(R"({"kind":"Send","to":$2,"to":5,"from":$1})"), "duplicate field `to`"},
      {J(R"({"kind":"Send","to":$2,"amount":"1","token":$0})"), "missing field `from`"},
      {J(R"({"kind":"Send","from":$1,"amount":"1","token":$0})"), "missing field `to`"},
      {J(R"(["Send",$1,$2,"1",$0])"), "invalid length 4, expected struct variant OrmekTx::Send with 5 elements"},
      {J(R"(["Send",$1,$2,"1",$0,"1",7])"), "invalid length 6, expected 5 elements in sequence"},
      {J(R"(["Send",$1,$2,1,$0,"1",7])"), "invalid type: integer `1`, expected a string"},
      {"{\"kind\":\"Send\"," + send_fields + ",\"fee\":5}", "invalid type: integer `5`, expected a string"},
      {"{\"kind\":\"Send\"," + send_fields + ",\"fee\":\"-5\"}", "invalid digit found in string"},
      {"{\"kind\":\"Send\"," + send_fields + ",\"fee\":\"\"}", "cannot parse integer from empty string"},
      {"{\"kind\":\"Send\"," + send_fields + ",\"fee\":\"340282366920938463463374607431768211456\"}",
       "number too large to fit in target type"},
      {J(R"({"kind":"Send","from":"00ff","to":$2,"amount":"1","token":$0,"fee":"1"})"),
       "invalid type: string \"00ff\", expected an array of length 32"},
      {"{\"kind\":\"Send\",\"from\":" + nums(31, 1) + "}", "invalid length 31, expected an array of length 32"},
      {"{\"kind\":\"Send\",\"from\":" + nums(33, 1) + "}", "invalid length 33, expected 32 elements in sequence"},
      {"{\"kind\":\"Send\",\"from\":" + nums(32, 256) + "}", "invalid value: integer `256`, expected u8"},
      {"{\"kind\":\"Send\",\"from\":" + nums(32, -1) + "}", "invalid value: integer `-1`, expected u8"},
      {J(R"(["Shield",$1,"1",$2])"), "invalid length 3, expected struct variant OrmekTx::Shield with 5 elements"},
      {J(R"(["Shield",$1,"1",$2,"1",null,1])"), "invalid length 6, expected 5 elements in sequence"},
      {J(R"({"kind":"Shield","from":$1,"amount":"1","cm":$2,"fee":"1","note_ciphertext":5})"),
       "invalid type: integer `5`, expected a string"},
      {J(R"(["Unshield",$1,"1",$2,$3,[],[],])"), "trailing comma"},
      {J(R"(["Unshield",$1,"1",$2,$3,[],[]])"), "invalid length 6, expected struct variant OrmekTx::Unshield with 8 elements"},
      {J(R"(["Unshield",$1,"1",$2,$3,[],[],"1",[],1])"), "invalid length 9, expected 8 elements in sequence"},
      {J(R"({"kind":"Unshield","to":$1,"amount":"1","anchor":$2,"nullifier":$3,"cm_outs":[],"proof":[],"fee":"1","note_ciphertexts":null})"),
       "invalid type: null, expected a sequence"},
      {J(R"({"kind":"Unshield","to":$1,"amount":"1","anchor":$2,"nullifier":$3,"cm_outs":[],"proof":[],"fee":"1","note_ciphertexts":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {J(R"({"kind":"ShieldedSend","anchor":$1,"nullifier":$2,"cm_outs":[)"),
       "EOF while parsing a list"},
      {J(R"({"kind":"ShieldedSend","anchor":$1,"nullifier":$2,"cm_outs":[)") + nums(31, 1) +
           R"(],"fee":"1","proof":[]})",
       "invalid length 31, expected an array of length 32"},
      {J(R"({"kind":"ShieldedSend","anchor":$1,"nullifier":$2,"cm_outs":[],"fee":"1","proof":"abcd"})"),
       "invalid type: string \"abcd\", expected a sequence"},
      {J(R"(["ShieldedSend",$1,$2])"), "invalid length 3, expected struct variant OrmekTx::ShieldedSend with 7 elements"},
      {J(R"(["RegisterShieldedAddress",$1,$2])"),
       "invalid length 4, expected struct variant OrmekTx::RegisterShieldedAddress with 5 elements"},
      {J(R"({"kind":"ContractDeploy","from":$1,"bytecode":[],"constructor_args":[],"gas_limit":-1,"fee":"1"})"),
       "invalid value: integer `-1`, expected u64"},
      {J(R"({"kind":"ContractDeploy","from":$1,"bytecode":[],"gas_limit":1,"fee":"1"})"),
       "missing field `constructor_args`"},
      {J(R"({"kind":"ContractDeploy","from":$1,"gas_limit":1,"fee":"1"})"), "missing field `bytecode`"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3],"calldata":[],"gas_limit":1,"fee":"1"})"),
       "invalid length 3, expected an array of length 4"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3,4,5],"calldata":[],"gas_limit":1,"fee":"1"})"),
       "invalid length 5, expected 4 elements in sequence"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3,4],"calldata":[],"gas_limit":"1","fee":"1"})"),
       "invalid type: string \"1\", expected u64"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3,4],"calldata":[],"gas_limit":1.5,"fee":"1"})"),
       "invalid type: map, expected u64"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3,4],"calldata":[],"gas_limit":18446744073709551616,"fee":"1"})"),
       "invalid type: map, expected u64"},
      {J(R"({"kind":"ContractCall","from":$1,"contract":$2,"method":[1,2,3,4],"calldata":[1.5],"gas_limit":1,"fee":"1"})"),
       "invalid type: map, expected u8"},
      {J(R"(["Swap",$1,$2,$3,"1","2"])"), "invalid length 5, expected struct variant OrmekTx::Swap with 6 elements"},
      {J(R"(["Swap",$1,$2,$3,"1","2","3",0])"), "invalid length 7, expected 6 elements in sequence"},
      {J(R"(["Swap",$1,$2,"x","1","2","3",0])"), "invalid type: string \"x\", expected an array of length 32"},
      {J(R"({"kind":"Swap","from":$1,"in_token":$3,"in_amt":"1","min_out":"1"})"), "missing field `pool`"},
      {J(R"({"kind":"UsdsRedeem","from":$1,"usds_amount":"1","fee":"1","fee":"x"})"), "duplicate field `fee`"},
      {J(R"({"kind":"UsdsRedeem","from":$1,"usds_amount":"1","Fee":"1"})"), "missing field `fee`"},
      {J(R"({"kind":"UsdsMint","from":$1,"fee":"1"})"), "missing field `ormek_amount`"},
      {J(R"({"kind":"LpDeposit","from":$1,"pool":$2,"token_a":$3,"token_b":$4,"amt_a":"1","amt_b":"1","fee_bps":70000,"fee":"1"})"),
       "invalid value: integer `70000`, expected u16"},
      {J(R"({"kind":"TokenDeploy","creator":$1,"ticker":"T","decimals":256,"initial_supply":"1","fee":"1"})"),
       "invalid value: integer `256`, expected u8"},
      {J(R"({"kind":"TokenDeploy","creator":$1,"ticker":"T","decimals":-1,"initial_supply":"1","fee":"1"})"),
       "invalid value: integer `-1`, expected u8"},
      {J(R"({"kind":"TokenDeploy","creator":$1,"ticker":"T","decimals":"18","initial_supply":"1","fee":"1"})"),
       "invalid type: string \"18\", expected u8"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"170141183460469231731687303715884105728"})"),
       "number too large to fit in target type"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"-170141183460469231731687303715884105729"})"),
       "number too small to fit in target type"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"-"})"), "invalid digit found in string"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":7})"), "invalid type: integer `7`, expected a string"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"1","reading_date":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"1","reading_date":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"1","reading_date":"20261217"})"),
       "invalid type: string \"20261217\", expected u32"},
      {J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"value_e6":"1","reading_date":1.0})"),
       "invalid type: map, expected u32"},
      {J(R"(["ValidatorLeave",$1])"), "invalid length 1, expected struct variant OrmekTx::ValidatorLeave with 2 elements"},
      {J(R"(["ValidatorLeave",$1,"1",3])"), "invalid length 3, expected 2 elements in sequence"},
      {J(R"({"kind":"ValidatorJoin","validator":$1,"validator":"x"})"), "duplicate field `validator`"},
      {J(R"({"kind":"CitizenAttest","authority":$1,"cpr_hash":$3})"), "missing field `citizen`"},
      {J(R"({"kind":"MandateClose"})"), "missing field `id`"},
      {J(R"({"kind":"MandateClose","id":"m","agent":$1})"), "missing field `fee`"},
      {J(R"({"kind":"MandateCreate","id":"m","agent":$1,"max_amount":5})"), "invalid type: integer `5`, expected a string"},
      {J(R"({"kind":"BankApprove","id":"p","id":"p"})"), "duplicate field `id`"},
      {J(R"(["BankApprove","p",$1,"1",4])"), "invalid length 4, expected 3 elements in sequence"},
      {J(R"(["BankApprove","p",$1,"x",4])"), "invalid digit found in string"},
      {J(R"(["BankPropose","p",$4,$1,$2,$3,"9",5,"1"])"), "invalid type: sequence, expected a string"},
      {J(R"({"kind":"MandateClose","Agent":$1,"agent ":$1,"id":"m","fee":"1"})"), "missing field `agent`"},
  });
}

TEST(TxJson, ValuesAccepted) {
  // Stops right after the amount key, so each use appends the quoted value and the closing brace.
  const std::string s = J(R"({"kind":"Send","from":$1,"to":$2,"token":$0,"fee":"0","amount":)");
  // A leading plus sign is accepted in an unsigned amount, whereas the failure table refuses a
  // minus sign.
  EXPECT_EQ(std::get<Send>(ok_tx(s + "\"+5\"}")).amount, 5u);
  // Leading zeros do not count towards the size. The number after them is 2^128 - 1, and one more
  // is refused as too large in the table above.
  EXPECT_EQ(std::get<Send>(ok_tx(s + "\"00340282366920938463463374607431768211455\"}")).amount, ~u128(0));
  // Signed values take either sign, "-0" reads as 0, and the smallest i128 is still accepted. One
  // below it is refused in the table above as too small.
  for (auto [text, v] : std::initializer_list<std::pair<const char*, i128>>{
           {"-25", -25}, {"+7", 7}, {"0", 0}, {"-0", 0}, {"-170141183460469231731687303715884105728", i128(-(u128(1) << 127))}}) {
    std::string doc = J(R"({"kind":"GaugePush","authority":$1,"feed":$2,"reading_date":0,"attest_blake3":$3,"fee":"0","value_e6":")") +
                      text + "\"}";
    EXPECT_EQ(std::get<GaugePush>(ok_tx(doc)).value_e6, v) << text;
  }
  // 4294967295 is the largest u32; the failure table shows 4294967296 being refused.
  EXPECT_EQ(std::get<GaugePush>(ok_tx(J(R"(["GaugePush",$1,$2,"0",4294967295,$3,"0"])"))).reading_date, UINT32_MAX);
  // Absent optional and defaulted fields.
  EXPECT_EQ(ok_tx(J(R"({"kind":"RegisterShieldedAddress","wallet":$1,"pk_shield":$2,"fee":"0"})")),
            OrmekTx(RegisterShieldedAddress{B(1), B(2), std::nullopt, std::nullopt, 0}));
  // The note is the last of five positions, so an array with four values is complete and leaves it
  // absent.
  EXPECT_EQ(ok_tx(J(R"(["Shield",$1,"1",$2,"1"])")), OrmekTx(Shield{B(1), 1, B(2), 1, std::nullopt}));
  // An explicit null means the same as leaving the note out, in the array form here and in the
  // object form below.
  EXPECT_EQ(ok_tx(J(R"(["Shield",$1,"1",$2,"1",null])")), OrmekTx(Shield{B(1), 1, B(2), 1, std::nullopt}));
  EXPECT_EQ(ok_tx(J(R"({"kind":"Shield","from":$1,"amount":"1","cm":$2,"fee":"1","note_ciphertext":null})")),
            OrmekTx(Shield{B(1), 1, B(2), 1, std::nullopt}));
  // The final list may be left out and then reads as empty. An explicit null in its place is an
  // error, as the failure table shows.
  EXPECT_EQ(ok_tx(J(R"(["Unshield",$1,"1",$2,$3,[],[],"1"])")), OrmekTx(Unshield{B(1), 1, B(2), B(3), {}, {}, 1, {}}));
  // Inside the list null is a valid entry and keeps its place, so the text stays at index 1 of
  // three.
  EXPECT_EQ(ok_tx(J(R"({"kind":"Unshield","to":$1,"amount":"1","anchor":$2,"nullifier":$3,"cm_outs":[],"proof":[],"fee":"1","note_ciphertexts":[null,"t",null]})")),
            OrmekTx(Unshield{B(1), 1, B(2), B(3), {}, {}, 1, {std::nullopt, std::string("t"), std::nullopt}}));
  // Leaves out extra_nullifiers, which the object form allows and reads as empty.
  EXPECT_EQ(ok_tx(J(R"({"kind":"ShieldedSend","anchor":$1,"nullifier":$2,"cm_outs":[$3],"fee":"1","proof":[]})")),
            OrmekTx(ShieldedSend{B(1), B(2), {}, {B(3)}, 1, {}, {}}));
  // The array form identifies fields by position, so extra_nullifiers needs its own [] here before
  // the one for cm_outs; just the trailing note list is left out.
  EXPECT_EQ(ok_tx(J(R"(["ShieldedSend",$1,$2,[],[],"1",[7]])")), OrmekTx(ShieldedSend{B(1), B(2), {}, {}, 1, {7}, {}}));
  EXPECT_EQ(std::get<TokenDeploy>(ok_tx(J(R"(["TokenDeploy",$1,"",18,"0","0"])"))).ticker, "");
}

// Calls the list and 32-byte readers directly on a JsonReader instead of going through parse_tx,
// so the messages come from those readers alone.
TEST(TxJson, ListAndBytes32Readers) {
  // Returns an empty string on success and otherwise the message with its position, which lets one
  // comparison cover both outcomes.
  auto list = [](const std::string& doc, std::vector<OrmekTx>& out) -> std::string {
    vesk_codec::JsonReader r(doc);
    return tx_json::read_list(r, out) ? std::string() : r.error().message;
  };
  std::vector<OrmekTx> v;
  EXPECT_EQ(list("[]", v), "");
  EXPECT_TRUE(v.empty());
  // An unknown kind takes up an entry instead of failing the list, so the WelfareClaim stays at
  // index 1.
  EXPECT_EQ(list(J(R"([{"kind":"X"},["WelfareClaim",$1,"5"]])"), v), "");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], OrmekTx(WelfareClaim{B(1), 5}));
  // Column 0 shows that a wrong container is reported before any character has been consumed.
  EXPECT_EQ(list("{}", v), "invalid type: map, expected a sequence at line 1 column 0");
  // The third element lacks its tag: the position is just after that element.
  EXPECT_EQ(list(R"([{"kind":"X"},{"kind":"Y"},{"a":1},{"kind":"Z"}])", v),
            "missing field `kind` at line 1 column 34");
  // Column 15 is the closing bracket: 1 for the opening bracket, 12 for the object and 1 for the
  // comma come before it.
  EXPECT_EQ(list("[{\"kind\":\"X\"},]", v), "trailing comma at line 1 column 15");

  // Removes the position, so the rows below compare the reason alone.
  auto b32 = [](const std::string& doc) -> std::string {
    vesk_codec::JsonReader r(doc);
    Bytes32 out;
    return tx_json::read_bytes32(r, out) ? std::string() : bare(r.error().message);
  };
  EXPECT_EQ(b32(nums(32, 255)), "");
  EXPECT_EQ(b32(nums(31, 1)), "invalid length 31, expected an array of length 32");
  // Read directly, a 33rd number is reported as trailing characters. The same array as a field of
  // a transaction gives "invalid length 33, expected 32 elements in sequence".
  EXPECT_EQ(b32(nums(33, 1)), "trailing characters");
  EXPECT_EQ(b32("\"0011\""), "invalid type: string \"0011\", expected an array of length 32");
  EXPECT_EQ(b32(nums(32, 256)), "invalid value: integer `256`, expected u8");
}

// Errors in a transaction's body carry the position where the whole object ends, not that of the
// offending member. Callers should not expect the column to point at the bad value.
TEST(TxJson, BodyFailuresArePositionedAfterTheRecord) {
  std::string doc = J(R"({"kind":"Send","from":$1})");
  auto r = tx_json::parse_tx(span(doc));
  ASSERT_FALSE(r);
  // The document is a single line, so the column of its closing brace equals its size.
  EXPECT_EQ(r.error().message, "missing field `to` at line 1 column " + std::to_string(doc.size()));
  std::string two = "{\n\"kind\": \"Send\",\n\"fee\": 5\n}";
  auto r2 = tx_json::parse_tx(span(two));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "invalid type: integer `5`, expected a string at line 4 column 1");
}

// --- signed envelopes ----------------------------------------------------------

std::string signed_doc(const std::string& members) { return "{" + members + "}"; }
// Complete members without surrounding braces, so the envelope tests can join them in different
// orders or leave one out.
const std::string kTx = J(R"("tx":{"kind":"WelfareClaim","citizen":$1,"fee":"5"})");
const std::string kFrom = J(R"("from_pubkey":$1)");

// Five spellings of one envelope must all give the same value: declared order, another order, an
// extra nested member, escaped names, and the array form.
TEST(SignedTxJson, ObjectAndArrayForms) {
  SignedTx want;
  want.tx = WelfareClaim{B(1), 5};
  want.from_pubkey = B(1);
  // This is the largest 64-bit value, written in the documents as a bare number; it must arrive
  // without rounding.
  want.nonce = 18446744073709551615u;
  want.sig_scheme = SigScheme::Ed25519Hot;
  want.sig = {1, 2};
  want.pubkey = {};
  const std::string base = kTx + "," + kFrom +
                           R"(,"nonce":18446744073709551615,"sig_scheme":"Ed25519Hot","sig":[1,2],"pubkey":[])";
  for (const std::string& doc :
       {signed_doc(base), signed_doc(R"("pubkey":[],"sig":[1,2],"sig_scheme":"Ed25519Hot","nonce":18446744073709551615,)" +
                                     kFrom + "," + kTx),
        signed_doc(base + R"(,"extra":{"a":[[[[1]]]],"b":null})"),
        signed_doc(R"("\u0074\u0078")" + kTx.substr(4) + "," + kFrom +
                   R"(,"nonce":18446744073709551615,"sig_scheme":{"Ed25519Hot":null},"sig":[1,2],"pubkey":[])"),
        J(R"([{"kind":"WelfareClaim","citizen":$1,"fee":"5"},$1,18446744073709551615,"Ed25519Hot",[1,2],[]] )")}) {
    auto r = tx_json::parse_signed(span(doc));
    ASSERT_TRUE(r) << doc << " -> " << r.error().message;
    EXPECT_EQ(*r, want) << doc;
  }
  // An envelope around an unknown kind still parses; it is precheck that refuses such a
  // transaction later.
  auto unknown = tx_json::parse_signed(span(signed_doc(
      R"("tx":{"kind":"Later","z":1},)" + kFrom + R"(,"nonce":0,"sig_scheme":"SqiSign5","sig":[],"pubkey":[])")));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->tx.kind(), TxKind::Unknown);
}

TEST(SignedTxJson, Failures) {
  // Carries the members that follow the nonce, so a row can vary the nonce or the key and stay
  // complete otherwise.
  const std::string rest = R"("sig_scheme":"Ed25519Hot","sig":[],"pubkey":[])";
  struct Row {
    std::string doc, message;
  };
  // The envelope differs from a transaction body in how it reports surplus: a seventh array
  // element or a 33rd key byte is called trailing characters. Too few elements still give an
  // invalid length. The scheme must be one of the four listed names, so "Ed25519" is refused, and
  // a number there fails as "expected value".
  const Row rows[] = {
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,"nonce":1,)" + rest), "duplicate field `nonce`"},
      {signed_doc(kTx + "," + kFrom + R"(,"sig_scheme":"Ed25519Hot","pubkey":[])"), "missing field `nonce`"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,"sig_scheme":"Ed25519Hot","sig":[])"), "missing field `pubkey`"},
      {J(R"([{"kind":"X"},$1,0,"Ed25519Hot",[]])"), "invalid length 5, expected struct SignedTx with 6 elements"},
      {"[]", "invalid length 0, expected struct SignedTx with 6 elements"},
      {J(R"([{"kind":"X"},$1,0,"Ed25519Hot",[],[],7])"), "trailing characters"},
      {"\"tx\"", "invalid type: string \"tx\", expected struct SignedTx"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,"sig_scheme":2,"sig":[],"pubkey":[])"), "expected value"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,"sig_scheme":"Ed25519","sig":[],"pubkey":[])"),
       "unknown variant `Ed25519`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, `HybridSqiEd25519`"},
      {signed_doc(kTx + R"(,"from_pubkey":)" + nums(31, 1) + R"(,"nonce":1,)" + rest),
       "invalid length 31, expected an array of length 32"},
      {signed_doc(kTx + R"(,"from_pubkey":)" + nums(33, 1) + R"(,"nonce":1,)" + rest), "trailing characters"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":"1",)" + rest), "invalid type: string \"1\", expected u64"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,)" + rest) + " {}", "trailing characters"},
      {signed_doc(kTx + "," + kFrom + R"(,"nonce":1,)" + rest) + "x", "trailing characters"},
  };
  for (const Row& r : rows) {
    auto res = tx_json::parse_signed(span(r.doc));
    // Stops the test if a document is accepted, because there would be no error to read on the
    // next line.
    ASSERT_FALSE(res) << r.doc;
    EXPECT_EQ(bare(res.error().message), r.message) << r.doc;
  }
  // Whitespace after the closing brace is allowed, in contrast to the rows above where another
  // object or a letter follows.
  auto ws = tx_json::parse_signed(span(signed_doc(kTx + "," + kFrom + R"(,"nonce":1,)" + rest) + " \n\t\r"));
  EXPECT_TRUE(ws);
}

// The same envelope twice gives two entries, so the list reader does not drop duplicates.
TEST(SignedTxJson, ListOfEnvelopes) {
  std::string one = signed_doc(kTx + "," + kFrom + R"(,"nonce":1,"sig_scheme":"Ed25519Hot","sig":[],"pubkey":[])");
  auto r = tx_json::parse_signed_list(span("[" + one + "," + one + "]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
}

TEST(BatchJson, NestingLimitCountsTheWholeDocument) {
  // The batch object is level 1, "ops" level 2, the transaction object level 3; an
  // ignored member then nests further.
  auto doc = [](int total_levels) {
    // Three levels are used by the fixed part, so a total of 127 adds 124 brackets. The total must
    // be at least 4, otherwise `deep` would be left without a value.
    int extra = total_levels - 3;
    std::string deep(extra, '[');
    deep += std::string(extra, ']');
    return J(R"({"author":$1,"nonce":0,"pubkey":[],"sig_scheme":"Ed25519Hot","sig":[],"ops":[{"kind":"X","deep":)") +
           deep + "}]}";
  };
  // 127 levels are accepted and 128 are refused, although the nested member itself is ignored;
  // skipped content counts towards the limit too.
  auto ok = tx_json::parse_batch(span(doc(127)));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().message);
  auto bad = tx_json::parse_batch(span(doc(128)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bare(bad.error().message), "recursion limit exceeded");
}

TEST(BatchJson, ReadsOps) {
  // One list may mix the array and the object form, and the author can follow the operations.
  auto r = tx_json::parse_batch(span(J(
      R"({"ops":[["WelfareClaim",$1,"5"],{"kind":"Send","from":$1,"to":$2,"amount":"1","token":$0,"fee":"0"}],"sig":[],"sig_scheme":"SqiSign5","pubkey":[9],"nonce":3,"author":$1})")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ops.size(), 2u);
  EXPECT_EQ(r->nonce, 3u);
  EXPECT_EQ(r->pubkey, Bytes{9});
  // The operation of unknown kind passes, but the empty object has no kind at all, and that one
  // entry makes the whole batch fail.
  auto bad = tx_json::parse_batch(span(J(R"({"author":$1,"nonce":0,"pubkey":[],"sig_scheme":"Ed25519Hot","sig":[],"ops":[{"kind":"X"},{}]})")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bare(bad.error().message), "missing field `kind`");
}

}  // namespace
}  // namespace ormek_tx
