// The coding and the manifest against values made outside this code: an independent BLAKE3
// (@noble/hashes, pinned in tests/vectors) running the same definitions in vectors.mjs, and
// ISA-L's xor_gen for the parity.
#include <gtest/gtest.h>

#include <isa-l/raid.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "test_util.hpp"
#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"
#include "xor.hpp"

namespace vesk_dezuro {
namespace {

using vesk_core::hex_encode;

// name -> hex value, from one run of vectors.mjs.
const std::map<std::string, std::string>& outside() {
  // Runs once, on the first want(): the install script first, then node, whose output fills the
  // map. A throw leaves the static uninitialised, so the next want() tries again.
  static const std::map<std::string, std::string> lines = [] {
    const std::string dir = std::string(ORMEK_TEST_DIR) + "/vectors";
    if (std::system(("'" + dir + "/install.sh'").c_str()) != 0) throw std::runtime_error("tests/vectors/install.sh failed");
    std::map<std::string, std::string> out;
    FILE* p = popen(("node '" + dir + "/vectors.mjs'").c_str(), "r");
    if (!p) throw std::runtime_error("cannot run node");
    std::string line;
    // c is an int so that EOF stays distinct from byte 0xff. A line is stored when its newline
    // arrives, split at the first space.
    for (int c; (c = std::fgetc(p)) != EOF;) {
      if (c != '\n') {
        line.push_back(char(c));
        continue;
      }
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
      line.clear();
    }
    // pclose waits for node and returns its status, so output cut short by a failing script is not
    // used.
    if (pclose(p) != 0) throw std::runtime_error("vectors.mjs failed");
    return out;
  }();
  return lines;
}

std::string want(const std::string& name) {
  auto it = outside().find(name);
  // A missing name yields text that no hex string equals, so the comparison fails and prints the
  // name.
  return it == outside().end() ? "(no outside value for " + name + ")" : it->second;
}

TEST(OutsideVectors, ShardSetsMatchNoble) {
  // In 4096-byte shards these lengths give 1, 1, 1, 2 and 16 data shards: the empty file, a padded
  // shard, an exact fit, one byte over, and many full shards.
  for (size_t len : {0, 1, 4096, 4097, 65536}) {
    const std::string at = "set." + std::to_string(len) + ".";
    const auto set = dezuro::shard_file(test::artifact(len), 4096, test::text(test::kKeyMaterial), test::h("producer"));
    EXPECT_EQ(hex_encode(set.block.content_root), want(at + "content_root"));
    EXPECT_EQ(hex_encode(set.block.nonce), want(at + "nonce"));
    // A cid hashes the enciphered shard, so a match also covers padding, parity and keystream. For
    // len 4097, cid.2 is the parity shard.
    for (const auto& s : set.shards) EXPECT_EQ(hex_encode(s.cid), want(at + "cid." + std::to_string(s.index)));
    EXPECT_EQ(hex_encode(set.block.shard_merkle_root), want(at + "shard_merkle_root"));
  }
}

TEST(OutsideVectors, KeystreamsMatchNoble) {
  const auto key = test::h("keystream key"), nonce = test::h("keystream nonce");
  // The lengths straddle BLAKE3's 64-byte block and 1024-byte chunk, and the indices reach the
  // uint32 maximum.
  for (auto [index, len] : {std::pair<uint32_t, size_t>{0, 1}, {1, 63}, {2, 64}, {3, 65}, {4294967295u, 1025}, {16, 4096}}) {
    // XOR over zeros leaves the bare keystream.
    vesk_core::Bytes zeros(len, 0);
    dezuro::keystream_xor(key, nonce, index, zeros);
    EXPECT_EQ(hex_encode(zeros), want("stream." + std::to_string(index) + "." + std::to_string(len))) << index;
  }
}

TEST(OutsideVectors, MerkleRootsMatchNoble) {
  std::vector<vesk_core::Hash32> leaves;
  for (uint32_t n = 0; n <= 5; ++n) {
    // Compared before the push, so n is the leaf count: 0 tests the empty root, 3 and 5 the levels
    // with an odd node.
    EXPECT_EQ(hex_encode(dezuro::shard_merkle_root(leaves)), want("merkle." + std::to_string(n))) << n;
    uint8_t le[4];
    vesk_core::store_le32(le, n);
    leaves.push_back(vesk_blake3::hash(vesk_core::ByteSpan(le, 4)));
  }
}

TEST(OutsideVectors, ManifestMatchesNoble) {
  const auto me = sov::NodeIdentity::from_seed("ormek-node");
  EXPECT_EQ(hex_encode(me.mac_key), want("identity.mac_key"));
  EXPECT_EQ(hex_encode(me.id), want("identity.id"));
  sov::Manifest m;
  EXPECT_EQ(hex_encode(m.root()), want("manifest.empty_root"));
  struct Row {
    const char* name;
    sov::Ver ver;
    const char* content;
    uint64_t ts;
  };
  // Put order a0, a/b, zeta differs from byte order a/b, a0, zeta, so the root must follow the
  // names and not the arrivals. The maximal version part and ts exercise the full integer widths.
  for (const Row& r : {Row{"a0", {1, 2, 3}, "one", 1700000000}, Row{"a/b", {0, 0, 1}, "two", 1700000001},
                       Row{"zeta", {4294967295u, 0, 7}, "three", UINT64_MAX}}) {
    const auto e = me.author(r.name, r.ver, test::h(r.content), r.ts);
    EXPECT_EQ(hex_encode(e.sig), want(std::string("entry.") + r.name + ".sig"));
    EXPECT_EQ(hex_encode(e.fingerprint()), want(std::string("entry.") + r.name + ".fingerprint"));
    m.put(e);
  }
  EXPECT_EQ(hex_encode(m.root()), want("manifest.root"));
}

// The parity kernel against ISA-L over source counts and lengths, and the shard set's
// deciphered parity against xor_gen of its deciphered data shards.
TEST(OutsideVectors, ParityMatchesIsal) {
  std::mt19937_64 rng(11);
  for (size_t sources : {2, 3, 7, 16}) {  // xor_gen takes two sources at least {
    for (size_t len : {32, 64, 96, 4096, 4128}) {
      std::vector<uint8_t*> bufs;
      // Two buffers beyond the sources: bufs[sources] takes ISA-L's parity, bufs[sources + 1] the
      // kernel's. Both start with random bytes, so a byte left unwritten is likely to show.
      for (size_t i = 0; i <= sources + 1; ++i) {
        bufs.push_back(static_cast<uint8_t*>(std::aligned_alloc(64, len)));
        for (size_t t = 0; t < len; ++t) bufs.back()[t] = uint8_t(rng());
      }
      std::vector<void*> arr(bufs.begin(), bufs.begin() + sources + 1);
      ASSERT_EQ(xor_gen(int(sources + 1), int(len), arr.data()), 0);
      std::vector<const uint8_t*> srcs(bufs.begin(), bufs.begin() + sources);
      detail::xor_parity(srcs, bufs[sources + 1], len);
      EXPECT_EQ(std::memcmp(bufs[sources], bufs[sources + 1], len), 0) << sources << " x " << len;
      for (auto* b : bufs) std::free(b);
    }
  }

  // 65459 bytes fill 15 shards and 4019 bytes of a 16th, so the parity also covers 77 bytes of
  // padding.
  const auto set = dezuro::shard_file(test::artifact(65536 - 77), 4096, test::text(test::kKeyMaterial), {});
  const auto key = vesk_blake3::hash(test::text(test::kKeyMaterial));
  std::vector<uint8_t*> plain;
  for (const auto& s : set.shards) {
    plain.push_back(static_cast<uint8_t*>(std::aligned_alloc(64, 4096)));
    std::memcpy(plain.back(), s.bytes.data(), 4096);
    // Each shard has its own keystream by index, so the parity relation holds between the plain
    // bytes, not the enciphered ones.
    dezuro::keystream_xor(key, set.block.nonce, s.index, vesk_core::MutByteSpan(plain.back(), 4096));
  }
  uint8_t* oracle = static_cast<uint8_t*>(std::aligned_alloc(64, 4096));
  // plain ends with the parity shard; the oracle takes its place as destination, giving 17
  // pointers for 16 sources.
  std::vector<void*> arr(plain.begin(), plain.end() - 1);
  arr.push_back(oracle);
  ASSERT_EQ(xor_gen(int(arr.size()), 4096, arr.data()), 0);
  EXPECT_EQ(std::memcmp(oracle, plain.back(), 4096), 0);
  std::free(oracle);
  for (auto* b : plain) std::free(b);
}

}  // namespace
}  // namespace vesk_dezuro
