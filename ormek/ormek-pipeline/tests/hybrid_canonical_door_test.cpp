// The door refuses a hybrid-signed block whose producer signature is another encoding of
// a valid one (the same block under a second id), on every road, before any road's ledger
// sees it; the signer's own encoding passes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_log_support.hpp"
#include "ormek_finality/producer_signing.hpp"
#include "ormek_pipeline/block_intake.hpp"
#include "producer_support.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/hybrid.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

using ormek_chain_log::block::Block;
using ormek_chain_log::testing::record_of;
using ormek_chain_log::testing::seeded_block;
using vesk_core::Bytes;
namespace hy = vesk_sqisign::hybrid;
namespace ps = ormek_finality::producer_signing;
namespace in = ormek_pipeline::intake;

// Counts what reaches a road's ledger (where a block is stored and relayed from).
class CountingLedger final : public in::Ledger {
 public:
  in::Verdict take(Block&& block, const vesk_core::Hash32&, Bytes, const in::Origin&) override {
    ++taken;
    in::Verdict v;
    v.outcome = in::Outcome::Held;
    v.height = block.header.height;
    return v;
  }
  int taken = 0;
};

struct HybridBlock {
  Block block;
  ormek_pipeline::chain::ProducerGate gate;
};

// A block at height 1 signed as the mint signs checkpoints, its producer pinned.
const HybridBlock& signed_block() {
  static const HybridBlock b = [] {
    vesk_sqisign::Seed seed{};
    seed[0] = 11;
    auto sqi = vesk_sqisign::keygen_from_seed(seed);
    vesk_sqisign::ed25519::Seed ed_seed{};
    ed_seed[0] = 12;
    auto ed = vesk_sqisign::ed25519::keypair_from_seed(ed_seed);
    const auto producer = ps::hybrid_producer_id(sqi.public_key, ed.public_key);

    Block blk = seeded_block(1, 3);
    auto& h = blk.header;
    h.version = 0;
    h.shielded_pool_root.reset();
    if (h.height >= ormek_header::shielded_pool_root_activation_height()) h.shielded_pool_root.emplace();
    h.nonce_sqisign.bytes.assign(292, 5);
    h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
    h.sig_scheme = ormek_header::SigScheme::HybridSqiEd25519;
    h.producer = producer;
    h.producer_sig.bytes.clear();
    hy::HybridKeys keys;
    keys[hy::SchemeId::SQIsign] = hy::KeyMaterial{std::move(sqi.secret_key), sqi.public_key};
    keys[hy::SchemeId::Ed25519] =
        hy::KeyMaterial{vesk_sqisign::SecretBytes(ed.seed), Bytes(ed.public_key.begin(), ed.public_key.end())};
    constexpr hy::SchemeId kOrder[] = {hy::SchemeId::SQIsign, hy::SchemeId::Ed25519};
    auto bundle = hy::hybrid_sign(h.signing_bytes(), keys, kOrder);
    if (bundle.ok()) h.producer_sig.bytes = hy::serialize_hybrid(*bundle);
    return HybridBlock{std::move(blk), ormek_pipeline::testing::gate(ps::ProducerPins(std::vector<ps::Pin>{ps::Pin{producer, 0}}))};
  }();
  return b;
}

// The producer signature's SQIsign leg: 1 + 1 + 1 + 2 bytes in, 292 long.
constexpr size_t kSqiLeg = 5;
void negate_matrix(Bytes& bundle) {
  uint8_t* sig = bundle.data() + kSqiLeg;
  const int f = 255 - sig[128];
  for (int m = 0; m < 4; ++m) {
    uint8_t* e = sig + 130 + 32 * m;
    int borrow = 0;
    for (int i = 0; i < 32; ++i) {
      int v = -e[i] - borrow;
      borrow = v < 0;
      e[i] = uint8_t(v + (borrow ? 256 : 0));
    }
    for (int bit = f; bit < 256; ++bit) e[bit / 8] &= uint8_t(~(1u << (bit % 8)));
  }
}
void flip_top_bit(Bytes& bundle, int m) {
  uint8_t* sig = bundle.data() + kSqiLeg;
  const int bit = 254 - sig[128];
  sig[130 + 32 * m + bit / 8] ^= uint8_t(1u << (bit % 8));
}
// The two legs swapped (the binding sorts its keys, so both still verify).
void swap_legs(Bytes& bundle) {
  const size_t sqi_len = 1 + 2 + 292 + 2 + 129;
  Bytes out(bundle.begin(), bundle.begin() + 2);
  out.insert(out.end(), bundle.begin() + 2 + sqi_len, bundle.end());
  out.insert(out.end(), bundle.begin() + 2, bundle.begin() + 2 + sqi_len);
  bundle = out;
}

struct Variant {
  const char* name;
  void (*apply)(Bytes&);
  const char* why;
};
constexpr const char* kLegText = "hybrid signature not canonical: SQIsign leg not in canonical form";
const Variant kVariants[] = {
    {"SQIsign matrix negated", negate_matrix, kLegText},
    {"SQIsign a00 top bit", [](Bytes& b) { flip_top_bit(b, 0); }, kLegText},
    {"SQIsign a01 top bit", [](Bytes& b) { flip_top_bit(b, 1); }, kLegText},
    {"SQIsign a10 top bit", [](Bytes& b) { flip_top_bit(b, 2); }, kLegText},
    {"SQIsign a11 top bit", [](Bytes& b) { flip_top_bit(b, 3); }, kLegText},
    {"legs swapped", swap_legs, "hybrid signature not canonical: legs are not [SQIsign, Ed25519] in this order"},
};

TEST(HybridCanonicalDoor, TheSignersEncodingPassesAndEveryOtherIsRefusedOnEveryRoad) {
  const auto& hb = signed_block();
  ASSERT_EQ(hb.block.header.producer_sig.bytes.size(), 529u) << "signing failed";
  ASSERT_TRUE(ormek_pipeline::chain::check_header(hb.block, hb.gate).ok());
  const auto genuine_id = hb.block.header.hash();

  const in::Road roads[] = {in::Road::Gossip, in::Road::Range, in::Road::ByHash};
  for (in::Road road : roads) {
    in::BlockIntake intake(hb.gate);
    CountingLedger ledger;
    Block copy = hb.block;
    auto v = intake.offer(std::move(copy), in::Origin{"peer-a", road}, ledger);
    EXPECT_EQ(ledger.taken, 1) << in::road_name(road) << ": " << v.why;
  }

  for (const auto& var : kVariants) {
    SCOPED_TRACE(var.name);
    Block b = hb.block;
    var.apply(b.header.producer_sig.bytes);
    ASSERT_EQ(b.header.producer_sig.bytes.size(), 529u);
    EXPECT_NE(b.header.hash(), genuine_id);
    // The bundle is a real second encoding: the producer gate alone would not refuse it
    // for its legs' order, and the SQIsign leg verifies under the published verdict.
    auto bundle = hy::deserialize_hybrid(b.header.producer_sig.bytes);
    ASSERT_TRUE(bundle.ok());
    auto genuine = hy::deserialize_hybrid(hb.block.header.producer_sig.bytes);
    ASSERT_TRUE(genuine.ok());
    std::vector<hy::KeyEntry> entries;
    for (const auto& l : genuine->legs) entries.push_back({l.scheme, l.public_key});
    const auto binding = hy::build_binding(1, entries, hb.block.header.signing_bytes());
    for (const auto& leg : bundle->legs)
      if (leg.scheme == hy::SchemeId::SQIsign) {
        auto ok = vesk_sqisign::verify(binding, leg.signature, leg.public_key);
        EXPECT_TRUE(ok.ok() && *ok);
      }
    const std::string want = "hybrid producer signature rejected at height 1: " + std::string(var.why);
    auto c = ormek_pipeline::chain::check_header(b, hb.gate);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().to_string(), want);
    for (in::Road road : roads) {
      in::BlockIntake intake(hb.gate);
      CountingLedger ledger;
      Block copy = b;
      auto v = intake.offer(std::move(copy), in::Origin{"peer-b", road}, ledger);
      EXPECT_EQ(v.outcome, in::Outcome::RefusedHeader) << in::road_name(road);
      EXPECT_TRUE(v.by_gate) << in::road_name(road);
      EXPECT_EQ(ledger.taken, 0) << in::road_name(road);
    }
    // And as the record a peer sends.
    in::BlockIntake intake(hb.gate);
    CountingLedger ledger;
    auto v = intake.offer(record_of(b), in::Origin{"peer-b", in::Road::Gossip}, ledger);
    EXPECT_EQ(v.outcome, in::Outcome::RefusedHeader);
    EXPECT_EQ(ledger.taken, 0);
  }
}

}  // namespace
