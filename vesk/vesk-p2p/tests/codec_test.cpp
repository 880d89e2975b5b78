// Varints, protobuf, base58, peer ids and multiaddresses against vectors from the
// libp2p peer-id reference text and js-libp2p (@libp2p/peer-id, @multiformats/multiaddr).
#include <gtest/gtest.h>

#include "vesk_core/hex.hpp"
#include "vesk_p2p/codec.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/multiaddr.hpp"
#include "yamux.hpp"

namespace vesk_p2p {
namespace {

// The decoder's result is dereferenced without a check, so pass only well-formed hex literals
// here.
Bytes unhex(std::string_view h) { return *vesk_core::hex_decode(h); }

TEST(Varint, RoundTripAndRejects) {
  // The values sit on the edges of the seven-bit groups: 127 is the last to fit one byte, 128 the
  // first to need two, 16383 the last of two and 16384 the first of three. 2^63 - 1 fills nine
  // groups, the longest form accepted.
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 300ull, 16383ull, 16384ull, (1ull << 63) - 1}) {
    Bytes b;
    put_uvarint(b, v);
    EXPECT_EQ(b.size(), uvarint_size(v));
    auto r = read_uvarint(b);
    ASSERT_EQ(r.status, VarintStatus::Ok) << v;
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.length, b.size());
    // Cutting the last byte leaves one whose continuation bit is set, so the reader must ask for
    // more input, not call it invalid. A one-byte varint has only the empty prefix, which is
    // checked below.
    if (b.size() > 1) {
      EXPECT_EQ(read_uvarint(ByteSpan(b).first(b.size() - 1)).status, VarintStatus::Incomplete);
    }
  }
  // 300 is 2 * 128 + 44: the low group 0x2c goes first with the continuation bit, giving ac, then
  // 02.
  EXPECT_EQ(unhex("ac02"), ([] { Bytes b; put_uvarint(b, 300); return b; })());
  EXPECT_EQ(read_uvarint(unhex("8000")).status, VarintStatus::Invalid);  // not minimal
  EXPECT_EQ(read_uvarint(unhex("ffffffffffffffffff01")).status, VarintStatus::Invalid);  // > 9 bytes
  EXPECT_EQ(read_uvarint({}).status, VarintStatus::Incomplete);
}

TEST(Protobuf, ReaderSkipsUnknownAndStopsOnTruncation) {
  ProtoWriter w;
  w.varint(1, 150);
  w.string(2, "testing");
  w.bytes(9, unhex("0102"));
  Bytes b = w.take();
  // A tag is the field number shifted left by three, plus the wire type: field 1 as a varint is
  // 08. 150 is 128 + 22, so it follows as 96 01.
  EXPECT_EQ(vesk_core::hex_encode(ByteSpan(b).first(3)), "089601");
  ProtoReader r(b);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.as_varint(), 150u);
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.as_string(), "testing");
  // The value of field 9 is never taken; the next call must still step over it to the end of the
  // input.
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.field(), 9u);
  EXPECT_FALSE(r.next());
  // next() returns false at a proper end and on malformed input alike; only ok() tells the two
  // apart.
  EXPECT_TRUE(r.ok());
  for (auto bad : {"0a05616263", "0b", "00", "0aff"}) {  // truncated, group, field 0, bad length
    Bytes in = unhex(bad);
    ProtoReader x(in);
    while (x.next()) {
    }
    EXPECT_FALSE(x.ok()) << bad;
  }
}

TEST(Base58, KnownValues) {
  EXPECT_EQ(base58_encode(vesk_core::as_bytes("hello world")), "StV1DL6CwTryKyV");
  // Each leading zero byte becomes one leading '1', so the two zeros here must survive both
  // directions.
  EXPECT_EQ(base58_encode(unhex("0000287fb4cd")), "11233QC4");
  EXPECT_EQ(*base58_decode("11233QC4"), unhex("0000287fb4cd"));
  // These four characters are the ones the base58 alphabet leaves out.
  EXPECT_FALSE(base58_decode("0OIl"));
  EXPECT_EQ(base58_encode({}), "");
}

// The Ed25519 example of the libp2p peer-id reference text.
constexpr char kSpecKey[] = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr char kSpecId[] = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(PeerId, SpecVectorsAndForms) {
  auto key = decode_public_key(unhex(kSpecKey));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->type, KeyType::Ed25519);
  EXPECT_EQ(encode_public_key(*key), unhex(kSpecKey));
  auto id = PeerId::from_public_key(unhex(kSpecKey));
  EXPECT_EQ(id.to_base58(), kSpecId);
  EXPECT_EQ(*PeerId::parse(kSpecId), id);
  // CIDv1 text form (as js-libp2p prints it) and an RSA-era sha2-256 id.
  EXPECT_EQ(*PeerId::parse("bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6"), id);
  auto qm = PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(qm);
  // 12 20 announces a sha2-256 digest of 32 bytes.
  EXPECT_EQ(vesk_core::hex_encode(qm->bytes()), "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  // The encoded key is 36 bytes, short enough to be carried whole inside the id, so it can be read
  // back without asking the peer.
  EXPECT_EQ(*id.embedded_public_key(), unhex(kSpecKey));
  for (auto bad : {"", "12D3KooW", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "0OIl", "bafz"})
    EXPECT_FALSE(PeerId::parse(bad)) << bad;
  EXPECT_FALSE(decode_public_key(unhex("0801120301")));  // Ed25519 key of 3 bytes
  // Keys longer than 42 bytes are named by their sha2-256 (digest from hashlib).
  Bytes long_key(50);
  for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = uint8_t(i);
  EXPECT_EQ(vesk_core::hex_encode(PeerId::from_public_key(long_key).bytes()),
            "1220a622e13829e488422ee72a5fc92cb11d25c3d0f185a1384b8138df5074c983bf");
  long_key[49] ^= 1;
  EXPECT_NE(PeerId::from_public_key(long_key), PeerId::from_public_key(Bytes(50, 0)));
  // Peer id texts are bounded before any decoding.
  EXPECT_FALSE(PeerId::parse(std::string(kMaxPeerIdText + 1, '2')));
}

TEST(PeerId, SeededKeysAreDeterministic) {
  auto a = peer_id_string(vesk_core::as_bytes("node-a"));
  EXPECT_EQ(a, peer_id_string(vesk_core::as_bytes("node-a")));
  EXPECT_NE(a, peer_id_string(vesk_core::as_bytes("node-b")));
  // Every Ed25519 id starts with the same header bytes before the key, which fixes these first
  // characters whatever the seed.
  EXPECT_EQ(a.substr(0, 8), "12D3KooW");
  EXPECT_NE(PeerId::random(), PeerId::random());
}

TEST(Multiaddr, TextAndBinaryMatchJsLibp2p) {
  struct Case { const char* text; const char* bin; };
  // Each part is a varint protocol code and then its value: tcp is 06 with a big-endian port (0fa1
  // is 4001), dns4 is 36 with a length byte (0b for the 11 characters), and quic-v1 is cd03 with
  // no value.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip6/::1/tcp/80/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "2900000000000000000000000000000001060050a503260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"},
      {"/dns4/example.com/tcp/443", "360b6578616d706c652e636f6d0601bb"},
      {"/ip4/1.2.3.4/udp/9/quic-v1", "040102030491020009cd03"},
  };
  for (auto& c : cases) {
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(vesk_core::hex_encode(m->to_bytes()), c.bin);
    EXPECT_EQ(m->to_string(), c.text);
    auto back = Multiaddr::from_bytes(unhex(c.bin));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
  // Relies on the second case being the one that ends in a peer id; keep its place when adding
  // cases.
  auto m = *Multiaddr::parse(cases[1].text);
  EXPECT_EQ(m.peer_id()->to_base58(), kSpecId);
  EXPECT_EQ(m.without_peer_id().to_string(), "/ip6/::1/tcp/80");
  EXPECT_EQ(m.first_ip().value(), "::1");
  // The older /ipfs name is accepted on input but printed as /p2p.
  EXPECT_EQ(Multiaddr::parse("/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")->to_string(),
            "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto t = Multiaddr::parse("/dns4/example.com/tcp/443")->tcp_target();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_dns);
  EXPECT_FALSE(Multiaddr::parse("/ip4/1.2.3.4/udp/9/quic-v1")->tcp_target());
}

TEST(Multiaddr, RejectsMalformed) {
  for (auto bad : {"", "ip4/1.2.3.4", "/ip4/1.2.3", "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/",
                   "/ip4/1.2.3.4/tcp/-1", "/foo/1", "/p2p/notapeer", "/ip4/1.2.3.4//tcp/1", "/dns4",
                   "/dns/a\x1d"})
    EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
  // Binary: unknown code, truncated value, trailing garbage, an empty dns name (found
  // by fuzzing: it had no text form); the lenient form skips.
  for (auto bad : {"8f8f03", "047f0000", "047f00000106", "360b6578", "360004ff2f2ea1"}) {
    EXPECT_FALSE(Multiaddr::from_bytes(unhex(bad))) << bad;
    EXPECT_FALSE(Multiaddr::from_bytes_lenient(unhex(bad))) << bad;
  }
  std::string many;
  // The loop runs to the limit inclusive, so it builds one part too many.
  for (size_t i = 0; i <= kMaxMultiaddrParts; ++i) many += "/ws";
  EXPECT_FALSE(Multiaddr::parse(many));
  Bytes many_bin;
  for (size_t i = 0; i <= kMaxMultiaddrParts; ++i) vesk_core::append(many_bin, unhex("dd03"));  // /ws
  EXPECT_FALSE(Multiaddr::from_bytes(many_bin));
  // Each /ws takes two bytes, so this prefix holds exactly the permitted number of parts. Its
  // success shows that the count alone caused the refusal above.
  EXPECT_TRUE(Multiaddr::from_bytes(ByteSpan(many_bin).first(2 * kMaxMultiaddrParts)));
}

TEST(Yamux, HeaderLayout) {
  uint8_t buf[yamux::kHeaderSize];
  yamux::encode_header(buf, {yamux::kWindowUpdate, yamux::kSyn | yamux::kFin, 3, 0x40000});
  // In order: version 00, type 01, flags 0005 (SYN 1 and FIN 4), stream id 3 and length 0x40000,
  // all big-endian.
  EXPECT_EQ(vesk_core::hex_encode(ByteSpan(buf, 12)), "000100050000000300040000");
  EXPECT_EQ(yamux::decode_header(ByteSpan(buf, 12))->stream_id, 3u);
  buf[0] = 1;  // version
  EXPECT_FALSE(yamux::decode_header(ByteSpan(buf, 12)));
  // The version is restored first, so that the type is the only thing wrong with the next header.
  buf[0] = 0;
  buf[1] = 4;  // type
  EXPECT_FALSE(yamux::decode_header(ByteSpan(buf, 12)));
}

}  // namespace
}  // namespace vesk_p2p
