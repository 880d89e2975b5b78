// Header-only decoding of block records: the MessagePack body (keys, forms, skipped
// values, nesting), the legacy JSON form and the frames decode_with opens.
#include <gtest/gtest.h>
#include <zstd.h>

#include <utility>

#include "ormek_header/header_codec.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/header_only.hpp"
#include "ormek_record/record.hpp"

using ormek_header::OrmekBlockHeaderV0;
using ormek_header::SigScheme;
using ormek_record::decode_header_only_json_bytes;
using ormek_record::decode_header_only_msgpack;
using ormek_record::decode_with;
using vesk_core::Bytes;

namespace {

// Builds block records piece by piece and checks which ones the header-only decoders accept, and
// with which message they refuse the rest. One filled header is encoded as a named MessagePack map
// and cut into key and value pieces; a test swaps or adds pieces, joins them again and wraps the
// result as a block record. Helpers that write single MessagePack items supply the replacement
// pieces, including deliberately incomplete ones. The JSON test wraps the same header in text, and
// the last test puts such bodies into compressed frames for decode_with. Accepted records are in
// several places compared with the starting header field by field.
template <size_t N>
std::array<uint8_t, N> pat(unsigned mul, unsigned add) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t((i * mul + add) % 256);
  return a;
}

// The byte patterns differ from field to field, so a decoder that put one hash in the place of
// another would fail the equality checks. The optional topology_commitment and the extensions are
// filled on purpose: the positional test needs to see them disappear when their elements are cut
// off.
OrmekBlockHeaderV0 header() {
  OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = 4242;
  h.parent_hash = pat<32>(3, 1);
  h.merge_parents = {pat<32>(5, 9)};
  h.timestamp_ms = 1760000000123ull;
  h.nonce_sqisign.bytes = {1, 2, 3, 4, 5};
  h.vdf_input = pat<32>(7, 3);
  h.vdf_proof = {{1, 2}, {3}, 5};
  h.difficulty = 1000;
  h.wallet_state_root = pat<32>(11, 4);
  h.state_transition_proof = {{8, 9}, pat<32>(29, 9)};
  h.tx_count = 3;
  h.veskc_artifact_proof = {pat<32>(37, 11), {}, {9}, pat<32>(1, 1)};
  h.sig_scheme = SigScheme::Ed25519Hot;
  h.producer = pat<32>(41, 12);
  h.topology_commitment = pat<32>(43, 2);
  h.extensions = {{7, {1, 2}}};
  return h;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives the complete encoding of one string, head and text. It serves both as a piece of a record
// and as the form in which Entries looks up its keys. The sink writes into out, so it is finished
// before out is returned.
Bytes str(std::string_view s) {
  Bytes out;
  vesk_codec::Sink sink(out);
  vesk_codec::MpWriter(sink, vesk_codec::Form::Named).str(s);
  sink.finish();
  return out;
}
Bytes bin(const Bytes& b) {
  Bytes out;
  vesk_codec::Sink sink(out);
  vesk_codec::MpWriter(sink, vesk_codec::Form::Named).bin(b);
  sink.finish();
  return out;
}
// Writes the head alone: the caller has to append n elements. Leaving them out is how a test makes
// a truncated value.
Bytes array_head(uint32_t n) {
  Bytes out;
  vesk_codec::Sink sink(out);
  vesk_codec::MpWriter(sink, vesk_codec::Form::Named).array(n);
  sink.finish();
  return out;
}
// Here n counts pairs, so 2n values must follow the head.
Bytes map_head(uint32_t n) {
  Bytes out;
  vesk_codec::Sink sink(out);
  vesk_codec::MpWriter(sink, vesk_codec::Form::Named).map(n);
  sink.finish();
  return out;
}

// The header's named MessagePack map as (key, value) pieces, to be changed and joined.
struct Entries {
  // Kept in the order of the encoding, because the positional test uses the values by index.
  std::vector<std::pair<Bytes, Bytes>> e;
  // Compares encoded bytes, so a key is found while it still has its str form. A miss records a
  // test failure and returns the first entry to let the test run on, which needs a non-empty list.
  // The reference is into the vector and ends when an entry is added or the list is replaced.
  Bytes& value(std::string_view key) {
    for (auto& [k, v] : e)
      if (k == str(key)) return v;
    ADD_FAILURE() << key;
    return e[0].second;
  }
  // Once a key has been overwritten through this reference, its name no longer finds the entry;
  // hold on to the reference to change it again.
  Bytes& key(std::string_view key) {
    for (auto& [k, v] : e)
      if (k == str(key)) return k;
    ADD_FAILURE() << key;
    return e[0].first;
  }
  // The pair count comes from the list, so added entries are counted in the head without further
  // work.
  Bytes join() const {
    Bytes out = map_head(uint32_t(e.size()));
    // The braced list holds copies, so out can be both an input and the target.
    for (const auto& [k, v] : e) out = cat({out, k, v});
    return out;
  }
};

// Cuts the encoding by offsets: each position is the total size minus what the reader has left.
// The reader is used for the boundaries, and the pieces are exact copies of the encoded bytes.
Entries entries(const OrmekBlockHeaderV0& h) {
  Bytes all = vesk_codec::to_msgpack(h, vesk_codec::Form::Named);
  vesk_codec::MpReader r(all);
  vesk_codec::MpHead m;
  EXPECT_TRUE(r.next(m));
  Entries out;
  // Past the map head, where the first key starts.
  size_t at = all.size() - r.remaining();
  for (uint32_t i = 0; i < m.len; ++i) {
    vesk_codec::MpHead k;
    EXPECT_TRUE(r.next(k));
    // Reading the key has moved the reader over its text too, so this offset ends the key and
    // starts the value.
    size_t v = all.size() - r.remaining();
    // Passes over a whole value with everything nested in it, so arrays and maps stay one piece.
    EXPECT_TRUE(r.skip_value());
    size_t end = all.size() - r.remaining();
    out.e.emplace_back(Bytes(all.begin() + long(at), all.begin() + long(v)), Bytes(all.begin() + long(v), all.begin() + long(end)));
    at = end;
  }
  return out;
}

// A block record body {header, transition, events} around a header map.
Bytes block(const Bytes& header_map, const Bytes& transition = str("t"), const Bytes& events = array_head(0)) {
  return cat({map_head(3), str("header"), header_map, str("transition"), transition, str("events"), events});
}

// Folds success and failure into one string, so that a table needs a single column for what it
// expects.
std::string outcome(const Bytes& body) {
  auto r = decode_header_only_msgpack(body);
  return r.ok() ? "decoded" : r.error().message;
}

Bytes frame_v1(const Bytes& body, uint64_t height) {
  // ZSTD_compressBound is the worst case for this input size, so compression has room; the buffer
  // is then cut to the length really written. No dictionary is used, unlike the version 2 frames
  // below.
  Bytes z(ZSTD_compressBound(body.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 3));
  return ormek_record::frame(1, height, z);
}

}  // namespace

TEST(HeaderOnlyMsgpack, BlockRecordMaps) {
  const auto h = header();
  const Bytes hm = entries(h).join();
  auto r = decode_header_only_msgpack(block(hm));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->header, h);
  struct Case {
    const char* what;
    Bytes body;
    // An empty string means that some error is expected, with its text left open.
    const char* want;
  };
  // The header is found by name or by index 0, in a map or as the one element of an array. Cutting
  // events short works through the head: it promises three elements and the body ends there, so
  // reading the first marker fails. 0xc1 is the one marker MessagePack never assigns, so even a
  // skipped value may not contain it.
  const Case cases[] = {
      {"header last", cat({map_head(3), str("events"), array_head(0), str("transition"), str("x"), str("header"), hm}),
       "decoded"},
      {"further keys", cat({map_head(2), str("zz"), map_head(1), str("a"), array_head(0), str("header"), hm}), "decoded"},
      {"integer key 0", cat({map_head(1), Bytes{0x00}, hm}), "decoded"},
      {"bin key", cat({map_head(1), bin({'h', 'e', 'a', 'd', 'e', 'r'}), hm}), "decoded"},
      {"key Header", cat({map_head(1), str("Header"), hm}), "missing field `header`"},
      {"header twice", cat({map_head(2), str("header"), hm, str("header"), hm}), "duplicate field `header`"},
      {"array of the header", cat({array_head(1), hm}), "decoded"},
      {"empty array", array_head(0), "invalid length 0, expected struct HeaderOnly with 1 element"},
      {"positional block", cat({array_head(3), hm, str("t"), array_head(0)}), "array had incorrect length, expected 1"},
      // A skipped str is not checked for UTF-8.
      {"transition not UTF-8", block(hm, Bytes{0xa2, 0xff, 0xfe}), "decoded"},
      // Skipped values must be complete.
      {"events cut short", block(hm, str("t"), array_head(3)), "IO error while reading marker: failed to fill whole buffer"},
      {"0xc1 in events", block(hm, str("t"), cat({array_head(1), Bytes{0xc1}})), ""},
  };
  for (const auto& c : cases) {
    std::string got = outcome(c.body);
    if (std::string(c.want).empty())
      EXPECT_NE(got, "decoded") << c.what;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
  // Bytes after the record are not looked at.
  Bytes tail = block(hm);
  // An unassigned marker would be an error if it were read, so success shows that decoding stops
  // at the end of the record.
  tail.push_back(0xc1);
  EXPECT_EQ(outcome(tail), "decoded");
}

TEST(HeaderOnlyMsgpack, HeaderKeysAndFieldForms) {
  const auto h = header();
  // Starts from fresh entries for every case, so one replacement cannot affect the next.
  auto with = [&](const char* key, Bytes value) {
    Entries e = entries(h);
    e.value(key) = std::move(value);
    return outcome(block(e.join()));
  };
  auto ed = [](std::initializer_list<uint8_t> b) { return Bytes(b); };
  const auto p32 = h.parent_hash;
  Bytes as_bin32 = bin(Bytes(p32.begin(), p32.end()));
  Bytes mixed = array_head(32);  // alternately uint 8 and non-negative int 8
  // int 8 (0xd0) holds non-negative values up to 127 only, so a larger byte has to go out as uint
  // 8 (0xcc). With this header the first two elements are 1 and 4, written as d0 01 and cc 04.
  for (size_t i = 0; i < 32; ++i) {
    if (i % 2) mixed.insert(mixed.end(), {0xcc, p32[i]});
    else if (p32[i] < 128) mixed.insert(mixed.end(), {0xd0, p32[i]});
    else mixed.insert(mixed.end(), {0xcc, p32[i]});
  }
  Bytes minus = array_head(32);  // the first element the negative fixint -1
  minus.push_back(0xff);
  // Fills the array up to 32 elements, so its length cannot be what gets it refused.
  minus.insert(minus.end(), 31, 0x01);
  struct Case {
    const char* key;
    Bytes value;
    const char* want;
  };
  // A bin is accepted where a sequence is expected: empty it gives an empty list, while the byte 1
  // in merge_parents stands where a 32-byte hash is due. Integer width does not matter for
  // version, as a uint 64 holding 1 passes, but a float 64 holding 1.0 does not. An enum is given
  // by name, by index, or as a map of exactly one entry whose value is nil.
  const Case cases[] = {
      {"parent_hash", as_bin32, "decoded"},
      {"parent_hash", mixed, "decoded"},
      {"parent_hash", minus, "invalid value: integer `-1`, expected u8"},
      {"parent_hash", bin(Bytes(31, 1)), "invalid length 31, expected an array of length 32"},
      {"network_id", bin(Bytes(8, 1)), "decoded"},
      {"nonce_sqisign", bin({}), "decoded"},
      {"nonce_sqisign", array_head(0), "decoded"},
      {"merge_parents", bin({}), "decoded"},
      {"merge_parents", bin({1}), ""},
      {"extensions", bin({}), "decoded"},
      {"version", ed({0xcf, 0, 0, 0, 0, 0, 0, 0, 1}), "decoded"},
      {"version", ed({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}), "invalid type: floating point `1.0`, expected u16"},
      {"topology_commitment", ed({0xc0}), "decoded"},
      {"topology_commitment", array_head(0), "invalid length 0, expected an array of length 32"},
      {"sig_scheme", str("Ed25519Hot"), "decoded"},
      {"sig_scheme", bin({'E', 'd', '2', '5', '5', '1', '9', 'H', 'o', 't'}), "decoded"},
      {"sig_scheme", ed({0x02}), "decoded"},
      {"sig_scheme", cat({map_head(1), str("Ed25519Hot"), ed({0xc0})}), "decoded"},
      {"sig_scheme", cat({map_head(1), ed({0x02}), ed({0xc0})}), "decoded"},
      {"sig_scheme", cat({map_head(1), str("Ed25519Hot"), ed({0x00})}), ""},
      {"sig_scheme", map_head(0), ""},
      {"sig_scheme", cat({map_head(2), str("Ed25519Hot"), ed({0xc0}), str("SqiSign5"), ed({0xc0})}), ""},
      {"sig_scheme", ed({0x04}), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"sig_scheme", ed({0xd0, 0x02}), ""},
      {"sig_scheme", str("ed25519hot"), ""},
  };
  // These cases show acceptance alone; what the fields then hold is compared after the loop.
  for (const auto& c : cases) {
    std::string got = with(c.key, c.value);
    if (std::string(c.want).empty())
      EXPECT_NE(got, "decoded") << c.key << " " << vesk_core::Bytes(c.value).size();
    else
      EXPECT_EQ(got, c.want) << c.key;
  }
  // The same bytes from a bin and from an array of integers.
  Entries e = entries(h);
  e.value("nonce_sqisign") = bin(h.nonce_sqisign.bytes);
  e.value("parent_hash") = as_bin32;
  auto r = decode_header_only_msgpack(block(e.join()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->header, h);

  // Integer keys: 3 as uint 8 names parent_hash, as int 8 it is refused; 24 is unknown.
  e = entries(h);
  // Stays bound to the same entry for both integer forms, and must not be used after e is assigned
  // again.
  Bytes& key3 = e.key("parent_hash");
  key3 = ed({0xcc, 0x03});
  r = decode_header_only_msgpack(block(e.join()));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->header, h);
  key3 = ed({0xd0, 0x03});
  EXPECT_NE(outcome(block(e.join())), "decoded");
  e = entries(h);
  // 0x18 is the fixint 24, one past the last field index 23. Its value is an array, so the skip
  // has to cover nested content as well.
  e.e.emplace_back(ed({0x18}), cat({array_head(1), str("skipped")}));
  EXPECT_EQ(outcome(block(e.join())), "decoded");
}

TEST(HeaderOnlyMsgpack, PositionalHeaderLengths) {
  const auto h = header();
  Bytes all = vesk_codec::to_msgpack(h, vesk_codec::Form::Positional);
  // The positional form of 24 elements, cut to n.
  auto cut = [&](size_t n) {
    // Takes the map's values in their order as positional elements, which works because both forms
    // list the fields in the same order. Index 24 is filled with nil, so the 25-element array is
    // complete and fails for its length alone.
    Entries e = entries(h);
    Bytes out = array_head(uint32_t(n));
    for (size_t i = 0; i < n; ++i) out = cat({out, i < 24 ? e.e[i].second : Bytes{0xc0}});
    return out;
  };
  EXPECT_EQ(outcome(block(cut(24))), "decoded");
  auto r = decode_header_only_msgpack(block(cut(21)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  // The three missing elements are trailing ones that may be absent; these two were set in the
  // source header, so empty values prove they were not read.
  EXPECT_FALSE(r->header.topology_commitment.has_value());
  EXPECT_TRUE(r->header.extensions.empty());
  EXPECT_EQ(outcome(block(cut(25))), "array had incorrect length, expected 24");
  // The message counts the first missing element too: 4 present gives 5, and below 16 present
  // gives 17.
  EXPECT_EQ(outcome(block(cut(4))), "invalid length 5, expected struct OrmekBlockHeaderV0 with 24 elements");
  EXPECT_EQ(outcome(block(cut(16))), "invalid length 17, expected struct OrmekBlockHeaderV0 with 24 elements");
  // The encoder's own positional output, as a check on the hand-assembled arrays.
  EXPECT_EQ(outcome(block(all)), "decoded");
}

TEST(HeaderOnlyMsgpack, NestingBudget) {
  const Bytes hm = entries(header()).join();
  // Gives n levels: n - 1 arrays of one element around an empty one, so nested(3) is 91 91 90.
  auto nested = [](size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(i + 1 < n ? 0x91 : 0x90);
    return out;
  };
  // The block map is the first of the 1,023 levels.
  EXPECT_EQ(outcome(block(hm, str("t"), nested(1022))), "decoded");
  // 1 + 1,023 = 1,024 levels, one over the budget, though the value is skipped.
  EXPECT_EQ(outcome(block(hm, str("t"), nested(1023))), "depth limit exceeded");
}

TEST(HeaderOnlyJson, LegacyRecords) {
  const auto h = header();
  std::string ht = vesk_codec::to_json_string(h);
  struct Case {
    std::string text;
    const char* want;
  };
  // Unlike the MessagePack decoder, this one refuses text after the record. Skipped values are
  // still parsed: the closing brace right after "a": stands where a value is due. The 300 nested
  // brackets show that skipping copes with that depth.
  const Case cases[] = {
      {R"({"header":)" + ht + R"(,"transition":{"a":[1,{"b":null}]},"events":[]})", "decoded"},
      {R"({"events":[[[[]]]],"transition":"x","header":)" + ht + "}", "decoded"},
      {R"({"transition":)" + std::string(300, '[') + std::string(300, ']') + R"(,"header":)" + ht + "}", "decoded"},
      {"[" + ht + "]", "decoded"},
      {R"({"header":)" + ht + R"(,"transition":{"a":})", "expected value"},
      {R"({"header":)" + ht + R"(,"header":)" + ht + "}", "duplicate field `header`"},
      {R"({"header":)" + ht + "} x", "trailing characters"},
      {"[]", "invalid length 0, expected struct HeaderOnly with 1 element"},
      {"[" + ht + ",1]", "trailing characters"},
      {R"({"Header":)" + ht + "}", "missing field `header`"},
  };
  for (const auto& c : cases) {
    auto r = decode_header_only_json_bytes(vesk_codec::as_span(c.text));
    std::string got = r.ok() ? "decoded" : r.error().message;
    // Compares the start of the message only, so an error may carry more text after the expected
    // part.
    EXPECT_EQ(got.substr(0, std::string(c.want).size()), c.want) << c.text.substr(0, 40) << " -> " << got;
    if (r.ok()) {
      EXPECT_EQ(r->header, h);
    }
  }
}

TEST(DecodeWith, RecordForms) {
  const auto h = header();
  const Bytes body = block(entries(h).join());
  auto v2 = ormek_record::c::v2_compress(body);
  ASSERT_TRUE(v2.ok());
  const Bytes framed2 = ormek_record::frame(2, h.height, *v2);
  const Bytes framed1 = frame_v1(body, h.height);
  std::string json = R"({"header":)" + vesk_codec::to_json_string(h) + R"(,"transition":null,"events":[]})";
  const Bytes json_record(json.begin(), json.end());

  // The same header must come back from both compressed versions and from bare JSON without a
  // frame.
  for (const Bytes* rec : {&framed1, &framed2, &json_record}) {
    auto d = decode_with(*rec);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->header, h);
  }
  Bytes v3 = framed2;
  // Byte 1 of a frame is its version; 1 and 2 are the ones accepted here.
  v3[1] = 3;
  Bytes v0 = framed2;
  v0[1] = 0;
  Bytes nine(framed2.begin(), framed2.begin() + 9);
  Bytes damaged = framed1;
  // XOR with a non-zero value is sure to change the byte. Its position follows the frame's length,
  // so changing header() moves the damage.
  damaged[damaged.size() / 2] ^= 0x5a;
  Bytes v1_with_v2_payload = framed2;
  v1_with_v2_payload[1] = 1;  // the frame names a dictionary this version does not give
  Bytes other = json_record;
  // The JSON record starts with an opening brace; with another first byte it is neither JSON nor a
  // frame.
  other[0] = 'H';
  Bytes empty_frame = ormek_record::frame(1, 5, {});
  Bytes bad_json = json_record;
  // Drops the closing brace, so the header itself is intact but the record is incomplete.
  bad_json.pop_back();
  for (const Bytes& rec : {Bytes{}, v3, v0, nine, damaged, v1_with_v2_payload, other, empty_frame, bad_json})
    EXPECT_FALSE(decode_with(rec).has_value()) << rec.size();
  // A body that inflates but is no block record.
  const Bytes not_block = frame_v1(str("header"), 1);
  EXPECT_FALSE(decode_with(not_block).has_value());
}
