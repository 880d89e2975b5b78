// Each pair sets the court's step beside its physical floor (the BLAKE3 work of the same
// bytes); bench/RESULTS.md keeps the ratios.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>

#include <vesk_sqisign/sqisign.hpp>

#include "ormek_court/docket.hpp"
#include "ormek_court/export.hpp"
#include "ormek_court/merkle.hpp"
#include "ormek_court/verify.hpp"

namespace {

using ormek_court::Hash32;

// The fixed seed gives the same leaves on each call, so the tree and its floors hash the same
// input. Each byte is the low eight bits of one draw.
std::vector<Hash32> random_leaves(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<Hash32> v(n);
  for (auto& h : v)
    for (auto& b : h) b = static_cast<uint8_t>(rng());
  return v;
}

// 1,048,576 leaves. As a power of two it leaves no level with an odd node, so the tree has exactly
// kLeaves - 1 inner nodes.
constexpr size_t kLeaves = size_t{1} << 20;

void BM_MerkleRoot2p20(benchmark::State& st) {
  const auto leaves = random_leaves(kLeaves);
  for (auto _ : st) benchmark::DoNotOptimize(ormek_court::merkle::root(leaves));
  // Counts inner nodes, one hash each, so that the rate compares with the hash rates of the floors
  // below.
  st.SetItemsProcessed(int64_t(st.iterations() * (kLeaves - 1)));
}
BENCHMARK(BM_MerkleRoot2p20)->Unit(benchmark::kMillisecond);

// The floor: one 64-byte BLAKE3 per inner node, on one core.
void BM_Blake3Of64ByteInputs(benchmark::State& st) {
  const auto leaves = random_leaves(kLeaves);
  for (auto _ : st) {
    for (size_t i = 0; i + 1 < kLeaves; i += 2) {
      uint8_t buf[64];
      std::copy(leaves[i].begin(), leaves[i].end(), buf);
      std::copy(leaves[i + 1].begin(), leaves[i + 1].end(), buf + 32);
      // Each pair is hashed twice: 524,288 pairs give 1,048,576 hashes, one more than the tree's
      // inner nodes. The input stays at leaf level instead of climbing a tree.
      benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(buf, 64)));
      benchmark::DoNotOptimize(vesk_blake3::hash(vesk_core::ByteSpan(buf, 64)));
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kLeaves));
}
BENCHMARK(BM_Blake3Of64ByteInputs)->Unit(benchmark::kMillisecond);

// The same count of 64-byte hashes on the batched kernel the tree uses: how close the
// tree comes to the hashing alone.
void BM_Blake3Of64ByteInputsBatched(benchmark::State& st) {
  const auto leaves = random_leaves(kLeaves);
  std::vector<Hash32> out(kLeaves / 2);
  // Reads the vector as one run of bytes, which holds because the 32-byte hashes lie back to back.
  // Each 64 bytes of input yield one 32-byte hash, so the output has room for half as many hashes
  // as there are leaves.
  const vesk_core::ByteSpan in(leaves.front().data(), kLeaves * 32);
  for (auto _ : st) {
    // Two passes over the same pairs, to reach the same kLeaves hashes as the loop above.
    vesk_blake3::hash_many_64(in, vesk_core::MutByteSpan(out.front().data(), out.size() * 32));
    vesk_blake3::hash_many_64(in, vesk_core::MutByteSpan(out.front().data(), out.size() * 32));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kLeaves));
}
BENCHMARK(BM_Blake3Of64ByteInputsBatched)->Unit(benchmark::kMillisecond);

constexpr size_t kEntries = 100'000;

// Only the low byte of i goes into the wallet, so wallets repeat after 256 entries; the full
// number in the text keeps the entries distinct.
ormek_court::CourtEvent sample(size_t i) {
  Hash32 w{};
  w[0] = static_cast<uint8_t>(i);
  return ormek_court::events::Recused{w, w, "conflict of interest, entry " + std::to_string(i)};
}

void BM_DocketAppend100k(benchmark::State& st) {
  for (auto _ : st) {
    // The events are built while the clock stands still, since each round moves them into the
    // docket and needs a new set.
    st.PauseTiming();
    std::vector<ormek_court::CourtEvent> events;
    events.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) events.push_back(sample(i));
    ormek_court::Docket d;
    st.ResumeTiming();
    for (size_t i = 0; i < kEntries; ++i) d.append(i, std::move(events[i]));
    benchmark::DoNotOptimize(d.size());
    st.PauseTiming();
    // Drops the filled docket while the clock is stopped. Left to the end of the loop body, its
    // destruction would count as append time.
    d = ormek_court::Docket();
    events.clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_DocketAppend100k)->Unit(benchmark::kMillisecond);

void BM_DocketVerifyChain100k(benchmark::State& st) {
  // The chain is built once before the loop, outside the measured time.
  ormek_court::Docket d;
  for (size_t i = 0; i < kEntries; ++i) d.append(i, sample(i));
  for (auto _ : st) benchmark::DoNotOptimize(d.verify_chain().ok());
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_DocketVerifyChain100k)->Unit(benchmark::kMillisecond);

// The floor of both: BLAKE3 of every entry's hashed bytes (label, prev, seq, ts, JSON).
void BM_Blake3OfDocketBytes100k(benchmark::State& st) {
  std::vector<std::string> inputs;
  // The filler stands for 18 bytes of label, 32 of previous hash and 16 for seq and ts. The cost
  // of hashing depends on the length, not on the content, so any byte will do. The JSON is encoded
  // here so that the loop times hashing alone.
  for (size_t i = 0; i < kEntries; ++i) inputs.push_back(std::string(18 + 32 + 16, 'x') + sample(i).encode());
  for (auto _ : st)
    for (const auto& in : inputs) benchmark::DoNotOptimize(vesk_blake3::hash(in));
  st.SetItemsProcessed(int64_t(st.iterations() * kEntries));
}
BENCHMARK(BM_Blake3OfDocketBytes100k)->Unit(benchmark::kMillisecond);

// Disclosure: 100 blocks of 1,000 sends each; the subject takes part in 10 of every
// block's sends, so a tax order discloses 1,000 records.
constexpr size_t kBlocks = 100, kEventsPerBlock = 1000, kSubjectEvery = 100;

// Writes i into the first eight bytes, lowest byte first, so different numbers give different
// wallets. For 1007 (0x03EF) byte 0 is 0xEF and byte 1 is 0x03.
Hash32 wallet(uint64_t i) {
  Hash32 w{};
  for (int b = 0; b < 8; ++b) w[b] = static_cast<uint8_t>(i >> (8 * b));
  w[31] = 0x77;
  return w;
}

// Fixture shared by the disclosure benchmarks. The packet is the export of these blocks under this
// order, and the roots come from the same blocks, so the packet must verify against them.
struct DisclosureWorld {
  vesk_sqisign::SqiKeyPair keys;
  std::vector<ormek_court::BlockEvents> blocks;
  ormek_court::DisclosureOrder order;
  ormek_court::DisclosurePacket packet;
  ormek_court::EventRoots roots;
};

// Built on the first call and kept for the process. Callers fetch it before their timing loop, so
// key generation and the first export are not measured; the const reference keeps one benchmark
// from changing another's input.
const DisclosureWorld& disclosure_world() {
  static const DisclosureWorld w = [] {
    DisclosureWorld out{vesk_sqisign::keygen_from_seed(Hash32{}), {}, {}, {}, {}};
    const Hash32 subject = wallet(0);
    for (uint64_t h = 1; h <= kBlocks; ++h) {
      std::vector<ormek_court::OrmekEvent> evs;
      for (uint64_t i = 0; i < kEventsPerBlock; ++i) {
        ormek_events::Send s;
        // The subject sends at i = 0, 100, ... 900, ten times per block. Other wallets get numbers
        // from 1000 up, because h starts at 1, so none of them can coincide with the subject,
        // wallet 0.
        s.from = i % kSubjectEvery == 0 ? subject : wallet(h * kEventsPerBlock + i);
        s.to = wallet(h * kEventsPerBlock + i + 7);
        s.amount = 1'000'000 + i;
        s.token = Hash32{};
        s.fee = 10;
        evs.push_back(s);
      }
      out.blocks.push_back(ormek_court::BlockEvents::seal(h, std::move(evs)));
    }
    auto& o = out.order;
    o.request.jurisdiction = {"DK", "Skat"};
    o.request.scope = ormek_court::disclosure::tax_scope(subject, 1, kBlocks);
    o.request.requested_ts = 1000;
    o.request.ttl_secs = 1000;
    // The id is computed from the request, so the request's fields must be filled in first.
    // Requested at 1000 with 1000 seconds to live, the order expires at 2000, and the 1500 used
    // for export and verification falls inside that span.
    o.id = ormek_court::disclosure::order_id(o.request, kBlocks, 1000);
    o.expires_ts = 2000;
    o.minimization = ormek_court::disclosure::minimization_for(ormek_court::Purpose::Tax);
    const ormek_court::ExportKeys k{out.keys.secret_key, out.keys.public_key, Hash32{}};
    out.packet = ormek_court::disclosure::export_packet(o, out.blocks, {}, Hash32{}, k, 1500).value();
    out.roots = ormek_court::roots_of(out.blocks);
    return out;
  }();
  return w;
}

// The whole export, signature included.
void BM_Export1000From100x1000(benchmark::State& st) {
  const auto& w = disclosure_world();
  const ormek_court::ExportKeys k{w.keys.secret_key, w.keys.public_key, Hash32{}};
  for (auto _ : st) {
    auto p = ormek_court::disclosure::export_packet(w.order, w.blocks, {}, Hash32{}, k, 1500);
    // Expects 100 * 1000 / 100 = 1,000 records. Any other count marks the run as failed, so the
    // time of a smaller export is not reported.
    if (p->records.size() != kBlocks * kEventsPerBlock / kSubjectEvery) st.SkipWithError("wrong record count");
  }
}
// Runs exactly eight iterations instead of letting the library pick a count.
BENCHMARK(BM_Export1000From100x1000)->Unit(benchmark::kMillisecond)->Iterations(8);

// The export without its signature.
void BM_ExportUnsigned1000From100x1000(benchmark::State& st) {
  const auto& w = disclosure_world();
  for (auto _ : st)
    benchmark::DoNotOptimize(ormek_court::disclosure::prepare_packet(w.order, w.blocks, {}, Hash32{}, Hash32{}, 1500));
}
BENCHMARK(BM_ExportUnsigned1000From100x1000)->Unit(benchmark::kMillisecond);

// Floor of the export, part one: the leaf of every archived event (encoding and BLAKE3).
void BM_LeafHashing100x1000(benchmark::State& st) {
  const auto& w = disclosure_world();
  for (auto _ : st)
    for (const auto& b : w.blocks)
      for (const auto& e : b.events) benchmark::DoNotOptimize(ormek_court::OrmekEvent::leaf_hash(e));
  st.SetItemsProcessed(int64_t(st.iterations() * kBlocks * kEventsPerBlock));
}
BENCHMARK(BM_LeafHashing100x1000)->Unit(benchmark::kMillisecond);

// Floor of the export, part two: one SQIsign signature of a seal body's size.
void BM_SqisignSignOnce(benchmark::State& st) {
  const auto& w = disclosure_world();
  // Signs the bytes of the fixture's own seal body, so the message has the length a real export
  // signs.
  const std::string msg = ormek_court::SealBody::signing_bytes(w.packet.seal.body);
  for (auto _ : st)
    benchmark::DoNotOptimize(vesk_sqisign::sign(vesk_core::as_bytes(msg), w.keys.secret_key, w.keys.public_key));
}
BENCHMARK(BM_SqisignSignOnce)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_VerifyPacket1000(benchmark::State& st) {
  const auto& w = disclosure_world();
  for (auto _ : st) {
    auto v = ormek_court::verify_packet(w.packet, w.roots, w.keys.public_key, 1500);
    // A refusal may return early, and its time would say nothing about a full verification.
    if (!v.ok()) st.SkipWithError("packet refused");
  }
}
BENCHMARK(BM_VerifyPacket1000)->Unit(benchmark::kMillisecond);

// Floor of verification: BLAKE3 of every record's leaf input (label and JSON, written
// beforehand), the packet tree over them, every proof's fold, and one SQIsign verify.
void BM_VerifyFloor1000(benchmark::State& st) {
  const auto& w = disclosure_world();
  std::vector<std::string> inputs;
  for (const auto& r : w.packet.records) inputs.push_back("ormek-court/record" + ormek_court::record_json(r));
  const std::string msg = ormek_court::SealBody::signing_bytes(w.packet.seal.body);
  // Decoded before the loop, so hex decoding is not part of the floor.
  const auto sig = vesk_core::hex_decode(w.packet.seal.sig_hex).value();
  for (auto _ : st) {
    std::vector<Hash32> leaves;
    leaves.reserve(inputs.size());
    for (const auto& in : inputs) leaves.push_back(vesk_blake3::hash(in));
    benchmark::DoNotOptimize(ormek_court::merkle::root(leaves));
    for (const auto& r : w.packet.records) {
      // Starts from the event's leaf in its block tree, not from the record hash computed above.
      // The low bit of the index tells the side: set means the running hash is the right child.
      // Index 5 (binary 101) folds right, left, right.
      Hash32 acc = r.leaf;
      uint32_t p = r.proof.index;
      for (const auto& s : r.proof.siblings) {
        acc = (p & 1) ? ormek_court::merkle::node(s, acc) : ormek_court::merkle::node(acc, s);
        p >>= 1;
      }
      benchmark::DoNotOptimize(acc);
    }
    benchmark::DoNotOptimize(vesk_sqisign::verify(vesk_core::as_bytes(msg), sig, w.keys.public_key));
  }
}
BENCHMARK(BM_VerifyFloor1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
