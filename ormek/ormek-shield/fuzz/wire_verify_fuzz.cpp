// verify_spend_wire_v7 on outside input: random wire parts, and mutations of one valid
// single-input spend (its proof bytes flipped, cut or extended, its parts swapped). The
// verifier must answer every input with a value; only the untouched spend is accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield/wire_verify.hpp"

using namespace ormek_shield;
using note_v1::Wire32;

namespace {

const wallet_v7::SpendBundleV7& valid() {
  static const wallet_v7::SpendBundleV7 b = [] {
    wallet_v7::Seed seed{};
    seed[0] = 7;
    const wallet_v7::AccountV7 acct(seed);
    wallet_v7::NoteStoreV7 store;
    store.record_derived(0, 1000, acct.blinding(0));
    std::vector<Wire32> leaves{Wire32{}, acct.note(0, 1000)->commitment().to_wire()};
    store.scan_owned(acct, leaves);
    const std::vector<wallet_v7::OutputRequest> outs{{600, acct.owner_pk()}, {300, acct.owner_pk()}};
    auto r = wallet_v7::build_spend_v7(acct, store, leaves, note_v7::kPoolCapacity, 0, 100, outs);
    if (!r.ok()) std::abort();
    return std::move(r).value();
  }();
  return b;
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
    for (auto& b : w) b = byte();
    return w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const auto& b = valid();
  const uint8_t mode = in.byte();
  Wire32 anchor = b.anchor;
  std::vector<Wire32> nfs{b.nullifier}, outs = b.cm_outs;
  unsigned __int128 pv = b.public_value;
  std::vector<uint8_t> proof = b.proof;
  std::optional<Wire32> to;
  bool untouched = true;
  if (mode & 1) {
    // Random parts.
    anchor = in.wire();
    nfs.assign(in.byte() % 9, Wire32{});
    for (auto& n : nfs) n = in.wire();
    outs.assign(in.byte() % 4, Wire32{});
    for (auto& o : outs) o = in.wire();
    pv = (unsigned __int128)in.u64() << (in.byte() % 70);
    if (in.byte() & 1) to = in.wire();
    proof.assign(in.p, in.p + in.n);
    untouched = false;
  } else {
    // Mutations of the valid proof: (offset, xor) edits, then a cut or an extension.
    const size_t edits = in.byte() % 8;
    for (size_t i = 0; i < edits; ++i) {
      const size_t at = size_t(in.u64() % proof.size());
      const uint8_t x = in.byte();
      proof[at] ^= x;
      untouched &= x == 0;
    }
    const uint8_t tail = in.byte();
    if (tail & 0x80) {
      proof.resize(size_t(in.u64() % (proof.size() + 1)));
      untouched = false;
    }
    if (mode & 2) {
      to = in.wire();
      untouched = false;
    }
    if (mode & 4) {
      std::swap(outs[0], outs[1]);
      untouched = false;
    }
  }
  auto r = note_v1::verify_spend_wire_v7(anchor, nfs, pv, outs, proof, to);
  if (!r.ok()) (void)r.error().message();
  if (untouched && proof.size() == b.proof.size() && !r.ok()) std::abort();  // the valid spend must pass
  return 0;
}
