/*
 * Checks how version entries are signed, merged per name and summed up in a root hash. Entries
 * come from one seeded identity, so runs repeat and a case can alter a single field by hand. The
 * merge tests put entries into fresh manifests and compare the surviving heads, then the root,
 * across arrival orders. The remaining tests pin name order, lookup and what the fingerprint and
 * root are computed from.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.hpp"
#include "vesk_dezuro/sov.hpp"

namespace vesk_dezuro::sov {
namespace {

const NodeIdentity kMe = NodeIdentity::from_seed("ormek-node");

// Only byte 0 varies, so content(1) sorts below content(2) and the tie-break cases know which hash
// is larger.
Hash32 content(uint8_t first) {
  Hash32 c{};
  c[0] = first;
  return c;
}

VersionEntry entry(std::string name, Ver v, uint64_t ts, uint8_t c = 1) {
  return kMe.author(name, v, content(c), ts);
}

TEST(NodeIdentity, FromSeedIsDeterministicAndChained) {
  const NodeIdentity a = NodeIdentity::from_seed("seed"), b = NodeIdentity::from_seed("seed");
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.mac_key, b.mac_key);
  EXPECT_EQ(a.mac_key, vesk_blake3::hash("seed"));
  EXPECT_EQ(a.id, vesk_blake3::hash(a.mac_key));
  const NodeIdentity empty = NodeIdentity::from_seed(vesk_core::ByteSpan{});
  EXPECT_EQ(empty.mac_key, vesk_blake3::hash(vesk_core::ByteSpan{}));
  EXPECT_NE(empty.id, a.id);
}

TEST(NodeIdentity, AuthorsAndVerifies) {
  const VersionEntry e = kMe.author("docs/readme", {1, 2, 3}, content(9), 1700000000);
  EXPECT_EQ(e.name, "docs/readme");
  EXPECT_EQ(e.producer, kMe.id);
  EXPECT_TRUE(kMe.verifies(e));
  EXPECT_FALSE(NodeIdentity::from_seed("other").verifies(e));
  VersionEntry t = e;
  // Each change starts from an untouched copy of e, so a rejection comes from the one altered
  // field: ts, the name's last byte, or one bit of the signature.
  t.ts += 1;
  EXPECT_FALSE(kMe.verifies(t));
  t = e;
  t.name = "docs/readmf";
  EXPECT_FALSE(kMe.verifies(t));
  t = e;
  t.sig[31] ^= 1;
  EXPECT_FALSE(kMe.verifies(t));
}

TEST(Ver, DisplayAndNumericOrder) {
  EXPECT_EQ((Ver{0, 0, 0}).display(), "v0.0.0");
  EXPECT_EQ((Ver{1, 2, 3}).display(), "v1.2.3");
  EXPECT_EQ((Ver{4294967295u, 4294967295u, 4294967295u}).display(), "v4294967295.4294967295.4294967295");
  EXPECT_LT((Ver{1, 9, 0}), (Ver{1, 10, 0}));
  EXPECT_LT((Ver{1, 1, 9}), (Ver{1, 2, 0}));
}

// head is put first and incoming second; replaces tells which of the two must remain.
struct MergeCase {
  const char* what;
  VersionEntry head, incoming;
  bool replaces;
};

TEST(Manifest, MergeRules) {
  VersionEntry same_triple_other_producer = entry("a", {1, 0, 0}, 100);
  same_triple_other_producer.producer = content(42);
  VersionEntry same_triple_other_sig = entry("a", {1, 0, 0}, 100);
  // This sig no longer fits the entry, yet the table expects it to replace the head: put() merges
  // by fields and leaves signature checks to verifies().
  same_triple_other_sig.sig[0] ^= 1;
  const MergeCase cases[] = {
      {"newer ts wins over a higher version", entry("a", {9, 0, 0}, 100), entry("a", {1, 0, 0}, 200), true},
      {"older ts is dropped", entry("a", {1, 0, 0}, 200), entry("a", {9, 0, 0}, 100), false},
      {"1.2.0 beats 1.1.9", entry("a", {1, 1, 9}, 100), entry("a", {1, 2, 0}, 100), true},
      {"1.10.0 beats 1.9.0", entry("a", {1, 9, 0}, 100), entry("a", {1, 10, 0}, 100), true},
      {"lower version dropped", entry("a", {1, 10, 0}, 100), entry("a", {1, 9, 0}, 100), false},
      {"larger content wins", entry("a", {1, 0, 0}, 100, 1), entry("a", {1, 0, 0}, 100, 2), true},
      {"smaller content dropped", entry("a", {1, 0, 0}, 100, 2), entry("a", {1, 0, 0}, 100, 1), false},
      {"another producer replaces", entry("a", {1, 0, 0}, 100), same_triple_other_producer, true},
      {"another sig replaces", entry("a", {1, 0, 0}, 100), same_triple_other_sig, true},
  };
  for (const MergeCase& c : cases) {
    Manifest m;
    m.put(c.head);
    m.put(c.incoming);
    ASSERT_EQ(m.entries.size(), 1u) << c.what;
    EXPECT_EQ(m.entries.at("a"), c.replaces ? c.incoming : c.head) << c.what;
  }
}

TEST(Manifest, IdenticalEntryChangesNothing) {
  Manifest m;
  const VersionEntry e = entry("a", {1, 0, 0}, 5);
  m.put(e);
  const Hash32 before = m.root();
  m.put(e);
  EXPECT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries.at("a"), e);
  EXPECT_EQ(m.root(), before);
}

TEST(Manifest, MergeOrderDoesNotMatter) {
  // No two entries tie on name, ts, version and content together, so those fields alone settle
  // each winner.
  std::vector<VersionEntry> es = {
      entry("x", {1, 0, 0}, 10), entry("x", {2, 0, 0}, 10), entry("x", {0, 1, 0}, 11, 0),
      entry("y", {1, 0, 0}, 10, 3), entry("y", {1, 0, 0}, 10, 7), entry("z", {5, 0, 0}, 1),
      entry("a/b", {0, 0, 1}, 3), entry("a0", {0, 0, 1}, 3),
  };
  Manifest first;
  for (const auto& e : es) first.put(e);
  std::vector<size_t> order(es.size());
  // next_permutation covers all 8! orders only when it starts from the ascending one, hence the
  // identity fill.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {  // all 40,320 arrival orders
    Manifest m;
    for (size_t i : order) m.put(es[i]);
    ASSERT_EQ(m.entries, first.entries);
    ASSERT_EQ(m.root(), first.root());
  } while (std::next_permutation(order.begin(), order.end()));
  // For x, ts 11 wins over ts 10 although 0.1.0 is the lowest version; for y, ts and version tie,
  // so the larger content, 7 over 3, decides.
  EXPECT_EQ(first.entries.at("x").ver, (Ver{0, 1, 0}));
  EXPECT_EQ(first.entries.at("y").content, content(7));
}

TEST(Manifest, NamesOrderByBytes) {
  Manifest m;
  m.put(entry("a0", {1, 0, 0}, 1));
  m.put(entry("a/b", {1, 0, 0}, 1));
  m.put(entry("B", {1, 0, 0}, 1));
  m.put(entry("\xc3\xa9", {1, 0, 0}, 1));  // é sorts after every ASCII name
  std::vector<std::string> names;
  for (const auto& [k, v] : m.entries) names.push_back(k);
  // 'B' is 0x42 and 'a' 0x61; '/' is 0x2f and '0' 0x30. The lead byte 0xc3 comes last because
  // std::string compares chars as unsigned.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a/b", "a0", "\xc3\xa9"}));
  const auto d = m.digest();
  ASSERT_EQ(d.size(), 4u);
  auto it = d.begin();
  for (const auto& [k, v] : m.entries) {
    EXPECT_EQ(it->first, k);
    EXPECT_EQ(it->second, v.fingerprint());
    ++it;
  }
}

TEST(Manifest, EntriesFor) {
  Manifest m;
  m.put(entry("a", {1, 0, 0}, 1));
  m.put(entry("b", {2, 0, 0}, 1));
  const std::string none[] = {"x", "y"};
  EXPECT_TRUE(m.entries_for(none).empty());
  const std::string some[] = {"b", "x", "a", "b"};
  const auto got = m.entries_for(some);
  // The unknown x is skipped, while request order and the repeated b are kept: {b, x, a, b} gives
  // b, a, b.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "b");
  EXPECT_EQ(got[1].name, "a");
  EXPECT_EQ(got[2].name, "b");
}

TEST(Manifest, RootAndFingerprint) {
  EXPECT_EQ(vesk_core::hex_encode(Manifest{}.root()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const VersionEntry e = entry("a", {1, 0, 0}, 1);
  VersionEntry other_sig = e;
  other_sig.sig = content(5);
  // sig is not part of the fingerprint, so swapping a head for one that differs only in sig leaves
  // the root as it was.
  EXPECT_EQ(e.fingerprint(), other_sig.fingerprint());
  Manifest m1, m2;
  m1.put(e);
  m2.put(other_sig);
  EXPECT_EQ(m1.root(), m2.root());
  // The root is the hash of each name followed by its head's fingerprint.
  vesk_core::Bytes in = {'a'};
  // For this one head 33 bytes are hashed: the name byte and the 32-byte fingerprint, with no
  // length or separator between them.
  const Hash32 fp = e.fingerprint();
  in.insert(in.end(), fp.begin(), fp.end());
  EXPECT_EQ(m1.root(), vesk_blake3::hash(in));
}

}  // namespace
}  // namespace vesk_dezuro::sov
