/*
 * Pins down the gossip wire format from both sides: which JSON texts the reader takes, the exact
 * bytes the writer gives, and how a vote's hex fields become bytes. Reading and decoding are
 * separate steps, so a text can pass read() with empty or odd hex strings that parts() then
 * refuses. The tests share no changing state, only constant hex strings and two small helpers, and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "ormek_grandpa/gossip/wire.hpp"

namespace ormek_grandpa::gossip {
namespace {

std::optional<Wire> R(std::string_view s) { return read(vesk_core::as_bytes(s)); }
// Hex digits, two to a byte: 64 make a 32-byte hash or voter id, 128 a 64-byte signature.
const std::string h64(64, 'a'), s128(128, 'b');
// extra lands after the inner vote object but inside the outer one, so it has to bring its own
// leading comma.
std::string vote_json(const std::string& extra = "") {
  return "{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":1,\"v\":{\"hash\":\"" + h64 + "\",\"number\":3,\"id\":\"" +
         h64 + "\",\"sig\":\"" + s128 + "\"}" + extra + "}";
}

TEST(Wire, ReaderAcceptsAndRefuses) {
  // ok covers form and number range only. Phase 3 passes while 256 fails, as it does not fit the
  // field, and the empty hash, id and sig strings pass too. For set, 18446744073709551615 is the
  // largest 64-bit value and is taken; one more is refused, not wrapped.
  struct Case { std::string text; bool ok; };
  const std::string nb = "{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5}";
  std::vector<Case> cases = {
      {nb, true},
      {"{\"set\":0,\"round\":7,\"at\":5,\"grandpa\":\"neighbor\"}", true},  // tag last
      {"{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5,\"x\":[1,[2]]}", true},
      {"{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5,\"spine_block_hash\":\"ab\"}", true},
      {"{\"grandpa\":\"Neighbor\",\"set\":0,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"catchup\",\"set\":0,\"round\":7,\"at\":5}", false},
      {"{\"set\":0,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":-1,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":1.0,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":1e3,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":\"1\",\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":18446744073709551616,\"round\":7,\"at\":5}", false},
      {"{\"grandpa\":\"neighbor\",\"set\":18446744073709551615,\"round\":7,\"at\":5}", true},
      {"{\"grandpa\":7,\"set\":0,\"round\":7,\"at\":5}", false},
      {"[\"neighbor\",0,7,5]", true},
      {"[\"neighbor\",0,7]", false},
      {"[\"neighbor\",0,7,5,6]", false},
      {"[]", false},
      {"\"neighbor\"", false},
      {"null", false},
      {nb + "  \n", true},
      {nb + "x", false},
      {vote_json(), true},
      {vote_json(",\"round\":2"), false},
      {"{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":256,\"v\":{\"hash\":\"\",\"number\":3,\"id\":\"\",\"sig\":\"\"}}", false},
      {"{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":3,\"v\":{\"hash\":\"\",\"number\":3,\"id\":\"\",\"sig\":\"\"}}", true},
      {"{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":3,\"v\":[\"\",3,\"\",\"\"]}", true},
      {"{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":3,\"v\":{\"hash\":\"\",\"number\":3,\"id\":\"\"}}", false},
      {"{\"grandpa\":\"commit\",\"set\":1,\"round\":2,\"hash\":\"\",\"number\":3,\"pc\":[]}", true},
      {"{\"grandpa\":\"commit\",\"set\":1,\"round\":2,\"hash\":\"\",\"number\":3,\"pc\":[1]}", false},
      {"{\"committee_vote\":1,\"height\":3}", false},  // a committee vote has no "grandpa"
  };
  for (const auto& c : cases) EXPECT_EQ(R(c.text).has_value(), c.ok) << c.text;
  // The array form has no field names, so its values must come in the order tag, set, round, at.
  // Equality with the object form shows that each landed in the right field.
  EXPECT_EQ(*R("[\"neighbor\",0,7,5]"), *R(nb));
  EXPECT_EQ(R(nb)->round(), 7u);
}

TEST(Wire, NestingCap) {
  // depth counts the outer object as one level, so inner gets depth - 1 arrays. It must be at
  // least 2: with 1, "x" would have no value and the text would fail for another reason than its
  // nesting.
  auto nested = [](int depth) {
    std::string inner;
    for (int i = 0; i < depth - 1; ++i) inner += "[";
    for (int i = 0; i < depth - 1; ++i) inner += "]";
    return "{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5,\"x\":" + inner + "}";
  };
  EXPECT_TRUE(R(nested(127)).has_value());   // the object plus 126 arrays
  EXPECT_FALSE(R(nested(128)).has_value());
}

TEST(Wire, WriterIsCompactOrderedAndLowerCase) {
  SignedMessage m;
  m.message = {Kind::Precommit, Hash{}, 3};
  m.message.target_hash.fill(0xAB);
  m.id.fill(0xCD);
  m.signature.fill(0xEF);
  auto bytes = encode_vote(1, 2, m);
  std::string s(bytes.begin(), bytes.end());
  // Key order, spacing and letter case are all compared, so any change to the writer's output
  // shows up here. The replace swaps all 64 letters for 32 times "ab", the hex of the 0xAB fill.
  EXPECT_EQ(s, "{\"grandpa\":\"vote\",\"set\":1,\"round\":2,\"phase\":1,\"v\":{\"hash\":\"" + std::string(64, 'a').replace(0, 64, [] {
              std::string t; for (int i = 0; i < 32; ++i) t += "ab"; return t; }()) +
                   "\",\"number\":3,\"id\":\"" + [] { std::string t; for (int i = 0; i < 32; ++i) t += "cd"; return t; }() +
                   "\",\"sig\":\"" + [] { std::string t; for (int i = 0; i < 64; ++i) t += "ef"; return t; }() + "\"}}");
  // Empty vote lists are still written, as [], and not left out.
  CatchUpMsg cu{1, 9, std::string(64, '0'), 4, {}, {}};
  auto w = write(Wire{cu});
  EXPECT_EQ(std::string(w.begin(), w.end()),
            "{\"grandpa\":\"catch_up\",\"set\":1,\"round\":9,\"base_hash\":\"" + std::string(64, '0') +
                "\",\"base_number\":4,\"pv\":[],\"pc\":[]}");
  auto nb = write(Wire{NeighborMsg{0, 7, 5}});
  EXPECT_EQ(std::string(nb.begin(), nb.end()), "{\"grandpa\":\"neighbor\",\"set\":0,\"round\":7,\"at\":5}");
  // The writer copies strings as they are: "h", "i" and "s" are no valid hex, yet they come out
  // unchanged.
  auto c = write(Wire{CommitMsg{1, 2, "ab", 3, {WireVote{"h", 1, "i", "s"}}}});
  EXPECT_EQ(std::string(c.begin(), c.end()),
            "{\"grandpa\":\"commit\",\"set\":1,\"round\":2,\"hash\":\"ab\",\"number\":3,\"pc\":[{\"hash\":\"h\",\"number\":1,\"id\":\"i\",\"sig\":\"s\"}]}");
}

TEST(Wire, WrittenAsCommitOrNeighborIsTheWritersOwnOnly) {
  // The order matters to the loop below, which expects the commit at index 0 and the neighbor at
  // index 2.
  const std::vector<Wire> each = {Wire{CommitMsg{1, 2, h64, 3, {}}}, Wire{CatchUpMsg{1, 9, h64, 4, {}, {}}},
                                  Wire{NeighborMsg{0, 7, 5}}, Wire{VoteMsg{1, 2, 1, WireVote{h64, 3, h64, s128}}}};
  for (size_t i = 0; i < each.size(); ++i) {
    EXPECT_EQ(written_as_commit(write(each[i])), i == 0) << i;
    EXPECT_EQ(written_as_neighbor(write(each[i])), i == 2) << i;
  }
  // The same fields with another key first: the look goes by the writer's own layout, not by what
  // the JSON means.
  EXPECT_FALSE(written_as_neighbor(vesk_core::as_bytes(R"({"at":5,"grandpa":"neighbor","set":0,"round":7})")));
  // Spellings the reader takes as commits but this look does not (they wait as before).
  for (std::string_view other : {R"( {"grandpa":"commit","set":1,"round":2,"hash":"ab","number":3,"pc":[]})",
                                 R"({"set":1,"grandpa":"commit","round":2,"hash":"ab","number":3,"pc":[]})",
                                 R"(["commit",1,2,"ab",3,[]])", R"({"grandpa":"commit")", ""}) {
    EXPECT_FALSE(written_as_commit(vesk_core::as_bytes(other))) << other;
  }
  // This is the second spelling from the loop, and it reads as a commit. A false from
  // written_as_commit therefore does not prove that a payload is something else.
  EXPECT_TRUE(R(R"({"set":1,"grandpa":"commit","round":2,"hash":"ab","number":3,"pc":[]})"));
}

TEST(Wire, DecodingAVote) {
  std::string upper(64, 'A');
  // Upper-case digits decode as well, though the writer only produces lower case.
  EXPECT_TRUE(parts({upper, 1, h64, s128}));
  EXPECT_FALSE(parts({std::string(63, 'a'), 1, h64, s128}));
  // 66 digits are a whole 33 bytes, so this fails on the exact length and not on an odd digit
  // count, as 63 might. The 126-digit signature, 63 bytes, does the same from below.
  EXPECT_FALSE(parts({std::string(66, 'a'), 1, h64, s128}));
  EXPECT_FALSE(parts({h64, 1, h64, std::string(126, 'b')}));
  // The right length, but "g" is not a hex digit.
  EXPECT_FALSE(parts({h64, 1, std::string(63, 'a') + "g", s128}));
  auto p = parts({h64, 9, h64, s128});
  EXPECT_EQ(p->hash[0], 0xaa);
  // Index 63 is the signature's last byte, so the decoding reached the end of all 128 digits.
  EXPECT_EQ(p->sig[63], 0xbb);
  EXPECT_EQ(p->number, 9u);
}

}  // namespace
}  // namespace ormek_grandpa::gossip
