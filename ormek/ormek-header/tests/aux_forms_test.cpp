/*
 * Pins the JSON forms of the session handshake, the peers manifest, the backfill request, the
 * state roots and the hex digest, plus the debug text of tip proof errors. Writers are compared
 * with literal text, and readers are checked for both the value they store and the message they
 * fail with. Small helpers reduce a read to one string, "ok" or the error text, so success and
 * failure are compared the same way. The handshake tests and the backfill request share one
 * fixture, whose values are repeated in the expected texts.
 */
#include <gtest/gtest.h>

#include "ormek_header/handshake_forms.hpp"
#include "ormek_header/small_records.hpp"

using namespace ormek_header::aux;

namespace {

// The repeated Gossip entry lets the round trip show that capabilities keep both order and
// duplicates. WriteAndReadBack spells these values out as JSON and ReaderFailures searches for
// pieces of that text, so a changed value here has to be changed there too.
EphemeralSessionHandshakeV0 handshake() {
  EphemeralSessionHandshakeV0 h;
  h.schema_version = 1;
  h.network_id = "ormek-g3";
  h.identity_pubkey = {1, 2, 3};
  h.session_pubkey = {255};
  h.role = SessionRole::ValidatorPeer;
  h.capabilities = {Capability::ReadChain, Capability::Gossip, Capability::Gossip};
  h.issued_at_ms = 1760000000000ull;
  h.expires_at_ms = 1760000060000ull;
  h.sig_alg = SignatureAlgorithm::Ed25519;
  h.identity_sig = {9, 8};
  return h;
}

std::string write_hs(const EphemeralSessionHandshakeV0& h) {
  vesk_core::Bytes out;
  {
    vesk_codec::Sink s(out);
    vesk_codec::JsonWriter w(s);
    write_handshake(w, h);
  }
  // The inner block has ended the writer and the sink before the bytes are copied out.
  return std::string(out.begin(), out.end());
}

// "ok", "none" or the error text.
std::string read_hs(const std::string& text, EphemeralSessionHandshakeV0* got = nullptr) {
  vesk_codec::JsonReader r(text);
  std::optional<EphemeralSessionHandshakeV0> out;
  // An empty optional stands for JSON null, so a failed read has to be returned before the
  // optional is looked at.
  if (!read_optional_handshake(r, out)) return r.error().message;
  if (!out) return "none";
  // Written only when a handshake was read; after "none" or an error the caller's struct keeps its
  // earlier content.
  if (got) *got = *out;
  return "ok";
}

// Changes the first match only. If the pattern is gone from the text, the expectation reports it
// and std::string::replace then throws on the npos position, so an outdated pattern cannot slip
// through as an unchanged input.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// The callable gets the reader and returns whether it succeeded. It stores its result through its
// own captures, which is why only a status text comes back.
template <class F>
std::string read_value(const std::string& text, F f) {
  vesk_codec::JsonReader r(text);
  if (!f(r)) return r.error().message;
  return "ok";
}

// Searching backwards from position 0 can match only at the very start. An empty prefix matches
// any text.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The literal text is compared as well as the round trip, since a writer and a reader that shared
// a mistake would still agree with each other.
TEST(HandshakeForm, WriteAndReadBack) {
  const auto h = handshake();
  const std::string text = write_hs(h);
  EXPECT_EQ(text,
            "{\"schema_version\":1,\"network_id\":\"ormek-g3\",\"identity_pubkey\":[1,2,3],\"session_pubkey\":[255],"
            "\"role\":\"ValidatorPeer\",\"capabilities\":[\"ReadChain\",\"Gossip\",\"Gossip\"],"
            "\"issued_at_ms\":1760000000000,\"expires_at_ms\":1760000060000,\"sig_alg\":\"Ed25519\","
            "\"identity_sig\":[9,8]}");
  EphemeralSessionHandshakeV0 got;
  ASSERT_EQ(read_hs(text, &got), "ok");
  EXPECT_EQ(got, h);
  // A null document is a successful read without a handshake, and leading blanks do not change
  // that.
  EXPECT_EQ(read_hs("null"), "none");
  EXPECT_EQ(read_hs("  null"), "none");

  // A handshake with nothing filled in must survive the round trip as well.
  EphemeralSessionHandshakeV0 empty;
  ASSERT_EQ(read_hs(write_hs(empty), &got), "ok");
  EXPECT_EQ(got, empty);

  // Members in another order and an extra member.
  const std::string shuffled =
      "{\"note\":{\"a\":[1,2]},\"identity_sig\":[9,8],\"sig_alg\":\"Ed25519\",\"expires_at_ms\":1760000060000,"
      "\"issued_at_ms\":1760000000000,\"capabilities\":[\"ReadChain\",\"Gossip\",\"Gossip\"],"
      "\"role\":{\"ValidatorPeer\":null},\"session_pubkey\":[255],\"identity_pubkey\":[1,2,3],"
      "\"network_id\":\"ormek-g3\",\"schema_version\":1}";
  // The role is also given in its second accepted form, an object with the variant name as key and
  // null as value, which must equal the plain string.
  ASSERT_EQ(read_hs(shuffled, &got), "ok");
  EXPECT_EQ(got, h);
}

TEST(HandshakeForm, ReaderFailures) {
  const std::string text = write_hs(handshake());
  // The prefix is compared with the start of the message. An empty prefix leaves the wording open
  // and checks just that the read fails and reports a place.
  struct Case {
    std::string input;
    std::string prefix;
  };
  // Number cases sit just outside the type or have the wrong form: 256 does not fit a u8, 70000
  // exceeds the u16 limit of 65535, and 1.7e12 counts as floating point although its value is
  // whole. The array case has nine of the ten positional elements.
  const Case cases[] = {
      {replace(text, "[1,2,3]", "[1,256,3]"), "invalid value: integer `256`, expected u8"},
      {replace(text, "[1,2,3]", "[1,-1,3]"), "invalid value: integer `-1`, expected u8"},
      {replace(text, "[1,2,3]", "\"010203\""), "invalid type: string \"010203\", expected a sequence"},
      {replace(text, "\"ValidatorPeer\"", "{\"ValidatorPeer\":1}"), "invalid type"},
      {replace(text, "\"ValidatorPeer\"", "\"validatorpeer\""),
       "unknown variant `validatorpeer`, expected one of `BrowserLightClient`, `ValidatorPeer`, `McpAgent`, "
       "`SwarmWorker`, `DexClient`, `ReleasePublisher`, `EmailAuth`, `PaymentChannel`"},
      {replace(text, "\"Ed25519\"", "\"SendTev\""), "unknown variant `SendTev`"},
      {replace(text, "\"ValidatorPeer\"", "1"), ""},
      {"[1,\"n\",[],[],\"McpAgent\",[],0,0,\"Ed25519\"]",
       "invalid length 9, expected struct EphemeralSessionHandshakeV0 with 10 elements"},
      {replace(text, ",\"identity_sig\":[9,8]", ""), "missing field `identity_sig`"},
      {replace(text, "\"role\":\"ValidatorPeer\"", "\"role\":\"ValidatorPeer\",\"role\":\"McpAgent\""),
       "duplicate field `role`"},
      {replace(text, "\"schema_version\":1", "\"schema_version\":70000"), "invalid value: integer `70000`, expected u16"},
      {replace(text, "1760000000000", "1.7e12"), "invalid type: floating point"},
      {"nul", ""},
      {"7", "invalid type: integer `7`, expected struct EphemeralSessionHandshakeV0"},
  };
  for (const auto& c : cases) {
    const std::string got = read_hs(c.input);
    EXPECT_NE(got, "ok") << c.input;
    // Keeps an input such as `nul` from being taken for an absent handshake.
    EXPECT_NE(got, "none") << c.input;
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << c.input;
    // None of the inputs has a line break, so the line is fixed at 1 while the column is left
    // open.
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
  }
}

// Covers the indented manifest: an empty list, a peer with nothing set and a peer with everything
// set.
TEST(SmallRecords, PeersManifest) {
  EXPECT_EQ(write_peers_manifest({}), vesk_core::to_bytes("[]"));
  WgPeer bare;
  const auto one = write_peers_manifest({bare});
  // Absent values are written as null instead of being left out, and an empty allowed_ips stays on
  // one line as [].
  EXPECT_EQ(std::string(one.begin(), one.end()),
            "[\n  {\n    \"public_key\": \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",\n    \"preshared_key\": null,\n"
            "    \"endpoint\": null,\n    \"allowed_ips\": [],\n    \"persistent_keepalive\": null\n  }\n]");
  WgPeer full;
  // Gives the bytes 0, 8, 16 up to 31 * 8 = 248, which still fits a uint8_t. The first three
  // bytes, 00 08 10 in hex, become the base64 group AAgQ that is expected below.
  for (int i = 0; i < 32; ++i) full.public_key[i] = uint8_t(i * 8);
  full.preshared_key = std::array<uint8_t, 32>{};
  // The address is given with spelled-out zero groups, while the manifest must show 2001:db8::1,
  // so the text is produced from the parsed address and not copied from the input.
  full.endpoint = parse_socket_address("[2001:db8:0:0::1]:51820");
  full.allowed_ips = {"10.99.0.7/32", "fd00::/64"};
  full.persistent_keepalive = 25;
  const auto two = write_peers_manifest({full, bare});
  const std::string t(two.begin(), two.end());
  EXPECT_NE(t.find("\"public_key\": \"AAgQGCAoMDhASFBYYGhweICIkJigqLC4wMjQ2ODo8Pg=\""), std::string::npos) << t;
  // Unlike public_key, which is base64 text, the preshared key is an array with one number per
  // line.
  EXPECT_NE(t.find("\"preshared_key\": [\n      0,\n      0,"), std::string::npos);
  EXPECT_NE(t.find("      0\n    ],\n    \"endpoint\": \"[2001:db8::1]:51820\",\n"), std::string::npos);
  EXPECT_NE(t.find("\"allowed_ips\": [\n      \"10.99.0.7/32\",\n      \"fd00::/64\"\n    ],\n"), std::string::npos);
  EXPECT_NE(t.find("\"persistent_keepalive\": 25\n  },\n  {\n"), std::string::npos);
  // The manifest ends at the bracket, with no line break after it.
  EXPECT_EQ(t.back(), ']');
}

TEST(SmallRecords, ManifestValueReaders) {
  std::optional<SocketAddress> ep;
  // Each call works on the same `ep`, so a check on its content has to follow directly after the
  // call it belongs to.
  auto endpoint = [&](const std::string& s) { return read_value(s, [&](auto& r) { return read_endpoint(r, ep); }); };
  EXPECT_EQ(endpoint("\"[2001:db8::1]:51820\""), "ok");
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->v6);
  EXPECT_EQ(ep->port, 51820);
  EXPECT_EQ(socket_address_text(*ep), "[2001:db8::1]:51820");
  EXPECT_EQ(endpoint("\"198.51.100.7:51820\""), "ok");
  EXPECT_EQ(socket_address_text(*ep), "198.51.100.7:51820");
  // The numeric scope after the percent sign must survive parsing and printing.
  EXPECT_EQ(endpoint("\"[fe80::1%3]:7\""), "ok");
  EXPECT_EQ(socket_address_text(*ep), "[fe80::1%3]:7");
  // `ep` still holds the previous address at this point, so the next check shows that null clears
  // it.
  EXPECT_EQ(endpoint("null"), "ok");
  EXPECT_FALSE(ep);
  // Host names are refused. The text is 21 characters plus two quotes, so column 23 is the closing
  // quote.
  EXPECT_EQ(endpoint("\"vpn.example.org:51820\""), "invalid socket address syntax at line 1 column 23");
  EXPECT_PRED2(starts_with, endpoint("\"10.0.0.1\""), "invalid socket address syntax at line");
  // 65536 is one above the largest port, and it is reported as a syntax error, not as a number out
  // of range.
  EXPECT_PRED2(starts_with, endpoint("\"10.0.0.1:65536\""), "invalid socket address syntax at line");
  EXPECT_PRED2(starts_with, endpoint("51820"), "invalid type: integer `51820`, expected socket address at line");

  std::optional<uint16_t> ka;
  EXPECT_PRED2(starts_with, read_value("65536", [&](auto& r) { return read_keepalive(r, ka); }),
               "invalid value: integer `65536`, expected u16 at line");
  EXPECT_EQ(read_value("25", [&](auto& r) { return read_keepalive(r, ka); }), "ok");
  EXPECT_EQ(ka, 25);
  std::optional<std::array<uint8_t, 32>> psk;
  EXPECT_PRED2(starts_with, read_value("[1,2]", [&](auto& r) { return read_preshared_key(r, psk); }),
               "invalid length 2, expected an array of length 32 at line");
}

TEST(SmallRecords, BackfillRequest) {
  BackfillReq q;
  q.from = 100;
  q.to = 199;
  // handshake, zstd, by_hash, raw and max_bytes stay out of the text until they are set, while
  // headers_only and codec are written even at false and 0.
  EXPECT_EQ(write_backfill_request(q), vesk_core::to_bytes("{\"from\":100,\"to\":199,\"headers_only\":false,\"codec\":0}"));
  // A list that is set but empty is written as [], which keeps it distinct from one that was never
  // set.
  q.by_hash = std::vector<std::string>{};
  EXPECT_EQ(write_backfill_request(q),
            vesk_core::to_bytes("{\"from\":100,\"to\":199,\"headers_only\":false,\"codec\":0,\"by_hash\":[]}"));
  q.headers_only = true;
  q.codec = 2;
  q.handshake = handshake();
  q.zstd = true;
  q.by_hash = std::vector<std::string>{"ab\"c"};
  q.raw = true;
  q.max_bytes = 16777216;
  const auto full = write_backfill_request(q);
  const std::string t(full.begin(), full.end());
  EXPECT_PRED2(starts_with, t, "{\"from\":100,\"to\":199,\"headers_only\":true,\"codec\":2,\"handshake\":{\"schema_version\":1,");
  // Starts inside the handshake's last member, so it also fixes that zstd comes directly after the
  // handshake. The middle of the handshake is covered by WriteAndReadBack.
  const std::string end = "\"identity_sig\":[9,8]},\"zstd\":true,\"by_hash\":[\"ab\\\"c\"],\"raw\":true,\"max_bytes\":16777216}";
  EXPECT_EQ(t.substr(t.size() - end.size()), end);

  bool flag = false;
  EXPECT_EQ(read_value("true", [&](auto& r) { return read_flag(r, flag); }), "ok");
  EXPECT_TRUE(flag);
  EXPECT_PRED2(starts_with, read_value("1", [&](auto& r) { return read_flag(r, flag); }),
               "invalid type: integer `1`, expected a boolean at line");
  EXPECT_PRED2(starts_with, read_value("\"true\"", [&](auto& r) { return read_flag(r, flag); }),
               "invalid type: string \"true\", expected a boolean at line");
  // The first letter already commits the reader to the literal `true`, so the failure is a broken
  // word and not a wrong type.
  EXPECT_PRED2(starts_with, read_value("trux", [&](auto& r) { return read_flag(r, flag); }), "expected ident");
  std::optional<uint64_t> mb;
  EXPECT_EQ(read_value("null", [&](auto& r) { return read_max_bytes(r, mb); }), "ok");
  EXPECT_FALSE(mb);
  EXPECT_PRED2(starts_with, read_value("-1", [&](auto& r) { return read_max_bytes(r, mb); }),
               "invalid value: integer `-1`, expected u64 at line");
  std::optional<std::vector<std::string>> bh;
  EXPECT_EQ(read_value("[]", [&](auto& r) { return read_by_hash(r, bh); }), "ok");
  // An empty array must give a list without entries, not an absent list.
  ASSERT_TRUE(bh);
  EXPECT_TRUE(bh->empty());
  EXPECT_PRED2(starts_with, read_value("[1]", [&](auto& r) { return read_by_hash(r, bh); }),
               "invalid type: integer `1`, expected a string at line");
  EXPECT_PRED2(starts_with, read_value("{}", [&](auto& r) { return read_by_hash(r, bh); }),
               "invalid type: map, expected a sequence at line");
}

TEST(SmallRecords, RootsDigestAndTipProofErrors) {
  StateRoots roots;
  // Only the last byte of one root is set, so finding `,0,7]` right before event_log_root shows
  // both the byte order and the place of dex_state_root.
  roots.dex_state_root[31] = 7;
  const std::string t = write_state_roots(roots);
  EXPECT_PRED2(starts_with, t, "{\"wallet_state_root\":[0,0,");
  EXPECT_NE(t.find(",0,7],\"event_log_root\":[0,"), std::string::npos);
  EXPECT_NE(t.find("],\"contract_state_root\":[0,"), std::string::npos);
  EXPECT_EQ(t.back(), '}');

  std::array<uint8_t, 32> d{};
  auto hex = [&](const std::string& text) {
    return read_value(text, [&](auto& r) { return read_hex_digest32(r, d); });
  };
  // 64 digits make the 32 bytes, and both letter cases must give 0xAA.
  EXPECT_EQ(hex("\"" + std::string(64, 'A') + "\""), "ok");
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_EQ(hex("\"" + std::string(64, 'a') + "\""), "ok");
  EXPECT_EQ(d[31], 0xAA);
  EXPECT_PRED2(starts_with, hex("\"" + std::string(62, 'a') + "\""), "blake3 hex must decode to 32 bytes, got 31 at line");
  EXPECT_PRED2(starts_with, hex("\"" + std::string(66, 'a') + "\""), "blake3 hex must decode to 32 bytes, got 33 at line");
  // An odd digit count is reported as such, ahead of the length: 62 and 66 digits give 31 and 33
  // bytes, but 63 give no whole number of bytes.
  EXPECT_PRED2(starts_with, hex("\"" + std::string(63, 'a') + "\""), "Odd number of digits at line");
  // Two bad digits plus 62 good ones make 64, so the length is right and the character itself is
  // what gets reported.
  EXPECT_PRED2(starts_with, hex("\"zz" + std::string(62, 'a') + "\""), "Invalid character 'z' at position 0 at line");
  EXPECT_PRED2(starts_with, hex("[1,2]"), "invalid type: sequence, expected a string");

  using K = TipProofError::Kind;
  // One error object is reused, so fields from earlier kinds stay filled in. debug_string must
  // print only those that belong to the current kind; Blake3Mismatch comes out bare although
  // expected and got still hold 32 and 31.
  TipProofError e;
  e.kind = K::WrongVersion;
  e.expected = 0;
  e.got = 1;
  EXPECT_EQ(debug_string(e), "WrongVersion { expected: 0, got: 1 }");
  e.kind = K::WrongNetworkId;
  e.expected_id = {1, 2};
  e.got_id = {3};
  EXPECT_EQ(debug_string(e), "WrongNetworkId { expected: [1, 2], got: [3] }");
  e.kind = K::SigLengthMismatch;
  e.expected = 32;
  e.got = 31;
  // flavor has not been assigned so far, so the name printed here is the one a new TipProofError
  // starts with.
  EXPECT_EQ(debug_string(e), "SigLengthMismatch { flavor: Blake3Fingerprint, expected: 32, got: 31 }");
  e.kind = K::NotImplemented;
  e.flavor = TipProofFlavor::StarkRecursive;
  EXPECT_EQ(debug_string(e), "NotImplemented(StarkRecursive)");
  e.kind = K::Blake3Mismatch;
  EXPECT_EQ(debug_string(e), "Blake3Mismatch");
  e.kind = K::SqiSignBackend;
  // Quotes and the line break must come out escaped, as in a string literal.
  e.backend = "bad \"key\"\n";
  EXPECT_EQ(debug_string(e), "SqiSignBackend(\"bad \\\"key\\\"\\n\")");
}
