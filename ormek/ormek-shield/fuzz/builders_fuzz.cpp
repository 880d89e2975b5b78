// The v7 spend builders with random slots, values, capacities, leaves and spent flags:
// every refusal is an error value and a refused build leaves the store as it was. A
// build that passes every check proves (slow, so the fuzzer mostly explores refusals).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield/wire_verify.hpp"

using namespace ormek_shield;
using namespace ormek_shield::wallet_v7;

namespace {
// Turns the fuzz input into one spend attempt and checks its outcome. Reader supplies the choices
// in a fixed order and yields zeros once the bytes run out, so short inputs still give a full
// case. They fill a store and a leaf list, which are scanned and then handed to one of three
// builders. A refusal must leave the notes unchanged; a built bundle must pass the wire verifier.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() { return n ? (--n, *p++) : 0; }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AccountV7 acct(Seed{5});
  Reader in{data, size};
  NoteStoreV7 store;
  std::vector<Wire32> leaves(in.byte() % 40);
  for (auto& l : leaves) l[0] = in.byte();
  const size_t notes = in.byte() % 6;
  for (size_t i = 0; i < notes; ++i) {
    const uint8_t how = in.byte();
    const uint64_t value = (how & 1) ? in.u64() : in.byte() * 100;
    store.record_derived(i, value, acct.blinding(i));
    if (how & 2) store.notes.back().spent = true;
    if ((how & 4) && !leaves.empty()) {
      const size_t pos = in.byte() % leaves.size();
      // A full 64-bit value can be 2^58 or more, which a v7 note refuses, so the leaf is planted
      // only on success.
      if (auto n = acct.note(i, value); n.ok()) leaves[pos] = n->commitment().to_wire();
    }
    // Positions reach 63 but there are at most 39 leaves, so some point past the list.
    if (how & 8) store.notes.back().position = in.byte() % 64;
  }
  store.scan_owned(acct, leaves);
  const uint8_t caps[] = {0, 1, 2, 3, 16, 64};
  const uint8_t c = in.byte();
  // For example, c = 203 picks caps[5], which is 64.
  const uint64_t capacity = c < 200 ? note_v7::kPoolCapacity : c < 240 ? caps[c % 6] : in.u64();
  const uint64_t pv = in.byte() & 1 ? in.u64() : in.byte();
  std::vector<OutputRequest> outs(in.byte() % 4);
  for (auto& o : outs) o = {in.byte() & 1 ? in.u64() : in.byte() * 50u, in.byte() & 1 ? acct.owner_pk() : Digest4{}};
  std::vector<size_t> slots(in.byte() % 6);
  // At most five notes exist, so slots 5 to 7 are always out of range, and repeats can occur.
  for (auto& s : slots) s = in.byte() % 8;
  const NoteStoreV7 before = store;
  BuildResult<SpendBundleV7> r = vesk_core::Err(SpendBuildErrorV7{});
  if (slots.size() == 1)
    r = build_spend_v7(acct, store, leaves, capacity, slots[0], pv, outs);
  else if (slots.size() == 2 && (in.byte() & 1))
    r = build_spend_2_v7(acct, store, leaves, capacity, {slots[0], slots[1]}, pv, outs);
  else
    r = build_spend_k_v7(acct, store, leaves, capacity, slots, pv, outs);
  if (!r.ok()) {
    (void)r.error().message();
    // Only the notes are compared.
    if (store.notes != before.notes) std::abort();
    return 0;
  }
  std::vector<Wire32> nfs{r->nullifier};
  nfs.insert(nfs.end(), r->extra_nullifiers.begin(), r->extra_nullifiers.end());
  if (!note_v1::verify_spend_wire_v7(r->anchor, nfs, r->public_value, r->cm_outs, r->proof).ok()) std::abort();
  return 0;
}
