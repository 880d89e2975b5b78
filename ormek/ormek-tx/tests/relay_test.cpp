/*
 * Checks the byte layouts of RelayedTx and StemWireMsg against messages put together by hand from
 * small helpers, so that encoder and decoder cannot drift together unnoticed. A relayed
 * transaction is wrapped into an id, the BLAKE3 of its encoding, and those bytes; the stem message
 * then carries both behind a fixed header. For the two types the tests cover exact bytes, the way
 * back to an equal value, and the error text for malformed input.
 */
#include <gtest/gtest.h>

#include "ormek_tx/relay.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_tx {
namespace {

// Fixed eight bytes, low byte first, as used for lengths, counts and plain 64-bit fields.
Bytes le64(uint64_t v) {
  Bytes b(8);
  vesk_core::store_le64(b.data(), v);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A string is its byte length in eight bytes and then the bytes with no terminator: "to" takes 10
// bytes, and an empty string still takes 8.
Bytes text(std::string_view s) { return cat({le64(s.size()), Bytes(s.begin(), s.end())}); }
// Four bytes, low byte first; the casts keep the lowest eight bits of each shift. The layouts use
// it for variant indices.
Bytes u32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The last list holds one absent and one present entry, so that both forms of an optional appear
// in the encoding.
UnshieldRequest sample_unshield() {
  return UnshieldRequest{"to", 100000, "an", "nu", {"c1"}, "ab", 5, {std::nullopt, std::string("n")}};
}

TEST(RelayedTx, Layouts) {
  // 300 is 0x012c, so the length fills two bytes and shows their order: 2c, then 01. The total is
  // 4 for the variant index, 8 for the length and 300 of text, which makes 312.
  std::string json(300, 'x');
  Bytes tx = RelayedTx::encode(RelayedSignedJson{Bytes(json.begin(), json.end())});
  ASSERT_EQ(tx.size(), 312u);
  EXPECT_EQ(Bytes(tx.begin(), tx.begin() + 12), (Bytes{0, 0, 0, 0, 0x2c, 0x01, 0, 0, 0, 0, 0, 0}));

  Bytes un = RelayedTx::encode(RelayedShielded{sample_unshield()});
  // Index 1 picks the shielded form and 3 the unshield request inside it. Amounts travel as
  // decimal text, so 100000 is a six-character string and not an integer field. In the closing
  // list the count 2 is followed by a lone 0 for the absent entry and by 1 plus the text for the
  // present one.
  Bytes want = cat({u32(1), u32(3), text("to"), text("100000"), text("an"), text("nu"), le64(1), text("c1"),
                    text("ab"), text("5"), le64(2), Bytes{0}, Bytes{1}, text("n")});
  EXPECT_EQ(un, want);

  Bytes ss = RelayedTx::encode(RelayedShielded{ShieldedSendRequest{"a", "n", {}, {}, 0, "", {}}});
  // Empty lists and strings are not left out: each is written as a zero length, which keeps the
  // later fields in place.
  EXPECT_EQ(ss, cat({u32(1), u32(2), text("a"), text("n"), le64(0), le64(0), text("0"), text(""), le64(0)}));

  Bytes reg = RelayedTx::encode(RelayedShielded{RegisterRequest{"w", "s", "e", 1, "g", std::nullopt, std::string("p"), 7}});
  // The two number encodings meet here: the 1 goes out as text, the closing 7 as eight raw bytes.
  EXPECT_EQ(reg, cat({u32(1), u32(0), text("w"), text("s"), text("e"), text("1"), text("g"), Bytes{0}, Bytes{1},
                      text("p"), le64(7)}));
}

TEST(RelayedTx, RoundTripAndIdentity) {
  // Chosen for the edges: empty JSON, the largest 128-bit and 64-bit values, and an empty string
  // beside an absent one, which must not turn into each other on the way back.
  const RelayedTx samples[] = {
      RelayedSignedJson{},
      RelayedSignedJson{Bytes{'{', '}'}},
      RelayedShielded{RegisterRequest{"w", "s", "e", ~u128(0), "g", std::string(""), std::nullopt, UINT64_MAX}},
      RelayedShielded{ShieldRequest{"f", 1, "cm", 2, "sig", 3, std::string("nc"), std::nullopt, std::string("pk")}},
      RelayedShielded{ShieldedSendRequest{"a", "n", {"x", "y"}, {"c"}, 9, "00ff", {std::nullopt}}},
      RelayedShielded{sample_unshield()},
  };
  for (const RelayedTx& t : samples) {
    auto [id, bytes] = RelayedTx::wrap(t);
    EXPECT_EQ(id, vesk_blake3::hash(bytes));
    EXPECT_EQ(bytes, RelayedTx::encode(t));
    auto back = RelayedTx::decode(bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, t);
    // Any changed byte changes the id.
    for (size_t i = 0; i < bytes.size(); i += 3) {
      Bytes b = bytes;
      b[i] ^= 1;
      EXPECT_NE(vesk_blake3::hash(b), id);
    }
  }
}

TEST(RelayedTx, DecodeFailures) {
  Bytes good = RelayedTx::encode(RelayedShielded{sample_unshield()});
  // A leading plus sign is accepted by the number reader: "+5" gives the amount 5.
  auto plus = cat({u32(1), u32(3), text("to"), text("+5"), text("an"), text("nu"), le64(0), text(""), text("0"), le64(0)});
  auto p = RelayedTx::decode(plus);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(std::get<UnshieldRequest>(std::get<RelayedShielded>(*p).op).amount, 5u);

  struct Row {
    Bytes in;
    std::string message;
  };
  // The byte 2 stands where the first optional's tag belongs; only 0 and 1 are valid there.
  Bytes opt_tag = cat({u32(1), u32(0), text("w"), text("s"), text("e"), text("1"), text("g"), Bytes{2}});
  Bytes bad_utf8 = cat({u32(1), u32(2), le64(1), Bytes{0xff}});
  // Several inputs stop right after the bad field, so the expected message also shows that fields
  // are judged in order, before the missing rest is noticed. The long number is 2^128, one more
  // than the type can hold. A length of 5 with two bytes left and a length of UINT64_MAX with none
  // must both end as a short read.
  const Row rows[] = {
      {u32(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {cat({u32(1), u32(4)}), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {cat({u32(1), u32(3), text("to"), text("5a")}), "invalid digit found in string"},
      {cat({u32(1), u32(3), text("to"), text("")}), "cannot parse integer from empty string"},
      {cat({u32(1), u32(3), text("to"), text("340282366920938463463374607431768211456")}),
       "number too large to fit in target type"},
      {opt_tag, "invalid tag for Option: expected 0 or 1, found 2"},
      {Bytes{0, 0}, "io error: failed to fill whole buffer"},
      {cat({u32(0), le64(5), Bytes{1, 2}}), "io error: failed to fill whole buffer"},
      {cat({u32(0), le64(UINT64_MAX)}), "io error: failed to fill whole buffer"},
      {cat({good, Bytes{0}}), "trailing bytes after the relayed transaction (1 bytes)"},
  };
  for (const Row& r : rows) {
    auto d = RelayedTx::decode(r.in);
    ASSERT_FALSE(d) << r.message;
    EXPECT_EQ(d.error().message, r.message);
  }
  auto u = RelayedTx::decode(bad_utf8);
  ASSERT_FALSE(u);
  // A result of 0 from rfind with start 0 means "begins with"; the remainder of the message is not
  // pinned.
  EXPECT_EQ(u.error().message.rfind("string is not valid utf8", 0), 0u) << u.error().message;
  auto empty = RelayedTx::decode(cat({u32(0), le64(0)}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<RelayedSignedJson>(*empty).json.empty());
}

TEST(StemWireMsg, LayoutRoundTripAndRefusals) {
  auto [id, payload] = RelayedTx::wrap(RelayedSignedJson{Bytes(200, 'x')});
  ASSERT_EQ(payload.size(), 212u);
  StemWireMsg m{id, 3, payload};
  Bytes wire = m.encode();
  // The header is 32 bytes of id, one byte holding 3 and an eight-byte payload length, 41 in all.
  // The payload is 4 + 8 + 200 = 212 bytes.
  EXPECT_EQ(wire, cat({Bytes(id.begin(), id.end()), Bytes{3}, le64(212), payload}));
  EXPECT_EQ(wire.size(), 41u + 212u);
  auto back = StemWireMsg::decode(wire);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);

  StemWireMsg empty{};
  EXPECT_EQ(empty.encode().size(), 41u);
  ASSERT_TRUE(StemWireMsg::decode(empty.encode()));

  struct Row { Bytes in; const char* message; };
  // Stands in for the id and the byte after it, 32 + 1. Parentheses matter: braces would make a
  // list of the two bytes 33 and 7.
  const Bytes head(33, 7);
  // The two oversized lengths come with no payload at all, yet the limit is what gets reported, so
  // it has to be tested before the length is compared with the bytes that follow.
  const Row rows[] = {
      {Bytes(40, 0), "stem message too short: 40 bytes, need at least 41"},
      {cat({head, le64(2), Bytes{1}}), "stem payload length 2 does not match the 1 bytes that follow"},
      {cat({head, le64(0), Bytes{1}}), "stem payload length 0 does not match the 1 bytes that follow"},
      {cat({head, le64((1u << 20) + 1)}), "stem payload of 1048577 bytes exceeds the limit of 1048576"},
      {cat({head, le64(UINT64_MAX)}), "stem payload of 18446744073709551615 bytes exceeds the limit of 1048576"},
  };
  for (const Row& r : rows) {
    auto d = StemWireMsg::decode(r.in);
    ASSERT_FALSE(d) << r.message;
    EXPECT_EQ(d.error().message, r.message);
  }
  // The limit is inclusive: 1048576 bytes pass, while one more is refused in the table above.
  auto at_limit = StemWireMsg::decode(cat({head, le64(1u << 20), Bytes(1u << 20, 0)}));
  EXPECT_TRUE(at_limit);
}

}  // namespace
}  // namespace ormek_tx
