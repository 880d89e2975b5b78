// The six request records of the local payment and mining endpoints: every
// fault's text with its position, the array form's defaults, and what decodes
// to what.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/pay.hpp"

namespace {

namespace pay = ormek_top::serve::pay;
namespace mine = ormek_top::mine_local_api;

// Selects the decoder under test. CandidateNote has no entry of its own because it is reached
// through the notes member of a Pay body.
enum class Rec { Pay, Status, Sign, Shield, Send };

// The decoder's message for `body`, or "" when it decodes.
std::string fault(Rec rec, std::string_view body) {
  // Generic because each decode_body returns its own result type. An empty string stands for
  // success, so a fault with an empty text could not be told apart from it.
  auto msg = [](const auto &r) { return r.ok() ? std::string() : r.error(); };
  switch (rec) {
    case Rec::Pay:
      return msg(pay::PayReq::decode_body(body));
    case Rec::Status:
      return msg(pay::StatusReq::decode_body(body));
    case Rec::Sign:
      // The three mining records are each called Req inside their handler's scope, so their faults
      // say "struct Req", while the payment ones say PayReq and StatusReq.
      return msg(mine::handle_mine_sign::Req::decode_body(body));
    case Rec::Shield:
      return msg(mine::handle_mine_shield::Req::decode_body(body));
    case Rec::Send:
      return msg(mine::handle_mine_send_private::Req::decode_body(body));
  }
  // Not reached for the enumerators above. The text matches no expectation in the table, so a new
  // enumerator without a case would fail its rows.
  return "?";
}

// One row of the fault table: the decoder, the raw body and the expected outcome.
struct Case {
  Rec rec;
  std::string body;
  std::string want;  // "" decodes; a text without " at line " is a prefix
};

// Stops right where the index value belongs, after 41 bytes, so a row's own text starts at column
// 42. That is why -1 is reported at column 43 and true at column 45.
constexpr const char *kNote = R"({"to":"t","amount":"1","notes":[{"index":)";

// Pins the fault wording together with the place where reading stopped, so a change in how far the
// decoder reads before it complains shows up here even if the text stays the same.
TEST(RequestBodies, FaultTextsAndPositions) {
  // A thousand nested arrays inside an undeclared member must still decode, so skipping may not
  // run into a nesting limit at that depth.
  const std::string deep = R"({"junk":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"job":"a"})";
  // Columns count bytes from 1, and an empty body ends at column 0. A scalar of the wrong type is
  // reported at its last byte, but a wrong array or object just before its bracket: in
  // {"job":null} the column is 11, in {"job":{}} it is 7. A missing field is reported at the
  // closing brace and a duplicate at the end of the second key. The number 1e999 passes in an
  // undeclared member, is a type fault where a string is expected, and is out of range where a u64
  // is expected.
  const Case cases[] = {
      // Syntax and record faults, with the reading point of each.
      {Rec::Status, "", "EOF while parsing a value at line 1 column 0"},
      {Rec::Status, "  \n ", "EOF while parsing a value at line 2 column 1"},
      {Rec::Status, "{}", "missing field `job` at line 1 column 2"},
      {Rec::Status, R"({"job":"a","job":"b"})", "duplicate field `job` at line 1 column 16"},
      {Rec::Status, R"({"job":"a",})", "trailing comma at line 1 column 12"},
      {Rec::Status, R"({"job":"a"} x)", "trailing characters at line 1 column 13"},
      {Rec::Status, "5",
       "invalid type: integer `5`, expected struct StatusReq at line 1 column "
       "1"},
      {Rec::Status, "{\n\"jobs\":\"x\"\n}", "missing field `job` at line 3 column 1"},
      {Rec::Status, R"(["abc","def"])", "trailing characters at line 1 column 8"},
      {Rec::Status, R"(["abc",])", "trailing comma at line 1 column 8"},
      {Rec::Status, R"(["abc")", "EOF while parsing a list at line 1 column 6"},
      {Rec::Status, "[]",
       "invalid length 0, expected struct StatusReq with 1 element at line 1 "
       "column 2"},
      {Rec::Status, R"({"Job":"a"})", "missing field `job` at line 1 column 11"},
      {Rec::Status, "\f{\"job\":\"a\"}", "expected value at line 1 column 1"},
      {Rec::Status, "\xc2\xa0{\"job\":\"a\"}", "expected value at line 1 column 1"},
      {Rec::Status, R"({"job" "a"})", "expected `:` at line 1 column 8"},
      {Rec::Status, R"({"job":"a" "x":1})", "expected `,` or `}` at line 1 column 12"},
      {Rec::Status, R"({"job":"a")", "EOF while parsing an object at line 1 column 10"},
      {Rec::Status, R"({"job":"a)", "EOF while parsing a string at line 1 column 9"},
      {Rec::Status, R"({5:1})", "key must be a string at line 1 column 2"},
      {Rec::Status, R"({"job":nul})", "expected ident at line 1 column 11"},
      {Rec::Status, "{\"job\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 column 10"},
      {Rec::Status, R"({"job":"\x"})", "invalid escape at line 1 column 10"},
      {Rec::Status, R"({"job":"\ud800"})", "unexpected end of hex escape"},
      {Rec::Status, R"({"job":"\udc00"})", "lone leading surrogate in hex escape"},
      {Rec::Status, R"({"job":"\u12"})", "invalid escape"},
      {Rec::Status, R"({"job":null})", "invalid type: null, expected a string at line 1 column 11"},
      {Rec::Status, R"({"job":["a"]})", "invalid type: sequence, expected a string at line 1 column 7"},
      {Rec::Status, R"({"job":{}})", "invalid type: map, expected a string at line 1 column 7"},
      {Rec::Status, R"("a\"b")",
       "invalid type: string \"a\\\"b\", expected struct StatusReq at line 1 "
       "column 6"},
      {Rec::Status, "true",
       "invalid type: boolean `true`, expected struct StatusReq at line 1 "
       "column 4"},
      {Rec::Status, "+1", "expected value at line 1 column 1"},
      // Undeclared members: skipped at any depth with their syntax checked.
      {Rec::Status, deep, ""},
      {Rec::Status, R"({"x":["a",],"job":"a"})", "expected value at line 1 column 11"},
      {Rec::Status, R"({"x":{"a":1,},"job":"a"})", "key must be a string at line 1 column 13"},
      {Rec::Status, R"({"x":01,"job":"a"})", "invalid number at line 1 column 7"},
      {Rec::Status, R"({"x":[[1,2,],3],"job":"a"})", "expected value at line 1 column 12"},
      {Rec::Status, R"({"x":[{"y":{},}],"job":"a"})", "key must be a string at line 1 column 15"},
      {Rec::Status, R"({"x":1e999,"job":"a"})", ""},
      {Rec::Pay, std::string(kNote) + R"(1,"value":"1","x":[0,]}]})", "expected value"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":[],})", "trailing comma"},
      {Rec::Status, R"({"x":1,"job":"a","x":[{}],"y":-2.5e3})", ""},
      // Field forms.
      {Rec::Shield, R"({"amount":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {Rec::Shield, R"({"amount":1.5})", "invalid type: number, expected a string"},
      {Rec::Shield, R"({"amount":-3})", "invalid type: integer `-3`, expected a string"},
      {Rec::Shield, R"({"amount":18446744073709551616})",
       "invalid type: number, expected a string at line 1 column 30"},
      {Rec::Shield, R"({"amount":1e999})", "invalid type: number, expected a string at line 1 column 15"},
      {Rec::Shield, "1.5", "invalid type: number, expected struct Req at line 1 column 3"},
      {Rec::Sign, R"({"action":"swap","fields":[2.5],"nonce":1})", "invalid type: number, expected a string"},
      {Rec::Sign, R"({"action":"swap","fields":1e999,"nonce":1})", "invalid type: number, expected a sequence"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":[1e999]})", "invalid type: number, expected struct CandidateNote"},
      {Rec::Shield, "[]",
       "invalid length 0, expected struct Req with 1 element at line 1 column "
       "2"},
      {Rec::Pay, R"(["t"])",
       "invalid length 1, expected struct PayReq with 5 elements at line 1 "
       "column 5"},
      {Rec::Pay, R"({"to":"t","amount":"1","from":5})",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {Rec::Pay, R"(["t","1","",[],null,1])", "trailing characters at line 1 column 21"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":{}})", "invalid type: map, expected a sequence"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":[1]})", "invalid type: integer `1`, expected struct CandidateNote"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":[[1]]})",
       "invalid length 1, expected struct CandidateNote with 3 elements"},
      {Rec::Pay, R"({"to":"t","amount":"1","notes":[{"value":"1"}]})", "missing field `index`"},
      {Rec::Pay, R"({"to":"t","amount":"1","memo":null})", "invalid type: null, expected a string"},
      {Rec::Send, R"({"recipient_pk_shield":"a","recipient_pk_encrypt":"b","amount":"1"})",
       "missing field `notes` at line 1 column 67"},
      {Rec::Send, "[\"a\",\"b\",\"1\"]", "invalid length 3, expected struct Req with 5 elements"},
      {Rec::Sign, R"({"action":"swap","fields":["a",],"nonce":1})", "trailing comma at line 1 column 32"},
      {Rec::Sign, R"({"action":"swap","fields":["a" "b"],"nonce":1})", "expected `,` or `]` at line 1 column 32"},
      {Rec::Sign, R"({"action":"swap","fields":["a",)", "EOF while parsing a value at line 1 column 31"},
      {Rec::Sign, R"({"action":"swap","fields":["a")", "EOF while parsing a list at line 1 column 30"},
      {Rec::Sign, R"({"action":"swap","fields":"a","nonce":1})", "invalid type: string \"a\", expected a sequence"},
      {Rec::Sign, R"({"action":"swap","fields":[],"nonce":"1"})", "invalid type: string \"1\", expected u64"},
      {Rec::Sign, R"({"action":"swap","fields":[],"nonce":1e999})", "number out of range"},
      // Unsigned 64-bit numbers.
      {Rec::Pay, std::string(kNote) + R"(-1,"value":"1"}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {Rec::Pay, std::string(kNote) + R"(-9223372036854775808,"value":"1"}]})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {Rec::Pay, std::string(kNote) + R"(-9223372036854775809,"value":"1"}]})", "invalid type: floating point `"},
      {Rec::Pay, std::string(kNote) + R"(true,"value":"1"}]})",
       "invalid type: boolean `true`, expected u64 at line 1 column 45"},
      {Rec::Pay, std::string(kNote) + R"(2.0,"value":"1"}]})", "invalid type: floating point `2"},
      {Rec::Pay, std::string(kNote) + R"(-0,"value":"1"}]})", "invalid type: floating point `"},
      {Rec::Pay, std::string(kNote) + R"(18446744073709551616,"value":"1"}]})", "invalid type: floating point `"},
      {Rec::Pay, std::string(kNote) + R"(18446744073709551615,"value":"1"}]})", ""},
      {Rec::Pay, std::string(kNote) + R"(1e999,"value":"1"}]})", "number out of range"},
      {Rec::Pay, std::string(kNote) + R"(01,"value":"1"}]})", "invalid number"},
      {Rec::Pay, std::string(kNote) + R"(1.,"value":"1"}]})", "invalid number"},
      {Rec::Pay, std::string(kNote) + R"(-,"value":"1"}]})", "invalid number"},
      {Rec::Pay, std::string(kNote) + R"(+1,"value":"1"}]})", "expected value"},
      {Rec::Pay, std::string(kNote) + R"(1,"value":"1",}]})", "trailing comma"},
      {Rec::Pay, std::string(kNote) + R"(1,"value":"1","gen":null}]})", ""},
      {Rec::Pay, std::string(kNote) + R"(1,"value":"1","gen":7}]})", "invalid type: integer `7`, expected a string"},
  };
  // Each failing row prints its body, since the rows carry no names.
  for (const Case &c : cases) {
    const std::string got = fault(c.rec, c.body);
    if (c.want.empty() || c.want.find(" at line ") != std::string::npos)
      EXPECT_EQ(got, c.want) << c.body;
    else
      EXPECT_TRUE(got.starts_with(c.want) && got.find(" at line ") != std::string::npos) << c.body << " -> " << got;
  }
}

// A record may also be written as an array in declaration order, and trailing elements may be left
// out if they have defaults. An array that ends before the last required element is a length
// fault, as the table above shows for ["t"].
TEST(RequestBodies, ArrayFormsTakeTheDefaultedTail) {
  // The smallest Pay array: to and amount are required, while memo, notes and from take their
  // defaults.
  auto short_pay = pay::PayReq::decode_body(R"(["t","5"])");
  ASSERT_TRUE(short_pay.ok()) << short_pay.error();
  EXPECT_EQ(*short_pay, (pay::PayReq{"t", "5", "", {}, std::nullopt}));
  // Notes inside the array form may be arrays too, as index, value and gen. The second note leaves
  // gen out and gets no value for it, while the first keeps "v7".
  auto full = pay::PayReq::decode_body(R"(["t","5","m",[[3,"7","v7"],[4,"8"]],"f"])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full, (pay::PayReq{"t", "5", "m", {{3, "7", "v7"}, {4, "8", std::nullopt}}, "f"}));
  auto status = pay::StatusReq::decode_body(R"(["abc"])");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->job, "abc");
  // Unlike in Pay, notes is required here, so an empty list has to be written out; the last
  // element alone may be missing and becomes an empty string.
  auto send = mine::handle_mine_send_private::Req::decode_body(R"(["s","e","9",[]])");
  ASSERT_TRUE(send.ok()) << send.error();
  EXPECT_EQ(*send, (mine::handle_mine_send_private::Req{"s", "e", "9", {}, ""}));
}

// Member order is free in the object form, and names the record does not declare are skipped.
TEST(RequestBodies, ObjectsInAnyOrderWithUndeclaredMembers) {
  // All four JSON whitespace characters surround the body. The undeclared x appears twice without
  // a fault, although a repeated declared member is one. A null from counts as absent, whereas a
  // null memo is a type fault in the table.
  auto pay_req = pay::PayReq::decode_body(
      " \t\r\n{\"x\":1,\"from\":null,\"amount\":\" +5 "
      "\",\"y\":{\"z\":[1,{}]},\"to\":\"AB\",\"x\":true,"
      "\"notes\":[{\"gen\":\"v7\",\"value\":\"10\",\"index\":"
      "18446744073709551615,\"q\":null}],\"memo\":\"\\u00e9\\n\"}"
      " \r\n\t");
  ASSERT_TRUE(pay_req.ok()) << pay_req.error();
  EXPECT_EQ(*pay_req, (pay::PayReq{"AB", " +5 ", "\xc3\xa9\n", {{UINT64_MAX, "10", "v7"}}, std::nullopt}));

  auto escaped_key = pay::StatusReq::decode_body(R"({"j\u006fb":"\ud83d\ude00"})");
  ASSERT_TRUE(escaped_key.ok()) << escaped_key.error();
  // The surrogate pair d83d de00 joins into the single code point U+1F600, which takes four bytes
  // in UTF-8. Half a pair is a fault in the table.
  EXPECT_EQ(escaped_key->job, "\xf0\x9f\x98\x80");

  // A nonce of 0 and an empty field list are valid values and not taken as missing.
  auto sign = mine::handle_mine_sign::Req::decode_body(R"({"nonce":0,"fields":[],"action":"bridge_lock_shielded"})");
  ASSERT_TRUE(sign.ok());
  EXPECT_EQ(*sign, (mine::handle_mine_sign::Req{"bridge_lock_shielded", {}, 0}));
  // The array form follows the order action, fields, nonce.
  auto sign_fields = mine::handle_mine_sign::Req::decode_body(R"(["swap",["a","b|c"],7])");
  ASSERT_TRUE(sign_fields.ok());
  // A bar inside a field is ordinary text to the decoder and does not split it in two.
  EXPECT_EQ(sign_fields->fields, (std::vector<std::string>{"a", "b|c"}));

  // Text that is not a number still decodes, because the record asks just for a string; a JSON
  // number such as 5 is the type fault.
  auto shield = mine::handle_mine_shield::Req::decode_body(R"({"amount":"abc"})");  // content is the handler's
  ASSERT_TRUE(shield.ok());
  EXPECT_EQ(shield->amount, "abc");
}

}  // namespace
