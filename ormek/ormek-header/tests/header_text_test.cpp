// The header's texts as written directly against the codec kernel's writer plus the
// textual cuts, over headers that vary every member: lengths from empty to a few
// kilobytes, absent and present optionals, merge parents, extensions, every scheme and
// the numeric extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "header_text.hpp"
#include "ormek_header/header_codec.hpp"
#include "sample.hpp"
#include "vesk_blake3/blake3.hpp"

using namespace ormek_header;
using sample::str;

namespace {

// The reference: the codec's text, cut as text, the signature array emptied as text.
struct Reference {
  std::string full, canonical, signing;
};

Reference reference(const OrmekBlockHeaderV0& h) {
  Bytes full;
  header_json::write(h, full);
  Bytes canon = canonical_json_for_hashing(full, !h.topology_commitment, !h.shielded_pool_root);
  std::string signing = str(canon);
  const std::string key = ",\"producer_sig\":[";
  const size_t at = signing.find(key) + key.size();
  signing.erase(at, signing.find(']', at) - at);
  return {str(full), str(canon), signing};
}

struct Gen {
  std::mt19937_64 rng;
  uint64_t pick(std::initializer_list<uint64_t> edges) {
    if (rng() % 3 == 0) return edges.begin()[rng() % edges.size()];
    return rng() >> (rng() % 64);
  }
  Bytes bytes(size_t max) {
    static constexpr size_t kLens[] = {0, 1, 2, 31, 64, 292};
    const size_t n = rng() % 4 == 0 ? kLens[rng() % std::size(kLens)] : size_t(rng() % (max + 1));
    Bytes b(n);
    for (auto& x : b) x = rng() % 5 == 0 ? uint8_t(rng() % 3 == 0 ? 0 : rng() % 2 ? 9 : 255) : uint8_t(rng());
    return b;
  }
  Hash32 hash() {
    Hash32 x;
    for (auto& v : x) v = uint8_t(rng());
    return x;
  }
  std::optional<Hash32> maybe() { return rng() % 2 ? std::optional(hash()) : std::nullopt; }
  OrmekBlockHeaderV0 header() {
    const std::initializer_list<uint64_t> edges = {0, 1, 9, 10, 99, 100, UINT32_MAX, UINT64_MAX - 1, UINT64_MAX};
    OrmekBlockHeaderV0 h;
    h.version = uint16_t(pick({0, 1, 65535}));
    for (auto& v : h.network_id) v = uint8_t(rng());
    h.height = pick(edges);
    h.parent_hash = hash();
    h.merge_parents.resize(rng() % 4);
    for (auto& p : h.merge_parents) p = hash();
    h.timestamp_ms = pick(edges);
    h.nonce_sqisign.bytes = bytes(400);
    h.vdf_input = hash();
    h.vdf_proof = {bytes(300), bytes(300), pick(edges)};
    h.difficulty = pick(edges);
    h.wallet_state_root = hash();
    h.dex_state_root = hash();
    h.event_log_root = hash();
    h.contract_state_root = hash();
    h.state_transition_proof = {bytes(3000), hash()};
    h.txs_merkle_root = hash();
    h.tx_count = uint32_t(pick({0, 1, UINT32_MAX}));
    h.veskc_artifact_proof = {hash(), bytes(200), bytes(100), maybe()};
    h.sig_scheme = SigScheme(rng() % 4);
    h.producer = hash();
    h.producer_sig.bytes = bytes(5000);
    h.topology_commitment = maybe();
    h.shielded_pool_root = maybe();
    h.extensions.resize(rng() % 4 == 0 ? rng() % 3 + 1 : 0);
    for (auto& e : h.extensions) e = {uint16_t(pick({0, 65535})), bytes(40)};
    return h;
  }
};

}  // namespace

TEST(HeaderTextWriter, SameBytesAsTheCodecWithTheCuts) {
  Gen g{std::mt19937_64(0x5eed)};
  // The longest text for its array lengths: every fixed array of three-digit bytes, every
  // number at its maximum, every optional present, with and without the variable arrays.
  OrmekBlockHeaderV0 widest;
  widest.version = UINT16_MAX;
  widest.network_id.fill(255);
  widest.height = widest.timestamp_ms = widest.difficulty = widest.vdf_proof.t = UINT64_MAX;
  widest.tx_count = UINT32_MAX;
  Hash32 h255;
  h255.fill(255);
  widest.parent_hash = widest.vdf_input = widest.wallet_state_root = widest.dex_state_root = h255;
  widest.event_log_root = widest.contract_state_root = widest.txs_merkle_root = widest.producer = h255;
  widest.state_transition_proof.public_inputs_hash = widest.veskc_artifact_proof.artifact_blake3 = h255;
  widest.veskc_artifact_proof.settle_tx = widest.topology_commitment = widest.shielded_pool_root = h255;
  widest.sig_scheme = SigScheme::HybridSqiEd25519;
  auto widest_arrays = widest;
  widest_arrays.merge_parents.assign(5, h255);
  widest_arrays.extensions.assign(4, HeaderExtension{UINT16_MAX, {}});
  widest_arrays.extensions.push_back({UINT16_MAX, Bytes(3, 255)});
  for (Bytes* b : {&widest_arrays.nonce_sqisign.bytes, &widest_arrays.vdf_proof.y, &widest_arrays.vdf_proof.pi,
                   &widest_arrays.state_transition_proof.bytes, &widest_arrays.veskc_artifact_proof.sqisign_sig,
                   &widest_arrays.veskc_artifact_proof.sqisign_pubkey, &widest_arrays.producer_sig.bytes})
    b->assign(1, 255);
  // Each first on a thread of its own, where the per-thread buffer is sized for it alone.
  for (const auto* h : {&widest, &widest_arrays}) {
    Reference want;
    std::string full, canonical, signing;
    std::thread([&] {
      canonical = str(h->canonical_json());
      full = str(h->json_text());
      signing = str(h->signing_bytes());
      want = reference(*h);
    }).join();
    EXPECT_EQ(full, want.full);
    EXPECT_EQ(canonical, want.canonical);
    EXPECT_EQ(signing, want.signing);
  }
  std::vector<OrmekBlockHeaderV0> cases = {sample::header(), OrmekBlockHeaderV0{}, widest, widest_arrays};
  for (int i = 0; i < 600; ++i) cases.push_back(g.header());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& h = cases[i];
    const Reference want = reference(h);
    EXPECT_EQ(str(h.json_text()), want.full) << i;
    EXPECT_EQ(str(h.canonical_json()), want.canonical) << i;
    EXPECT_EQ(str(h.signing_bytes()), want.signing) << i;
    EXPECT_EQ(h.hash(), vesk_blake3::hash(vesk_core::as_bytes(want.canonical))) << i;
  }
}

// The per-thread buffer grows and is reused: a long text after a short one and a short
// one after a long one are each complete.
TEST(HeaderTextWriter, BufferReuseAcrossSizes) {
  auto small = sample::header();
  auto big = small;
  big.state_transition_proof.bytes.assign(20000, 200);
  big.merge_parents.assign(8, sample::pat<32>(1, 0));
  for (const auto* h : {&small, &big, &small, &big}) {
    const Reference want = reference(*h);
    EXPECT_EQ(str(h->json_text()), want.full);
    EXPECT_EQ(str(h->signing_bytes()), want.signing);
  }
}

// Many ids at once equal one id each: random headers of every size in groups of every
// count (one past a group, texts from one to many chunks), and a header repeated.
TEST(HeaderTextWriter, ManyIdsAtOnceEqualOneEach) {
  Gen g{std::mt19937_64(0x1d5)};
  std::vector<OrmekBlockHeaderV0> hs = {sample::header(), OrmekBlockHeaderV0{}};
  for (int i = 0; i < 300; ++i) hs.push_back(g.header());
  hs[40] = hs[41];
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), hs.size()}) {
    std::vector<Hash32> out(n);
    hash_headers(std::span(hs).first(n), out.data());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], hs[i].hash()) << "header " << i << " of " << n;
  }
}
