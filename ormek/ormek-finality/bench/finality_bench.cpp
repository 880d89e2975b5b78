// Committee votes and the producer gate beside libsodium's crypto_sign_verify_detached on
// the same bytes: the signature check is the floor of both.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "ormek_finality/finality_observer.hpp"
#include "ormek_finality/producer_signing.hpp"
#include "vesk_sqisign/hybrid.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace {

namespace ed = vesk_sqisign::ed25519;
using namespace ormek_finality;

struct Votes {
  std::vector<CommitteeMember> committee;
  std::vector<vesk_core::Bytes> json;  // one vote per member, checkpoint height 32
  std::vector<FinalityVote> votes;
  // Signs one vote per member, all for the same height and the same two hashes, so the votes agree
  // on one target and no member equivocates.
  explicit Votes(int n) {
    for (int i = 0; i < n; ++i) {
      ed::Seed s{};
      // Two seed bytes carry the index, since one would repeat after 256 members: i = 300 gives 44
      // and 1. Distinct seeds keep the committee keys distinct.
      s[0] = uint8_t(i);
      s[1] = uint8_t(i >> 8);
      auto k = ed::keypair_from_seed(s);
      committee.push_back({k.public_key, k.public_key});
      Hash32 b{}, o{};
      b.fill(1);
      o.fill(2);
      votes.push_back(FinalityVote::sign(k, 32, b, o));
      json.push_back(encode_vote_json(votes.back()));
    }
  }
};

void BM_VotesDecodedVerifiedObserved(benchmark::State& state) {
  Votes v(int(state.range(0)));
  for (auto _ : state) {
    // A fresh observer for each iteration, because one that already held these votes would see
    // repeats and skip the work being measured. Its construction from the committee is therefore
    // part of the timing.
    observer::FinalityObserver o(v.committee, {});
    o.note_checkpoint_seen(32, 0);
    for (const auto& j : v.json) {
      auto vote = decode_vote_json(j);
      benchmark::DoNotOptimize(o.observe(std::move(*vote), 1));
    }
  }
  // Counts votes and not iterations, so rates for committees of 4, 100 and 1000 can be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VotesDecodedVerifiedObserved)->Arg(4)->Arg(100)->Arg(1000);

void BM_SodiumVerifySameVotes(benchmark::State& state) {
  Votes v(int(state.range(0)));
  for (auto _ : state) {
    for (const auto& vote : v.votes) {
      // The message is rebuilt for each vote inside the timed loop, so this floor includes that
      // cost but no JSON decoding or observer work.
      auto m = vote.message();
      benchmark::DoNotOptimize(
          crypto_sign_verify_detached(vote.signature.data(), m.data(), m.size(), vote.validator_id.data()));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SodiumVerifySameVotes)->Arg(4)->Arg(100)->Arg(1000);

ormek_header::OrmekBlockHeaderV0 hot_header(const ed::KeyPair& k) {
  ormek_header::OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = 101;
  h.nonce_sqisign.bytes.assign(292, 5);
  // Derived from the parent hash and the nonce, so it has to follow the nonce assignment.
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.shielded_pool_root = Hash32{};
  h.producer = k.public_key;
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  // Signing comes after the other fields are filled in; changing a signed field later would
  // invalidate the signature.
  auto sig = ed::sign(k, h.signing_bytes());
  h.producer_sig.bytes.assign(sig.begin(), sig.end());
  return h;
}

void BM_GateEd25519Hot(benchmark::State& state) {
  auto k = ed::keypair_from_seed(ed::Seed{3});
  auto h = hot_header(k);
  // Pins the header's own producer key, so the gate has a matching entry to find.
  producer_signing::ProducerPins pins({producer_signing::Pin{k.public_key, 0}});
  Hash32 genesis{};
  for (auto _ : state) benchmark::DoNotOptimize(producer_signing::check_producer_on_apply(h, pins, genesis));
}
BENCHMARK(BM_GateEd25519Hot);

void BM_SodiumSigningBytesAndVerify(benchmark::State& state) {
  auto k = ed::keypair_from_seed(ed::Seed{3});
  auto h = hot_header(k);
  for (auto _ : state) {
    // Serialising the header stays inside the loop, so the figure covers building the bytes as
    // well as the bare signature check.
    auto m = h.signing_bytes();
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(h.producer_sig.bytes.data(), m.data(), m.size(), h.producer.data()));
  }
}
BENCHMARK(BM_SodiumSigningBytesAndVerify);

// The hybrid checks (pins, bundle parse, ids, both legs) beside the two leg checks alone.
struct Hybrid {
  ormek_header::OrmekBlockHeaderV0 header;
  producer_signing::ProducerPins pins;
  vesk_core::Bytes message;
  vesk_sqisign::hybrid::HybridSignature bundle;
  // The order of steps matters: the producer id and scheme are set before the signing bytes are
  // taken, the bundle is signed over those bytes, and the pin is made from the final id.
  Hybrid() {
    auto k = ed::keypair_from_seed(ed::Seed{5});
    auto sqi = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{6});
    header = hot_header(k);
    // Replaces the Ed25519 key left by hot_header with an id derived from both public keys.
    header.producer = producer_signing::hybrid_producer_id(sqi.public_key, k.public_key);
    header.sig_scheme = ormek_header::SigScheme::HybridSqiEd25519;
    // Drops the Ed25519 signature made by hot_header, which covered the header before its producer
    // and scheme changed.
    header.producer_sig.bytes.clear();
    message = header.signing_bytes();
    namespace hy = vesk_sqisign::hybrid;
    hy::HybridKeys keys;
    keys[hy::SchemeId::SQIsign] = hy::KeyMaterial{sqi.secret_key, sqi.public_key};
    keys[hy::SchemeId::Ed25519] =
        hy::KeyMaterial{vesk_sqisign::SecretBytes(k.seed), vesk_core::Bytes(k.public_key.begin(), k.public_key.end())};
    const hy::SchemeId required[] = {hy::SchemeId::SQIsign, hy::SchemeId::Ed25519};
    bundle = *hy::hybrid_sign(message, keys, required);
    header.producer_sig.bytes = hy::serialize_hybrid(bundle);
    pins = producer_signing::ProducerPins({producer_signing::Pin{header.producer, 0}});
  }
};

void BM_GateHybridUncached(benchmark::State& state) {
  // Key generation and signing happen here, outside the loop, so just verification is timed.
  Hybrid h;
  for (auto _ : state) benchmark::DoNotOptimize(producer_signing::verify_hybrid(h.header, h.pins));
}
BENCHMARK(BM_GateHybridUncached);

void BM_HybridTwoLegChecks(benchmark::State& state) {
  Hybrid h;
  namespace hy = vesk_sqisign::hybrid;
  const hy::SchemeId required[] = {hy::SchemeId::SQIsign, hy::SchemeId::Ed25519};
  // Takes the message and the parsed bundle ready-made, so the difference from the gate benchmark
  // is the cost of the work around the two signature checks.
  for (auto _ : state) benchmark::DoNotOptimize(hy::hybrid_verify(h.message, h.bundle, required));
}
BENCHMARK(BM_HybridTwoLegChecks);

}  // namespace

int main(int argc, char** argv) {
  // Has to run before any benchmark, since some call libsodium directly. It returns 1 when already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
