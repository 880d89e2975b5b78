// The shielded submission routes over real HTTP on 127.0.0.1: acceptance answers with
// receipts, refusals with and without "permanent", the proof text and upload frame
// rules, and the server's own rejections of malformed bodies.
#include <gtest/gtest.h>

#include <cstdio>

#include "ormek_api/mining.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_routes.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::shielded {
namespace {

using vesk_core::hex_encode;
// The header text goes out as written, so a header line needs its own CRLF; post() sends this one
// unless a test passes other headers.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";

// Every byte gets the same value, so hexof(filled(9)) is "09" repeated and a hash can be
// recognised by eye in a failure message.
Hash32 filled(uint8_t n) {
  Hash32 h;
  h.fill(n);
  return h;
}
std::string hexof(const Hash32& h) { return hex_encode(h); }

// Seals three bytes to a key pair made from a fixed seed. The tests here need only a well-formed
// envelope and none of them opens it, so the plain bytes do not matter. The result is dereferenced
// without a check, so sealing has to succeed.
std::string envelope() {
  auto id = ormek_shield::note_cipher::enc_identity_from_seed(filled(0x33));
  const uint8_t plain[] = {1, 2, 3};
  return *ormek_shield::note_cipher::seal_tagged(vesk_core::ByteSpan(plain, 3), id.pk);
}

// A JSON string literal of text that needs escaping (an envelope holds quotes).
std::string json_string(std::string_view s) {
  // Only quotes and backslashes are escaped, so a"b becomes "a\"b". Control characters would pass
  // through raw and make the JSON invalid, so the input must hold none.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds an upload as the magic, a 4-byte metadata length, the metadata and then the proof bytes.
// Without len the length is the true size of meta; passing len lets a test declare a length that
// does not match what follows.
std::string frame(std::string_view meta, std::string_view proof, std::optional<uint32_t> len = std::nullopt) {
  const uint32_t l = len ? *len : uint32_t(meta.size());
  std::string out = "ORP1";
  // The length is written low byte first: metadata of 258 bytes (0x0102) gives 02 01 00 00.
  for (int i = 0; i < 4; ++i) out += char((l >> (8 * i)) & 0xFF);
  return out + std::string(meta) + std::string(proof);
}

// An API on 127.0.0.1 with a shielded bridge and a ledger whose pool knows anchor 0x09..
// (epoch 0) with nullifier 0x44.. spent.
struct Routes : ::testing::Test {
  // Members are built in the order they are declared, so this stream has to stand before the
  // bridge that is given it.
  std::FILE* err = std::tmpfile();
  std::shared_ptr<ShieldedBridge> bridge = std::make_shared<ShieldedBridge>(Clock::now, err);
  // No tip published until a test does: receipts carry a null height.
  std::shared_ptr<mining::MiningBridge> miners = std::make_shared<mining::MiningBridge>();
  // The lambda runs at once while the fixture is being built. It reads bridge and miners, so both
  // must be declared above it, and the server that takes the finished state must come below.
  AppState state = [this] {
    AppState s = AppState::with_defaults(nullptr);
    auto ledger = std::make_shared<ormek_state::OrmekState>();
    // The anchor and the spent nullifier share epoch 0, so a send that names anchor 0x09.. with
    // nullifier 0x44.. is found to be spent, while 0x45.. is not.
    ledger->shielded.push_anchor_for(filled(9), 0);
    (void)ledger->shielded.spend_nullifier_in_epoch(0, filled(0x44));
    s.state->store(ledger);
    s.shielded = bridge;
    s.mining = miners;
    return s;
  }();
  test::TestServer server{state};
  // A fixed seed gives the same wallet on each run, so signatures and bodies are built for a known
  // key.
  vesk_sqisign::ed25519::KeyPair key = vesk_sqisign::ed25519::keypair_from_seed(filled(0x11));
  std::string wallet = hex_encode(key.public_key);

  ~Routes() override { std::fclose(err); }
  // Signs the raw bytes of the message text and returns the signature as hex, the form the "sig"
  // member takes. An Ed25519 signature has 64 bytes, so this gives 128 digits.
  std::string sign(std::string_view text) const {
    return hex_encode(vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  // Sends to this fixture's server. An empty headers argument sends the body without a content
  // type, which the upload tests use.
  test::HttpResult post(std::string_view path, std::string_view body, std::string_view headers = kJson) {
    return test::http(server.port(), "POST", path, body, headers);
  }
  // Builds a complete send on the known anchor, with two outputs and one envelope for each. The
  // caller picks the nullifier and the proof text, which together decide how far the request gets.
  // Both are pasted in unescaped, so they must not contain quotes or backslashes.
  std::string send_body(const std::string& nullifier, std::string_view proof) const {
    const std::string env = json_string(envelope());
    return R"({"anchor":")" + hexof(filled(9)) + R"(","nullifier":")" + nullifier + R"(","cm_outs":[")" +
           hexof(filled(0x61)) + R"(",")" + hexof(filled(0x62)) + R"("],"fee":"100000","proof":")" +
           std::string(proof) + R"(","note_ciphertexts":[)" + env + "," + env + "]}";
  }
};

// Keys of a top-level answer object in the order written.
std::vector<std::string> keys_of(const std::string& body) {
  // Walks the text once, tracking nesting depth and whether it is inside a string value. A string
  // counts as a key when it sits at depth 1 and a colon follows its closing quote directly, so
  // {"ok":true,"receipt":{"kind":"x"}} gives ok and receipt but not kind. Keys must hold no
  // escapes, and no space may stand before the colon.
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Stepping over the escaped character keeps an escaped quote from ending the string, and
      // keeps braces later in that text from changing the depth.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') --depth;
    else if (c == '"') {
      const size_t end = body.find('"', i + 1);
      // Anything that is not a top-level key, including keys of nested objects, is skipped as
      // ordinary string text.
      if (depth == 1 && body[end + 1] == ':') out.push_back(body.substr(i + 1, end - i - 1));
      else in_string = true;
      // Moving to the closing quote makes the loop go on at the colon; otherwise the key's own
      // closing quote would be taken for the start of a new string.
      if (depth == 1 && body[end + 1] == ':') i = end;
    }
  }
  return out;
}
using Keys = std::vector<std::string>;

TEST_F(Routes, RegisterAcceptedWithReceipt) {
  const std::string ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
  // The signed message names fee 0 and nonce 4. The body below leaves the fee out, which reads as
  // 0, so the signature still matches. The unknown member "extra" in the body does not stop the
  // request either.
  const std::string sig = sign(register_message(wallet, ps, pe, 0, 4, {}));
  auto r = post("/v1/shielded/register", R"({"wallet":")" + wallet + R"(","pk_shield":")" + ps + R"(","pk_encrypt":")" +
                                             pe + R"(","sig":")" + sig + R"(","req_nonce":4,"extra":{"x":[1]}})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Comparing the whole list pins both the set of members and their alphabetical order, so an
  // added or moved member fails here.
  EXPECT_EQ(keys_of(r.body), (Keys{"note", "ok", "receipt", "ts_ms", "txid"})) << r.body;
  EXPECT_NE(r.body.find(R"("note":"queued; once it lands, block rewards for this wallet mint as shielded notes")"),
            std::string::npos);
  EXPECT_NE(r.body.find(R"("kind":"shielded_register")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("req_nonce":4)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("wallet":")" + wallet + "\""), std::string::npos) << r.body;
  // No tip has been published in this test, so the height is written as null rather than as 0 or
  // left out.
  EXPECT_NE(r.body.find(R"("accepted_at_height":null)"), std::string::npos) << r.body;
  EXPECT_EQ(bridge->pending_len(), 1u);
  // The same nonce again: refused by the bridge, exactly two members.
  auto again = post("/v1/shielded/register", R"({"wallet":")" + wallet + R"(","pk_shield":")" + ps +
                                                 R"(","pk_encrypt":")" + pe + R"(","sig":")" + sig + R"(","req_nonce":4})");
  EXPECT_EQ(again.status, 200u);
  // A refusal by the bridge is still a 200; the caller has to read "ok". The exact comparison also
  // proves that no "permanent" member is sent for a used nonce.
  EXPECT_EQ(again.body, R"({"error":"nonce already used — sign with a higher nonce","ok":false})");
}

TEST_F(Routes, ReceiptCarriesThePublishedTipHeight) {
  // Two tips are published before the request, so the expected 42 shows that the receipt takes the
  // latest one and not the first.
  miners->publish_tip(41, filled(3));
  miners->publish_tip(42, filled(4));
  const std::string ps = hexof(filled(0x21)), pe = hexof(filled(0x22));
  const std::string sig = sign(register_message(wallet, ps, pe, 0, 5, {}));
  auto r = post("/v1/shielded/register", R"({"wallet":")" + wallet + R"(","pk_shield":")" + ps + R"(","pk_encrypt":")" +
                                             pe + R"(","sig":")" + sig + R"(","req_nonce":5})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("accepted_at_height":42)"), std::string::npos) << r.body;
}

// These answers come from reading the request: 415 for the wrong content type, 400 for text that
// is not JSON and 422 for JSON of the wrong shape. Nothing may reach the queue in any of the
// cases.
TEST_F(Routes, MalformedBodiesAreRefusedBeforeTheBridge) {
  struct Case {
    std::string path, body;
    std::string headers;
    unsigned status;
    std::string starts;
  };
  // Single letters are enough because only the shape is read at this stage. Each register row then
  // adds the one thing that makes it fail.
  const std::string reg = R"("wallet":"a","pk_shield":"b","pk_encrypt":"c","sig":"d")";
  // The register rows show a fee given as a number, a nonce given as text and a member given
  // twice, each refused with 422. The repeated "sig" differs from upload metadata, where the last
  // value of a repeated member wins.
  const Case cases[] = {
      {"/v1/shielded/register", "{" + reg + R"(,"req_nonce":1})", "Content-Type: text/plain\r\n", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/v1/shielded/register", "{" + reg + R"(,"fee":0,"req_nonce":1})", std::string(kJson), 422,
       "Failed to deserialize the JSON body into the target type: fee: "},
      {"/v1/shielded/register", "{" + reg + R"(,"req_nonce":"1"})", std::string(kJson), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/v1/shielded/register", "{" + reg + R"(,"sig":"e","req_nonce":1})", std::string(kJson), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/v1/shield", R"({"from":"a","amount":"-5","cm":"c","sig":"d","req_nonce":1})", std::string(kJson), 422,
       "Failed to deserialize the JSON body into the target type: amount: invalid digit found in string"},
      {"/v1/unshield", R"({"to":"a","amount":5})", std::string(kJson), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/v1/shielded_send", "{", std::string(kJson), 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    // rfind with position 0 tests for a prefix, so parser details after the fixed start of the
    // message are left open.
    EXPECT_EQ(r.body.rfind(c.starts, 0), 0u) << r.body;
  }
  EXPECT_EQ(bridge->pending_len(), 0u);
}

TEST_F(Routes, DepositAcceptedAndRefused) {
  const uint64_t amount = 1000;
  // The commitment is computed from the amount, blinding 0x05.. and owner key 0x06.., so the
  // second request can pass by supplying exactly that opening.
  const std::string cm = hex_encode(*ormek_shield::note_v7::commitment_from_opening_wire(amount, filled(5), filled(6)));
  const std::string sig = sign(deposit_message(wallet, amount, cm, 0, 1));
  // The object is left without its closing brace so that each request can finish it differently.
  // The amount "+1000" reads as 1000, the number that was signed, so a leading plus does not break
  // the signature.
  const std::string base = R"({"from":")" + wallet + R"(","amount":"+1000","cm":")" + cm + R"(","sig":")" + sig +
                           R"(","req_nonce":1,"note_ciphertext":)" + json_string(envelope());
  // Without the opening the deposit is refused, and the refusal does not use up the nonce: the
  // next request succeeds with the same nonce 1 and the same signature.
  auto missing = post("/v1/shield", base + "}");
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(keys_of(missing.body), (Keys{"error", "ok"}));
  EXPECT_NE(missing.body.find("blinding and owner key"), std::string::npos) << missing.body;
  auto ok = post("/v1/shield", base + R"(,"blinding":")" + hexof(filled(5)) + R"(","pk_shield":")" + hexof(filled(6)) + "\"}");
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(keys_of(ok.body), (Keys{"note", "ok", "receipt", "ts_ms", "txid"})) << ok.body;
  EXPECT_NE(ok.body.find(R"("note":"queued for the next braid block")"), std::string::npos);
  EXPECT_NE(ok.body.find(R"("kind":"shield")"), std::string::npos);
  EXPECT_EQ(bridge->pending_len(), 1u);
}

TEST_F(Routes, SendJsonRoute) {
  // Not hex: answered before the ledger is consulted, even for a spent nullifier.
  for (const char* proof : {"0X0a0b", "abc", "zz"}) {
    // The three texts fail for different reasons: an upper-case prefix, an odd number of digits,
    // and letters that are not hex digits.
    auto r = post("/v1/shielded_send", send_body(hexof(filled(0x44)), proof));
    EXPECT_EQ(r.body, R"({"error":"proof must be hex","ok":false})") << proof;
  }
  // Repeated lower-case prefixes are stripped, so this text reads as the bytes 0a 0b. It gets past
  // the hex check and reaches the spent nullifier, whose refusal carries "permanent".
  auto spent = post("/v1/shielded_send", send_body(hexof(filled(0x44)), "0x0x0a0b"));
  EXPECT_EQ(keys_of(spent.body), (Keys{"error", "ok", "permanent"})) << spent.body;
  EXPECT_NE(spent.body.find("is already spent on chain"), std::string::npos);
  // Passes the pre-check, refused by the proof verification: no "permanent".
  auto bad = post("/v1/shielded_send", send_body(hexof(filled(0x45)), "0x"));
  EXPECT_EQ(keys_of(bad.body), (Keys{"error", "ok"})) << bad.body;
  EXPECT_NE(bad.body.find("proof rejected: "), std::string::npos) << bad.body;
  EXPECT_EQ(bridge->pending_len(), 0u);
}

TEST_F(Routes, SendUploadRoute) {
  // The outputs "a" and "b" are not hashes and there are no note ciphertexts, yet the request with
  // the spent nullifier is still answered with a permanent refusal.
  const std::string meta = R"({"anchor":")" + hexof(filled(9)) + R"(","nullifier":")" + hexof(filled(0x44)) +
                           R"(","cm_outs":["a","b"],"fee":"100000"})";
  auto spent = post("/v1/shielded_send/bin", frame(meta, "\x01\x02"), "Content-Type: application/octet-stream\r\n");
  EXPECT_EQ(spent.status, 200u);
  EXPECT_NE(spent.body.find(R"("permanent":true)"), std::string::npos) << spent.body;
  // The member counts as carried even when its value is null, and this is reported ahead of the
  // missing anchor, nullifier and fee. The upload is read although it has no content type.
  auto carries = post("/v1/shielded_send/bin", frame(R"({"proof":null})", "x"), "");
  EXPECT_EQ(carries.body, R"({"error":"metadata must not carry a proof; the proof is the bytes after it","ok":false})");
}

TEST_F(Routes, UnshieldRoutes) {
  const std::string env = json_string(envelope());
  const std::string body = R"({"to":")" + hexof(filled(0x70)) + R"(","amount":"1000","anchor":")" + hexof(filled(9)) +
                           R"(","nullifier":")" + hexof(filled(0x44)) + R"(","cm_outs":[")" + hexof(filled(0x61)) +
                           R"(",")" + hexof(filled(0x62)) + R"("],"proof":"00","note_ciphertexts":[)" + env + "," +
                           env + "]}";
  auto spent = post("/v1/unshield", body);
  EXPECT_EQ(keys_of(spent.body), (Keys{"error", "ok", "permanent"})) << spent.body;
  // An unshield refused for a spent nullifier must not count towards the number admitted in the
  // window.
  EXPECT_EQ(bridge->door_status().unshield_admitted_in_window, 0u);
  auto no_to = post("/v1/unshield/bin", frame(R"({"amount":"1"})", "p"), "");
  EXPECT_EQ(no_to.body, R"({"error":"upload metadata is missing or has malformed fields","ok":false})");
  // Upload metadata has to be an object, although the JSON reader itself accepts an array for a
  // request type, as DefaultsAndPositions shows.
  auto array = post("/v1/unshield/bin", frame("[1]", "p"), "");
  EXPECT_EQ(array.body, R"({"error":"upload metadata must be a JSON object","ok":false})");
}

// Without a bridge in the state the path does not exist, so the answer is 404 and not a refusal of
// the empty body.
TEST(ShieldedRoutesUnmounted, NoBridgeNoRoutes) {
  AppState state = AppState::with_defaults(nullptr);
  test::TestServer server(state);
  EXPECT_EQ(test::http(server.port(), "POST", "/v1/shield", "{}", kJson).status, 404u);
}

TEST(ShieldedUpload, FrameReader) {
  // Holds an unknown member, which is ignored, and the fee twice. The last value, "+7", wins and
  // reads as 7.
  const std::string meta = R"({"anchor":"a","nullifier":"n","cm_outs":[],"fee":"1","x":1,"fee":"+7"})";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string("ORP1\0\0\0", 7), "binary upload must start with ORP1 and a 4-byte metadata length"},
      {frame("{}", "p").replace(0, 4, "ORP2"), "binary upload must start with ORP1 and a 4-byte metadata length"},
      {frame("", "", 0), "binary upload carries no proof bytes"},
      {frame("", "pp", 0), "upload metadata must be a JSON object"},
      {frame("{}", "p", 0xFFFFFFFFu), "metadata length runs past the end of the upload"},
      {frame("{}", "", 2), "binary upload carries no proof bytes"},
      {frame("\"s\"", "p"), "upload metadata must be a JSON object"},
      {frame("{\"anchor\":", "p"), "upload metadata must be a JSON object"},
      {frame("{} x", "p"), "upload metadata must be a JSON object"},
      {frame(R"({"proof":"ab"})", "p"), "metadata must not carry a proof; the proof is the bytes after it"},
      {frame(R"({"pro\u006ff":"ab"})", "p"), "metadata must not carry a proof; the proof is the bytes after it"},
      {frame(R"({"anchor":"a"} })", "p"), "upload metadata must be a JSON object"},
      {frame(R"({"anchor":"a",})", "p"), "upload metadata must be a JSON object"},
      {frame(R"({"anchor":"a","nullifier":"n","fee":"1"})", "p"), "upload metadata is missing or has malformed fields"},
      {frame(R"({"anchor":"a","nullifier":"n","cm_outs":[],"fee":1})", "p"), "upload metadata is missing or has malformed fields"},
      {frame(" " + meta + "\n", std::string("\x00\x01", 2)), ""},
      {frame(R"({"anchor":"\u0061","nullifier":"n","cm_outs":[],"x":{"y":[1,{}]},"fee":"7"}  )",
             std::string("\x00\x01", 2)),
       ""},
  };
  for (const auto& c : cases) {
    // The size is passed along with the pointer because bodies contain zero bytes, which would end
    // a C string early.
    const auto* p = reinterpret_cast<const uint8_t*>(c.body.data());
    auto r = split_proof_upload<ShieldedSendRequest>(std::span<const uint8_t>(p, c.body.size()));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->first.fee, 7u);  // a repeated member keeps its last value
      EXPECT_EQ(r->first.anchor, "a");
      // The proof is returned as the second half of the pair, and the text member of the request
      // stays empty.
      EXPECT_EQ(r->first.proof, "");
      // The leading zero byte must survive, so the proof has to be handled as bytes and not as
      // text.
      EXPECT_EQ(r->second, (std::vector<uint8_t>{0, 1}));
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

TEST(ShieldedUpload, ProofText) {
  // An empty vector and nullopt mean different things: empty text or a bare prefix is a valid
  // proof of zero bytes, while nullopt marks text that is not hex. Upper-case digits are accepted,
  // but an upper-case prefix is not.
  const std::pair<const char*, std::optional<std::vector<uint8_t>>> cases[] = {
      {"0x0x0a0b", std::vector<uint8_t>{0x0a, 0x0b}}, {"0A0B", std::vector<uint8_t>{0x0a, 0x0b}},
      {"", std::vector<uint8_t>{}}, {"0x", std::vector<uint8_t>{}},
      {"0X0a0b", std::nullopt}, {"abc", std::nullopt}, {"zz", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(proof_from_hex(text), bytes) << text;
}

TEST(ShieldedRequests, DefaultsAndPositions) {
  // A null ciphertext stays in the list as nullopt, so the entries after it keep their positions.
  // Leaving out extra_nullifiers gives an empty list.
  auto send = vesk_codec::from_json<ShieldedSendRequest>(
      std::string_view(R"({"anchor":"a","nullifier":"n","cm_outs":[],"fee":"5","proof":"","note_ciphertexts":[null,"x"]})"));
  ASSERT_TRUE(send.ok()) << send.error().message;
  EXPECT_TRUE(send->extra_nullifiers.empty());
  EXPECT_EQ(send->note_ciphertexts, (std::vector<std::optional<std::string>>{std::nullopt, "x"}));
  // An array is read by member order. This one ends at the proof, so the note ciphertexts after it
  // may be left out.
  auto positional = vesk_codec::from_json<ShieldedSendRequest>(std::string_view(R"(["a","n",[],["c"],"5","p"])"));
  ASSERT_TRUE(positional.ok()) << positional.error().message;
  EXPECT_EQ(positional->proof, "p");
  auto reg = vesk_codec::from_json<RegisterRequest>(std::string_view(R"({"wallet":"w","pk_shield":"s","pk_encrypt":"e","sig":"g","req_nonce":3})"));
  ASSERT_TRUE(reg.ok()) << reg.error().message;
  EXPECT_EQ(reg->fee, 0u);
  EXPECT_EQ(reg->pk_sqi, std::nullopt);
  // Five elements stop short of the required nonce, and the error names the full count of 8
  // although some of those members have defaults.
  auto short_reg = vesk_codec::from_json<RegisterRequest>(std::string_view(R"(["w","s","e","0","g"])"));
  ASSERT_FALSE(short_reg.ok());
  EXPECT_NE(short_reg.error().message.find("invalid length 5, expected struct RegisterRequest with 8 elements"),
            std::string::npos)
      << short_reg.error().message;
  // The amount is 2 to the power 128, one more than the largest unsigned 128-bit number, so it
  // must be refused and not wrap to 0.
  auto big = vesk_codec::from_json<UnshieldRequest>(std::string_view(
      R"({"to":"t","amount":"340282366920938463463374607431768211456","anchor":"a","nullifier":"n","cm_outs":[],"proof":""})"));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message.find("number too large to fit in target type"), std::string::npos);
}

}  // namespace
}  // namespace ormek_api::shielded
