// Votes per second on one core, side by side: libsodium's crypto_sign_verify_detached on
// the 105-byte payloads, the whole path from gossip JSON to a counted vote (read, decode,
// membership and signature check, counting in the round), counting alone, and a payload the
// transport already holds arriving again. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>

#include "ormek_grandpa/gossip/transport.hpp"
#include "ormek_grandpa/spine_tree.hpp"
#include "vesk_grandpa/round.hpp"

namespace {
using namespace ormek_grandpa;

constexpr size_t kVoters = 64;
constexpr uint64_t kDepth = 16;
constexpr uint64_t kRounds = 160;  // 64 × 2 × 160 = 20,480 votes

struct Setup {
  std::vector<SigningKey> keys;
  std::shared_ptr<vesk_grandpa::VoterSet> set;
  SpineTree tree = SpineTree::with_root(Hash{}, 0);
  Hash ctx{};
  std::vector<SignedMessage> votes;      // per round and voter: prevote, precommit
  std::vector<uint64_t> rounds;
  std::vector<std::vector<uint8_t>> json;
  std::vector<Payload> payloads;
  Setup() {
    std::vector<std::pair<VoterId, uint64_t>> e;
    for (size_t i = 0; i < kVoters; ++i) {
      vesk_sqisign::ed25519::Seed s{};
      s[0] = uint8_t(i);
      s[1] = 0x77;
      keys.push_back(vesk_sqisign::ed25519::keypair_from_seed(s));
      e.push_back({keys.back().public_key, 1});
    }
    set = std::make_shared<vesk_grandpa::VoterSet>(*vesk_grandpa::VoterSet::make(e));
    Hash prev{};
    for (uint64_t n = 1; n <= kDepth; ++n) {
      Hash h{};
      h[0] = uint8_t(n);
      h[1] = 1;
      tree.insert_or_park(h, prev, n);
      prev = h;
    }
    // More distinct votes than the verified-message memory holds, so every check in the
    // loop is a first one, as for fresh votes on the wire.
    for (uint64_t round = 1; round <= kRounds; ++round)
      for (size_t i = 0; i < kVoters; ++i)
        for (Kind k : {Kind::Prevote, Kind::Precommit}) {
          Message m{k, prev, kDepth};
          auto s = sign(keys[i], ctx, 1, round, m);
          votes.push_back(s);
          rounds.push_back(round);
          json.push_back(gossip::encode_vote(1, round, s));
          payloads.push_back(payload(ctx, 1, round, m));
        }
  }
};
Setup& setup() {
  static Setup s;
  return s;
}
double g_sodium = 0, g_pipeline = 0, g_counting = 0, g_repeat = 0, g_reread = 0;

void BM_SodiumVerify(benchmark::State& state) {
  auto& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    const auto& v = s.votes[i % s.votes.size()];
    const auto& p = s.payloads[i % s.votes.size()];
    benchmark::DoNotOptimize(crypto_sign_verify_detached(v.signature.data(), p.data(), p.size(), v.id.data()));
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
  g_sodium = double(i) / state.iterations() ;
}

// JSON → read → decode → member and signature check → counted in the round.
void BM_JsonToCounted(benchmark::State& state) {
  auto& s = setup();
  size_t i = 0;
  auto round = std::make_unique<vesk_grandpa::Round>(s.set.get(), 1, Block{Hash{}, 0});
  for (auto _ : state) {
    const size_t k = i % s.json.size();
    if (k % (2 * kVoters) == 0) round = std::make_unique<vesk_grandpa::Round>(s.set.get(), 1, Block{Hash{}, 0});
    auto w = gossip::read(s.json[k]);
    auto& v = std::get<gossip::VoteMsg>(*w);
    auto p = gossip::parts(v.v);
    SignedMessage m{{Kind(v.phase), p->hash, p->number}, p->sig, p->id};
    if (s.set->index_of(m.id) && verify(s.ctx, 1, v.round, m)) benchmark::DoNotOptimize(round->import(s.tree, m));
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

void BM_CountingOnly(benchmark::State& state) {
  auto& s = setup();
  size_t i = 0;
  auto round = std::make_unique<vesk_grandpa::Round>(s.set.get(), 1, Block{Hash{}, 0});
  for (auto _ : state) {
    const size_t k = i % s.votes.size();
    if (k % (2 * kVoters) == 0) round = std::make_unique<vesk_grandpa::Round>(s.set.get(), 1, Block{Hash{}, 0});
    benchmark::DoNotOptimize(round->import(s.tree, s.votes[k]));
    benchmark::DoNotOptimize(round->completable());
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

// A vote the transport already took, arriving again (every peer's tick sends all it holds):
// what each of those repeats costs a node. Arg 0: the same bytes; arg 1: the same vote
// written differently (a space after the opening brace), which is read and found in the
// round's buffer.
void BM_RepeatedVote(benchmark::State& state) {
  auto& s = setup();
  auto t = gossip::GossipTransport::create(1, [](std::vector<uint8_t>) {}, {s.set, s.ctx});
  auto rx = t->subscribe_round(1);
  const size_t per_round = 2 * kVoters;
  std::vector<std::vector<uint8_t>> again;
  for (size_t k = 0; k < per_round; ++k) {
    t->on_wire(s.json[k]);
    again.push_back(s.json[k]);
    if (state.range(0) == 1) again.back().insert(again.back().begin() + 1, ' ');
  }
  size_t i = 0;
  for (auto _ : state) {
    t->on_wire(again[i % per_round]);
    ++i;
  }
  state.SetItemsProcessed(int64_t(i));
}

BENCHMARK(BM_SodiumVerify);
BENCHMARK(BM_JsonToCounted);
BENCHMARK(BM_CountingOnly);
BENCHMARK(BM_RepeatedVote)->Arg(0)->Arg(1);

class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      if (name.find("Sodium") != std::string::npos) g_sodium = it->second;
      if (name.find("JsonToCounted") != std::string::npos) g_pipeline = it->second;
      if (name.find("CountingOnly") != std::string::npos) g_counting = it->second;
      if (name.find("RepeatedVote/0") != std::string::npos) g_repeat = it->second;
      if (name.find("RepeatedVote/1") != std::string::npos) g_reread = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RateCollector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  if (g_sodium > 0) {
    std::printf("JSON to counted / libsodium verify: %.3f (goal >= 0.85)\n", g_pipeline / g_sodium);
    std::printf("counting alone / libsodium verify: %.1f (goal >= 20)\n", g_counting / g_sodium);
    std::printf("repeated vote, same bytes / libsodium verify: %.1f; / the same vote read again: %.1f\n",
                g_repeat / g_sodium, g_reread > 0 ? g_repeat / g_reread : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
