// verify_spend_wire_multi_impl on outside input: random wire parts, and mutations of three
// valid spends (a v5 proof, a v4 proof taken by the fallback, a v6 proof): bytes of the
// proof flipped or cut, parts swapped, the flag cleared. Every input must be answered with
// a value; the untouched spends must pass and no altered proof may.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/v7_params.hpp"
#include "ormek_shield_legacy/legacy_wire_verify.hpp"
#include "ormek_shield_legacy/spend_full_v5.hpp"
#include "ormek_shield_legacy/spend_full_v6.hpp"
#include "vesk_stark/prover.hpp"

using namespace ormek_shield;
using note_v1::to_wire;
using note_v1::Wire32;

namespace {

struct Spend {
  Wire32 anchor{};
  std::vector<Wire32> nullifiers;
  unsigned __int128 fee = 0;
  std::vector<Wire32> outs;
  std::vector<uint8_t> proof;
  bool needs_fallback = false;
};

std::array<OutputNoteV1, 2> outputs() {
  return {OutputNoteV1{Felt(600), Felt(11), Felt(12)}, OutputNoteV1{Felt(300), Felt(13), Felt(14)}};
}

const std::vector<Spend>& valid() {
  static const std::vector<Spend> spends = [] {
    std::vector<Spend> v;
    const auto opts = v7_params::proof_options();
    const note_v1::Note n{Felt(1000), Felt(21), Felt(22)}, m{Felt(200), Felt(23), Felt(24)};
    auto tree = note_v1::ShieldedPoolTree::build({m.commitment(), n.commitment()});
    const auto path = tree->path(1);
    auto t = spend_full_v5::build_spend_full_v5_trace(n.value, n.blinding, n.spend_key, Felt(100), outputs(), path,
                                                      opts);
    const auto in = spend_full_v5::public_inputs_from_trace(t);
    auto v5 = spend_full_v5::SpendFullV5Prover(opts).prove(t);
    vesk_stark::TraceTable half(33, 128);
    for (size_t r = 0; r < 128; ++r)
      for (size_t c = 0; c < 33; ++c) half.at(r, c) = t.at(r, c);
    auto v4 = vesk_stark::prove(spend_full_v4::SpendFullV4Air({33, 128, {}}, in, opts), half, opts);
    if (!v5.ok() || !v4.ok()) std::abort();
    Spend s{to_wire(in.anchor), {to_wire(in.nullifier)}, 100, {to_wire(in.output_commitment1), to_wire(in.output_commitment2)},
            vesk_stark::serialize_proof(*v5), false};
    v.push_back(s);
    s.proof = vesk_stark::serialize_proof(*v4);
    s.needs_fallback = true;
    v.push_back(s);
    const std::array<note_v1::Note, 2> ins{note_v1::Note{Felt(600000), Felt(1), Felt(2)},
                                           note_v1::Note{Felt(500000), Felt(3), Felt(4)}};
    auto tree2 = note_v1::ShieldedPoolTree::build({ins[0].commitment(), ins[1].commitment()});
    const auto p0 = tree2->path(0), p1 = tree2->path(1);
    const std::array<OutputNoteV1, 2> outs2{OutputNoteV1{Felt(700000), Felt(5), Felt(6)},
                                            OutputNoteV1{Felt(300000), Felt(7), Felt(8)}};
    auto w = spend_full_v6::SpendV6Witness::make(tree2->root(), ins, outs2, {&p0, &p1});
    const auto t6 = w->build_trace(84);
    const auto in6 = spend_full_v6::public_inputs_from_trace(t6);
    auto v6 = spend_full_v6::SpendFullV6Prover(opts).prove(t6);
    if (!v6.ok()) std::abort();
    v.push_back(Spend{to_wire(in6.anchor), {to_wire(in6.nullifier1), to_wire(in6.nullifier2)}, spend_full_v6::kFee,
                      {to_wire(in6.output_commitment1), to_wire(in6.output_commitment2)}, vesk_stark::serialize_proof(*v6),
                      false});
    return v;
  }();
  return spends;
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() { return n ? (--n, *p++) : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  Wire32 wire() {
    Wire32 w{};
    // Mostly canonical-looking elements: a low word and, rarely, padding bytes.
    for (size_t i = 0; i < 8; ++i) w[i] = byte();
    if (byte() == 0xFF) w[8 + byte() % 24] = 1;
    return w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t mode = in.byte();
  const auto& spends = valid();
  const Spend& base = spends[(mode & 3) % 3];
  Spend s = base;
  bool try_second = true, untouched = true;
  if ((mode & 3) == 3) {
    s.anchor = in.wire();
    s.nullifiers.assign(in.byte() % 4, Wire32{});
    for (auto& n : s.nullifiers) n = in.wire();
    s.outs.assign(in.byte() % 4, Wire32{});
    for (auto& o : s.outs) o = in.wire();
    s.fee = (unsigned __int128)in.u64() << (in.byte() % 70);
    s.proof.assign(in.p, in.p + in.n);
    untouched = false;
  } else {
    const size_t edits = in.byte() % 8;
    for (size_t i = 0; i < edits; ++i) {
      const size_t at = size_t(in.u64() % s.proof.size());
      const uint8_t x = in.byte();
      s.proof[at] ^= x;
    }
    if (mode & 0x10) {
      s.proof.resize(size_t(in.u64() % (s.proof.size() + 1)));
    }
    if (mode & 0x20) std::swap(s.outs[0], s.outs[1]);
    if (mode & 0x40) s.fee += 1 + in.byte();
    if (mode & 0x80) try_second = false;
    // Edits may cancel out (the same byte flipped twice): compare with the original.
    untouched = s.proof == base.proof && s.outs == base.outs && s.fee == base.fee;
  }
  auto r = note_v1::verify_spend_wire_multi_impl(s.anchor, s.nullifiers, s.fee, s.outs, s.proof, try_second);
  if (!r.ok()) (void)r.error().message();
  const bool expect_pass = untouched && (try_second || !s.needs_fallback);
  if (expect_pass && !r.ok()) std::abort();
  if (!untouched && r.ok() && (mode & 3) != 3) std::abort();  // an altered spend passed
  return 0;
}
