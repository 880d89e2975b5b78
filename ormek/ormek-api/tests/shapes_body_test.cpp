// Request bodies refused before any handler: the plain-text rejections with their exact
// status and text, paths included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ormek_api/shapes/common.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::shapes {
namespace {

using vesk_http::BodyRejection;
using vesk_http::decode_json_body;

const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};

std::string zeros(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}
const std::string kKey = zeros(32);
// A complete Send transaction body; `tx_extra` lands inside "tx", `extra` at the top.
std::string send_body(const std::string& tx_extra = "", const std::string& top_extra = "") {
  return R"({"tx":{"kind":"Send","from":)" + kKey + R"(,"to":)" + kKey + R"(,"amount":"5","token":)" + kKey +
         R"(,"fee":"1")" + tx_extra + R"(},"from_pubkey":)" + kKey +
         R"(,"nonce":1,"sig_scheme":"Ed25519Hot","sig":[1,2],"pubkey":[3])" + top_extra + "}";
}
std::string solution_body(const std::string& vdf) {
  return R"({"height":3,"wallet":"w","block":{"header":[],"nonce":1,"blake4_hash":2,"vdf":)" + vdf + "}}";
}

template <class T>
BodyRejection refusal(const std::string& body, const vesk_http::HeaderList& headers = kJson) {
  auto r = decode_json_body<T>(headers, body);
  EXPECT_FALSE(r.ok()) << body;
  return r.ok() ? BodyRejection{} : r.error();
}

constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view k400 = "Failed to parse the request body as JSON: ";

struct Row {
  const char* what;
  std::string body;
  unsigned status;
  std::string text;  // after the status's prefix, position suffix included
};

TEST(ShapesBody, SignedTxRejectionTable) {
  const std::string swap_no_fee = R"({"tx":{"kind":"Swap","from":)" + kKey + R"(,"pool":)" + kKey + R"(,"in_token":)" +
                                  kKey + R"(,"in_amt":"1","min_out":"1"},"from_pubkey":)" + kKey +
                                  R"(,"nonce":1,"sig_scheme":"Ed25519Hot","sig":[],"pubkey":[]})";
  const Row rows[] = {
      {"empty body", "", 400, "EOF while parsing a value at line 1 column 0"},
      {"Swap without fee", swap_no_fee, 422, "tx: missing field `fee` at line 1 column " + std::to_string(swap_no_fee.find(",\"from_pubkey\""))},
      {"kind 4", R"({"tx":{"kind":4}})", 422, "tx.kind: invalid type: integer `4`, expected variant identifier at line 1 column 15"},
      {"byte 300 in sig", R"({"sig":[1,2,300]})", 422, "sig[2]: invalid value: integer `300`, expected u8 at line 1 column 15"},
      {"scheme as number", R"({"sig_scheme":2})", 400, "sig_scheme: expected value at line 1 column 15"},
      {"the number 5", "5", 422, "invalid type: integer `5`, expected struct SignedTx at line 1 column 1"},
      {"tx of 1.5", R"({"tx":1.5})", 422, "tx: missing field `kind` at line 1 column 9"},
      {"tx as a string", R"({"tx":"x"})", 422, "tx: invalid type: string \"x\", expected internally tagged enum OrmekTx at line 1 column 9"},
      {"kind twice", R"({"tx":{"kind":"Bogus","kind":"Bogus"}})", 422, "tx: duplicate field `kind` at line 1 column 28"},
      {"unknown kind, array with more", R"({"tx":["Bogus",1,2]})", 422, "tx: invalid length 2, expected 0 elements in sequence at line 1 column 19"},
      {"amount as a number", send_body().replace(send_body().find(R"("5")"), 3, "5"), 422, ""},
      {"hex key", R"({"from_pubkey":"ab"})", 422, "from_pubkey: invalid type: string \"ab\", expected an array of length 32 at line 1 column 19"},
      {"lower-case scheme", R"({"sig_scheme":"ed25519hot"})", 422, "sig_scheme: unknown variant `ed25519hot`, expected one of `SqiSign5`, `Dilithium5`, `Ed25519Hot`, `HybridSqiEd25519` at line 1 column 26"},
      {"unit value not null", R"({"sig_scheme":{"Ed25519Hot":5}})", 422, "sig_scheme.Ed25519Hot: invalid type: integer `5`, expected unit at line 1 column 29"},
      {"nonce and sig missing", R"({"tx":{"kind":"Bogus"},"from_pubkey":)" + kKey + R"(,"sig_scheme":"SqiSign5","pubkey":[]})", 422, ""},
      {"nonce too large", R"({"nonce":18446744073709551616})", 422, "nonce: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {"array one short", R"([{"kind":"Bogus"},)" + kKey + R"(,1,"SqiSign5",[]])", 422, ""},
      {"array one too many", R"([{"kind":"Bogus"},)" + kKey + R"(,1,"SqiSign5",[],[],7])", 400, ""},
      {"sig repeated", R"({"sig":[],"sig":[]})", 422, "duplicate field `sig` at line 1 column 15"},
  };
  for (const Row& row : rows) {
    BodyRejection b = refusal<ormek_tx::SignedTx>(row.body);
    EXPECT_EQ(b.status, row.status) << row.what << ": " << b.text;
    std::string_view prefix = row.status == 422 ? k422 : k400;
    ASSERT_TRUE(b.text.starts_with(prefix)) << row.what << ": " << b.text;
    if (!row.text.empty()) {
      EXPECT_EQ(b.text.substr(prefix.size()), row.text) << row.what;
    }
  }
  // The rows checked by their beginning only (columns depend on the fixture's length).
  EXPECT_TRUE(refusal<ormek_tx::SignedTx>(send_body().replace(send_body().find(R"("5")"), 3, "5"))
                  .text.starts_with(std::string(k422) + "tx: invalid type: integer `5`, expected a string at line 1 column "));
  EXPECT_TRUE(refusal<ormek_tx::SignedTx>(R"({"tx":{"kind":"Bogus"},"from_pubkey":)" + kKey +
                                          R"(,"sig_scheme":"SqiSign5","pubkey":[]})")
                  .text.starts_with(std::string(k422) + "missing field `nonce` at line 1 column "));
  EXPECT_TRUE(refusal<ormek_tx::SignedTx>(R"([{"kind":"Bogus"},)" + kKey + R"(,1,"SqiSign5",[]])")
                  .text.starts_with(std::string(k422) + "invalid length 5, expected struct SignedTx with 6 elements"));
  EXPECT_TRUE(refusal<ormek_tx::SignedTx>(R"([{"kind":"Bogus"},)" + kKey + R"(,1,"SqiSign5",[],[],7])")
                  .text.starts_with(std::string(k400) + "trailing characters at line 1 column "));
}

TEST(ShapesBody, ContentTypeAndLimit) {
  const std::string ok = send_body();
  EXPECT_EQ(refusal<ormek_tx::SignedTx>(ok, {}),
            (BodyRejection{415, "Expected request with `Content-Type: application/json`"}));
  for (const char* bad : {"text/plain", "application/jsonx", "application/x-json", "json", "application/json+x", ""})
    EXPECT_EQ(refusal<ormek_tx::SignedTx>(ok, {{"content-type", bad}}).status, 415u) << bad;
  for (const char* good : {"application/json", "application/json; charset=utf-8", "APPLICATION/JSON",
                           "application/vnd.api+json", "Application/Problem+JSON;q=1"})
    EXPECT_TRUE((decode_json_body<ormek_tx::SignedTx>({{"content-type", good}}, ok).ok())) << good;

  std::string big(vesk_http::kJsonBodyLimit + 1, ' ');
  EXPECT_EQ(refusal<ormek_tx::SignedTx>(big),
            (BodyRejection{413, "Failed to buffer the request body: length limit exceeded"}));
  // At the limit the body is decoded (white space only: end of input).
  std::string at_limit(vesk_http::kJsonBodyLimit, ' ');
  EXPECT_EQ(refusal<ormek_tx::SignedTx>(at_limit).status, 400u);
}

TEST(ShapesBody, TrailingTextIgnoredAndDecodedValues) {
  auto r = decode_json_body<ormek_tx::SignedTx>(kJson, send_body(R"(,"memo":{"a":[1,2]})") + "garbage");
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_TRUE(std::holds_alternative<ormek_tx::Send>(r.value().tx));
  EXPECT_EQ(std::get<ormek_tx::Send>(r.value().tx).amount, 5u);
  EXPECT_EQ(r.value().sig_scheme, ormek_tx::SigScheme::Ed25519Hot);

  // The scheme as an object with the name and null.
  std::string obj = send_body();
  obj.replace(obj.find(R"("Ed25519Hot")"), 12, R"({"Ed25519Hot":null})");
  EXPECT_TRUE((decode_json_body<ormek_tx::SignedTx>(kJson, obj).ok()));
  // Lower-case kind: Unknown, whatever the other members hold.
  auto u = decode_json_body<ormek_tx::SignedTx>(kJson, R"({"tx":{"kind":"send","x":[[[{}]]]},"from_pubkey":)" + kKey +
                                                          R"(,"nonce":0,"sig_scheme":"SqiSign5","sig":[],"pubkey":[]})");
  ASSERT_TRUE(u.ok()) << u.error().text;
  EXPECT_TRUE(std::holds_alternative<ormek_tx::Unknown>(u.value().tx));
}

std::string nested(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}


TEST(ShapesBody, NestingLimits) {
  // An unknown member 1,000 deep is skipped.
  auto deep = decode_json_body<ormek_tx::SignedTx>(kJson, send_body("", R"(,"junk":)" + nested(1000)));
  EXPECT_TRUE(deep.ok()) << deep.error().text;
  // A known member reaching level 128 is refused (the outer object is level 1, "tx" 2).
  auto tx_from = [](size_t arrays) { return R"({"tx":{"kind":"Send","from":)" + nested(arrays) + "}}"; };
  BodyRejection r = refusal<ormek_tx::SignedTx>(tx_from(126));
  EXPECT_EQ(r.status, 400u);
  // Buffered members carry the member's path only, not positions inside the buffered value.
  EXPECT_EQ(r.text, std::string(k400) + "tx.from: recursion limit exceeded at line 1 column " + std::to_string(28 + 126));
  BodyRejection below = refusal<ormek_tx::SignedTx>(tx_from(125));
  EXPECT_EQ(below.status, 422u) << below.text;  // level 127 is read; the kind's decoder refuses it
}

TEST(ShapesBody, MiningSolution) {
  const Row rows[] = {
      {"vdf without t", solution_body(R"({"y":[],"pi":[]})"), 422, "block.vdf: missing field `t` at line 1 column 94"},
      {"two-element proof", solution_body(R"([[],[]])"), 422, "block.vdf: invalid length 2, expected struct VdfProof with 3 elements at line 1 column 85"},
      {"byte 256 in y", solution_body(R"({"y":[0,1,256],"pi":[],"t":1})"), 422, "block.vdf.y[2]: invalid value: integer `256`, expected u8 at line 1 column 91"},
      {"nonce beyond u64", R"({"block":{"nonce":18446744073709551616}})", 422, "block.nonce: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {"record as a string", R"({"block":"x"})", 422, "block: invalid type: string \"x\", expected struct DualLaneBlock at line 1 column 12"},
  };
  for (const Row& row : rows) {
    BodyRejection b = refusal<Submission>(row.body);
    EXPECT_EQ(b.status, row.status) << row.what << ": " << b.text;
    EXPECT_EQ(b.text.substr(b.text.find(": ") + 2), row.text) << row.what;
  }
  auto ok = decode_json_body<Submission>(kJson, solution_body(R"([[1],[2,3],9])"));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok.value().block.vdf.t, 9u);
  EXPECT_EQ(ok.value().block.vdf.pi, (std::vector<uint8_t>{2, 3}));
  auto max_nonce = decode_json_body<Submission>(
      kJson, R"({"height":0,"wallet":"","block":{"header":[],"nonce":18446744073709551615,"blake4_hash":0,"vdf":[[],[],0],"x":1}})");
  ASSERT_TRUE(max_nonce.ok()) << max_nonce.error().text;
  EXPECT_EQ(max_nonce.value().block.nonce, UINT64_MAX);
}

TEST(ShapesBody, CoverCall) {
  const std::string head = R"({"caller":"c","sig":"s","req_nonce":1,"call":)";
  const Row rows[] = {
      {"other case", head + R"({"call":"Buy_Cover"}})", 422, "call.call: unknown variant `Buy_Cover`, expected one of `bootstrap`, `transfer`, `mint`, `burn`, `set_fee_bps`, `pause`, `airdrop`, `transfer_ownership`, `stake`, `unstake`, `buy_cover`, `claim`, `settle` at line 1 column 64"},
      {"amount as number", head + R"({"call":"transfer","to":)" + kKey + R"(,"amount":5}})", 422, ""},
      {"date beyond u32", head + R"({"call":"buy_cover","premium":"1","cover":"2","from_date":4294967296,"until_date":1}})", 422, ""},
      {"call missing", head + R"({"to":1}})", 422, ""},
      {"name array empty", head + R"([]})", 422, ""},
      {"call not a string", head + R"({"call":7}})", 422, "call.call: invalid type: integer `7`, expected variant identifier at line 1 column 54"},
      {"array call name", head + R"([5]})", 422, "call[0]: invalid type: integer `5`, expected variant identifier at line 1 column 47"},
  };
  for (const Row& row : rows) {
    BodyRejection b = refusal<WalletTalusCallRequest>(row.body);
    EXPECT_EQ(b.status, row.status) << row.what << ": " << b.text;
    if (!row.text.empty()) {
      EXPECT_EQ(b.text.substr(k422.size()), row.text) << row.what;
    }
  }
  EXPECT_TRUE(refusal<WalletTalusCallRequest>(rows[1].body).text.starts_with(std::string(k422) + "call: invalid type: integer `5`, expected a string at line 1 column "));
  EXPECT_TRUE(refusal<WalletTalusCallRequest>(rows[2].body).text.starts_with(std::string(k422) + "call: invalid value: integer `4294967296`, expected u32 at line 1 column "));
  EXPECT_TRUE(refusal<WalletTalusCallRequest>(rows[3].body).text.starts_with(std::string(k422) + "call: missing field `call` at line 1 column "));
  EXPECT_TRUE(refusal<WalletTalusCallRequest>(rows[4].body).text.starts_with(std::string(k422) + "call: missing field `call` at line 1 column "));

  // Member order free, fee 0 when absent, the array form alike.
  auto obj = decode_json_body<WalletTalusCallRequest>(
      kJson, head + R"({"until_date":9,"cover":"20","call":"buy_cover","from_date":8,"premium":"+7"}})");
  ASSERT_TRUE(obj.ok()) << obj.error().text;
  auto arr = decode_json_body<WalletTalusCallRequest>(kJson, R"(["c",["buy_cover","7","20",8,9],0,"s",1])");
  ASSERT_TRUE(arr.ok()) << arr.error().text;
  EXPECT_EQ(obj.value(), arr.value());
  auto settle = decode_json_body<WalletTalusCallRequest>(kJson, head + R"({"call":"settle","x":1}})");
  ASSERT_TRUE(settle.ok());
  auto drops = decode_json_body<WalletTalusCallRequest>(kJson, head + R"({"call":"airdrop","recipients":[]}})");
  ASSERT_TRUE(drops.ok()) << drops.error().text;
}

// Every decodable seed of the round-trip fuzz targets, written back by the answer writer,
// decodes to the same value and writes the same text again (the targets' first property,
// replayed in the unit tests).
template <class T>
int round_trip_seeds(const std::string& target) {
  int decoded = 0;
  const std::filesystem::path dir = std::filesystem::path(ORMEK_TEST_DIR) / ".." / "fuzz" / "seeds" / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto first = decode_json_body<T>(kJson, ss.str());
    if (!first.ok()) continue;
    ++decoded;
    const std::string text = to_json_text(first.value());
    auto again = decode_json_body<T>(kJson, text);
    EXPECT_TRUE(again.ok()) << entry.path() << ": " << text;
    if (!again.ok()) continue;
    EXPECT_TRUE(again.value() == first.value()) << entry.path() << ": " << text;
    EXPECT_EQ(to_json_text(again.value()), text) << entry.path();
  }
  return decoded;
}

TEST(ShapesBody, DecodedBodiesWriteBackToThemselves) {
  EXPECT_GE(round_trip_seeds<ormek_tx::SignedTx>("signed_tx_roundtrip_fuzz"), 2);
  EXPECT_GE(round_trip_seeds<Submission>("submission_roundtrip_fuzz"), 2);
  EXPECT_GE(round_trip_seeds<WalletTalusCallRequest>("talus_call_roundtrip_fuzz"), 3);
}

}  // namespace
}  // namespace ormek_api::shapes
