/*
 * Keeps the note lists, Merkle roots, anchors and nullifiers of a shielded pool that can run a v1
 * and a v7 generation side by side. Appending a note checks it, adds it to the live epoch's tree
 * and list, and drops the memoised root; a full epoch is first sealed into the archive. An
 * archived epoch's index serves as its epoch number, which is how anchors, new-note listings and
 * spend checks find it. pool_root hashes this state into one commitment. The tree, root memo,
 * commitment index and nullifier sum are caches derived from the lists, so code that changes a
 * list must update or reset them.
 */
#include "ormek_state/shielded.hpp"

#include <algorithm>
#include <cstring>

#include "ormek_shield/note_cipher.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_state {

namespace nv1 = ormek_shield::note_v1;
namespace nv7 = ormek_shield::note_v7;

namespace {

std::string u128_text(u128 v) { return ormek_shield::u128_to_string(v); }

// Writes `out` only when the 32 bytes decode, so a caller that gets false still holds its earlier
// value.
bool v7_decode(const Hash32& c, nv7::Digest4& out) {
  auto d = nv7::Digest4::from_wire(std::span<const uint8_t, 32>(c));
  if (!d.ok()) return false;
  out = *d;
  return true;
}

// The v1 leaf of a stored commitment: the decoded element, or zero when it does not decode.
ormek_shield::Felt v1_leaf(const Hash32& c) {
  auto e = nv1::from_wire(std::span<const uint8_t, 32>(c));
  return e.ok() ? *e : ormek_shield::Felt();
}

// A commitment that does not decode still takes up one leaf, the padding leaf, so later notes keep
// their positions in the tree. append_note_in refuses such commitments before they reach the list.
nv7::Digest4 v7_leaf(const Hash32& c) {
  nv7::Digest4 d;
  return v7_decode(c, d) ? d : nv7::padding_leaf();
}

}  // namespace

// Prints two lower-case hex digits per byte, high half first: bytes 0x0a, 0xff begin the text
// "[0a, ff".
std::string hex_list(const Hash32& b) {
  static const char* digits = "0123456789abcdef";
  std::string s = "[";
  for (size_t i = 0; i < 32; ++i) {
    if (i) s += ", ";
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  s += "]";
  return s;
}

std::string ShieldedError::message() const {
  // std::visit needs an overload for each alternative of the variant, so a new error type without
  // a text here stops the build.
  struct V {
    std::string operator()(const se::NullifierAlreadySpent& e) const {
      return "double-spend: nullifier " + hex_list(e.nullifier) + " already spent";
    }
    std::string operator()(const se::PoolFull&) const {
      return "shielded pool is full (32768 notes); a pool epoch rotation is required";
    }
    std::string operator()(const se::UnshieldExceedsLocked& e) const {
      return "unshield of " + u128_text(e.requested) + " exceeds the pool's locked value " + u128_text(e.locked);
    }
    std::string operator()(const se::ValueOverflow&) const { return "shielded value overflow"; }
    std::string operator()(const se::ProofRejected& e) const { return "spend proof rejected: " + e.reason; }
    std::string operator()(const se::WrongFee& e) const {
      return "shielded send must pay exactly the fixed fee " + u128_text(e.expected) + " (got " + u128_text(e.got) +
             ") \u2014 a chosen fee is a fingerprint that identifies the sender";
    }
    std::string operator()(const se::NotADenomination& e) const {
      return u128_text(e.amount) +
             " is not a permitted ramp denomination \u2014 shield/unshield in standard amounts so values cannot be "
             "correlated across the transparent boundary";
    }
    std::string operator()(const se::DuplicateCommitment& e) const {
      return "duplicate note commitment " + hex_list(e.commitment) + " \u2014 already in the pool (replay?)";
    }
    std::string operator()(const se::NonCanonicalCommitment& e) const {
      return "note commitment " + hex_list(e.commitment) + " is not a canonical 256-bit digest (v7 pool)";
    }
    std::string operator()(const se::UnknownAnchor&) const { return "anchor is not a root this pool ever held"; }
    std::string operator()(const se::CoinbaseUnsupportedInV7&) const {
      return "shielded coinbase is not minted once the v7 generation is active";
    }
    std::string operator()(const se::V1Closed&) const { return "the v1 shielded epoch is closed; move value with a v7 note"; }
    std::string operator()(const se::V7NotActive&) const { return "the v7 shielded generation is not active yet"; }
    std::string operator()(const se::V1DepositsClosed&) const {
      return "deposits into the v1 (64-bit) pool are closed: deposit with a v7 note (update the wallet)";
    }
    std::string operator()(const se::UntaggedEnvelope&) const {
      return "every note on this chain must carry a sealed envelope with a view tag (update the wallet)";
    }
  };
  return std::visit(V{}, static_cast<const ShieldedError::variant&>(*this));
}

// True when bytes 8 to 31 are zero, so that only the first 8 bytes can carry a value; 32 zero
// bytes also pass. append_note_in uses it to keep such commitments out of the v7 epoch.
bool is_v1_shaped(const Hash32& c) {
  for (size_t i = 8; i < 32; ++i)
    if (c[i]) return false;
  return true;
}

// ---------------------------------------------------------------- LiveEpochV7

nv7::IncrementalTreeV7& LiveEpochV7::tree_mut() {
  // The tree is built from the note list on first use and extended by appends after that. Tree and
  // list must hold the same notes in the same order, or the root stops matching the list.
  if (!tree) {
    tree.emplace();
    notes.for_each([&](const Hash32& c) { tree->append(v7_leaf(c)); });
  }
  return *tree;
}

Hash32 LiveEpochV7::root_memoized() const {
  const uint64_t n = notes.size();
  // Notes are only added within an epoch, so the count is enough to tell whether the memo still
  // describes the list.
  if (const RootMemoV7* m = root_memo.get(); m && m->count == n) return m->root;
  nv7::Digest4 root;
  if (tree && tree->count() == n) {
    root = tree->root(kEpochCapacity);
  } else {
    // A const method cannot fill the `tree` member, so without a current tree the root comes from
    // a temporary one, at the cost of a pass over all the epoch's notes.
    nv7::IncrementalTreeV7 t;
    notes.for_each([&](const Hash32& c) { t.append(v7_leaf(c)); });
    root = t.root(kEpochCapacity);
  }
  const Hash32 wire = root.to_wire();
  // Fills an empty memo only. One made for another count stays as it is, and the fresh root is
  // still returned; append_note_in clears the memo after each v7 append.
  if (!root_memo.is_set()) root_memo.get_or_init([&] { return RootMemoV7{n, wire}; });
  return wire;
}

// ---------------------------------------------------------------- appends and epochs

ShieldedResult<uint64_t> ShieldedPool::append_note_in(bool v7_generation, const Hash32& c, Ciphertext ct) {
  // Both generations follow the same order: check the commitment, rotate a full epoch, look for a
  // duplicate, then write. The returned position counts from the start of the live epoch, not of
  // the whole pool.
  if (v7_generation) {
    if (!v7) return vesk_core::Err(ShieldedError{se::V7NotActive{}});
    nv7::Digest4 leaf;
    if (!v7_decode(c, leaf) || is_v1_shaped(c)) return vesk_core::Err(ShieldedError{se::NonCanonicalCommitment{c}});
    if (!ct || !ormek_shield::note_cipher::is_tagged_envelope(*ct))
      return vesk_core::Err(ShieldedError{se::UntaggedEnvelope{}});
    // Rotation has to come before `pos` is read: the note that finds the epoch full then gets
    // position 0 in the next one.
    if (v7->notes.size() >= kEpochCapacity) rotate_v7();
    ensure_commitment_index();  // one ordered lookup instead of a scan of every epoch
    if (has_ever_held(c)) return vesk_core::Err(ShieldedError{se::DuplicateCommitment{c}});
    const uint64_t pos = v7->notes.size();
    // The tree must take the leaf before the list does. If tree_mut() had to build the tree after
    // the push, it would already include this note, and the append would add it a second time.
    v7->tree_mut().append(leaf);
    v7->notes.push(c);
    v7->ciphertexts.push(std::move(ct));
    v7->root_memo.reset();
    if (commitment_index) commitment_index->insert(c);
    return pos;
  }
  if (v1_closed) return vesk_core::Err(ShieldedError{se::V1Closed{}});
  // One leaf per note: a commitment that is no field element would hash as one leaf in
  // the pool root and as another in the sealed root, so it never enters the pool.
  if (!nv1::from_wire(std::span<const uint8_t, 32>(c)).ok())
    return vesk_core::Err(ShieldedError{se::NonCanonicalCommitment{c}});
  if (notes.size() >= kEpochCapacity) {
    rotate_epoch();
    // With a v7 epoch present, rotate_epoch closes v1 instead of opening another v1 epoch, so the
    // earlier check of v1_closed has to be repeated.
    if (v1_closed) return vesk_core::Err(ShieldedError{se::V1Closed{}});
  }
  ensure_commitment_index();
  if (has_ever_held(c)) return vesk_core::Err(ShieldedError{se::DuplicateCommitment{c}});
  const uint64_t pos = notes.size();
  // As in the v7 branch, the leaf goes into the tree before the note goes into the list, because a
  // missing tree is rebuilt from that list.
  tree_mut().append(v1_leaf(c));
  notes.push(c);
  note_ciphertexts.push(std::move(ct));
  root_memo.reset();
  if (commitment_index) commitment_index->insert(c);
  return pos;
}

// Same lazy scheme as the v7 tree, built from the live v1 notes. rotate_epoch resets the tree, so
// the first use in a new epoch starts from the new, empty list.
nv1::IncrementalTree& ShieldedPool::tree_mut() {
  if (!tree) {
    tree.emplace();
    notes.for_each([&](const Hash32& c) { tree->append(v1_leaf(c)); });
  }
  return *tree;
}

// Seals the live v1 epoch. The root is taken first, while the notes are still in place, since the
// moves into the archive entry empty the source of what the tree may need to be built from.
void ShieldedPool::rotate_epoch() {
  const Hash32 root = nv1::to_wire(tree_mut().root(kEpochCapacity));
  EpochArchive a;
  a.root = root;
  a.notes = std::move(notes);
  a.ciphertexts = std::move(note_ciphertexts);
  a.generation = PoolGeneration::V1;
  // A moved-from object has no promised content, so both lists are replaced with fresh empty ones.
  notes = CowVec<Hash32>();
  note_ciphertexts = CowVec<Ciphertext>();
  archive.push(std::move(a));
  anchor_epoch.insert_or_assign(root, epoch);
  ensure_commitment_index();
  tree.reset();
  root_memo.reset();
  anchors_dirty = true;
  // Without v7 the next v1 epoch takes the next number. With v7 that number may already belong to
  // the v7 epoch, so v1 closes and `epoch` goes on naming the epoch just sealed.
  if (!v7) epoch = epoch + 1;
  else v1_closed = true;
}

void ShieldedPool::rotate_v7() {
  // The live v1 epoch must be archived first so that archive indexes keep matching epoch numbers.
  // With three archived epochs, v1 live as 3 and v7 as 4, v1 goes to index 3, v7 to index 4, and
  // the new v7 epoch becomes 5.
  if (!v1_closed) rotate_epoch();
  if (!v7) ormek_shield::v7_params::internal_fault("rotate_v7 needs an active v7 epoch");
  const Hash32 root = v7->tree_mut().root(kEpochCapacity).to_wire();
  EpochArchive a;
  a.root = root;
  a.notes = std::move(v7->notes);
  a.ciphertexts = std::move(v7->ciphertexts);
  a.generation = PoolGeneration::V7;
  const uint32_t old_epoch = v7->epoch;
  // emplace() below replaces the whole live epoch, with its tree and memo, so the locked value is
  // saved here and carried over: sealing notes does not release their value.
  const u128 locked = v7->value_locked;
  archive.push(std::move(a));
  anchor_epoch.insert_or_assign(root, old_epoch);
  ensure_commitment_index();
  v7.emplace();
  v7->value_locked = locked;
  v7->epoch = uint32_t(archive.size());
  anchors_dirty = true;
}

// ---------------------------------------------------------------- anchors

void ShieldedPool::push_anchor_for(const Hash32& root, uint32_t e) {
  // A root already in the window is left alone: it moves to no newer place and keeps the epoch
  // first recorded for it.
  if (std::find(anchors.begin(), anchors.end(), root) != anchors.end()) return;
  anchors.push_back(root);
  anchor_epoch.insert_or_assign(root, e);
  while (anchors.size() > kMaxAnchors) {
    const Hash32 old = anchors.front();
    anchors.pop_front();
    // The root of an archived epoch keeps its epoch entry after leaving the window, so
    // epoch_of_anchor still resolves it. Other roots are forgotten once kMaxAnchors newer ones
    // push them out.
    bool sealed = false;
    archive.for_each([&](const EpochArchive& a) { sealed = sealed || a.root == old; });
    if (!sealed) anchor_epoch.erase(old);
  }
}

std::optional<uint32_t> ShieldedPool::epoch_of_anchor(const Hash32& root) const {
  // The recorded epoch wins. Failing that, a sealed root is found by its archive index, and a root
  // that is in the window without a record counts as epoch 0. Nothing is returned for an unknown
  // root.
  if (const uint32_t* e = anchor_epoch.find(root)) return *e;
  for (size_t i = 0; i < archive.size(); ++i)
    if (archive[i].root == root) return uint32_t(i);
  if (std::find(anchors.begin(), anchors.end(), root) != anchors.end()) return 0u;
  return std::nullopt;
}

std::optional<PoolGeneration> ShieldedPool::generation_of_anchor(const Hash32& root) const {
  const auto e = epoch_of_anchor(root);
  if (!e) return std::nullopt;
  if (v7 && *e == v7->epoch) return PoolGeneration::V7;
  // Once v1 is closed, `epoch` names a sealed epoch, so the test of v1_closed sends that number on
  // to the archive lookup below.
  if (*e == epoch && !v1_closed) return PoolGeneration::V1;
  if (*e < archive.size()) return archive[*e].generation;
  return std::nullopt;
}

// ---------------------------------------------------------------- commitments

bool ShieldedPool::has_ever_held(const Hash32& c) const {
  // The index and the scan must give the same answer, which is why append_note_in inserts into the
  // index with each note. Both cover the live lists and the archive, so a note sealed long ago
  // still counts as a duplicate.
  if (commitment_index) return commitment_index->contains(c);
  bool found = false;
  auto scan = [&](const CowVec<Hash32>& v) {
    for (size_t i = 0; i < v.size() && !found; ++i) found = v[i] == c;
  };
  scan(notes);
  if (v7) scan(v7->notes);
  for (size_t i = 0; i < archive.size() && !found; ++i) scan(archive[i].notes);
  return found;
}

// Built once from all the lists and then kept up to date by appends. Rotation only moves notes
// between lists, so it leaves the set unchanged.
void ShieldedPool::ensure_commitment_index() {
  if (commitment_index) return;
  PSet<Hash32> idx;
  auto add = [&](const Hash32& c) { idx.insert(c); };
  archive.for_each([&](const EpochArchive& a) { a.notes.for_each(add); });
  notes.for_each(add);
  if (v7) v7->notes.for_each(add);
  commitment_index = std::move(idx);
}

std::vector<Hash32> ShieldedPool::commitments_with_prefix(std::span<const uint8_t> prefix) const {
  // Prefix bytes past the 32nd are ignored, and an empty prefix matches every commitment.
  const size_t n = std::min<size_t>(prefix.size(), 32);
  auto matches = [&](const Hash32& c) { return n == 0 || std::memcmp(c.data(), prefix.data(), n) == 0; };
  std::vector<Hash32> out;
  if (commitment_index) {
    // The prefix padded with zeros is the smallest hash that starts with it, so matches are
    // contiguous from there. For prefix ab the walk starts at ab 00 00... and stops at the first
    // hash that begins with something else.
    Hash32 start{};
    if (n) std::memcpy(start.data(), prefix.data(), n);
    commitment_index->for_each_from(start, [&](const Hash32& c) {
      if (!matches(c)) return false;
      out.push_back(c);
      return true;
    });
    return out;
  }
  auto scan = [&](const CowVec<Hash32>& v) {
    v.for_each([&](const Hash32& c) {
      if (matches(c)) out.push_back(c);
    });
  };
  scan(notes);
  archive.for_each([&](const EpochArchive& a) { scan(a.notes); });
  if (v7) scan(v7->notes);
  // Sorting and removing repeats gives this path the same order and the same single entries as the
  // walk over the index.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------- roots

Hash32 ShieldedPool::current_root() const {
  // Works from the note list alone and leaves the cached tree untouched, so it costs a copy of the
  // list and a root computation on each call.
  const std::vector<Hash32> leaves = notes.to_vector();
  return nv1::sparse_pool_root_wire(leaves, kEpochCapacity);
}

Hash32 ShieldedPool::current_root_memoized() const {
  const uint64_t n = notes.size();
  const RootMemoV1* m = root_memo.get();
  // The epoch is part of the key because two epochs can reach the same count with different notes.
  if (m && m->count == n && m->epoch == epoch) return m->root;
  const Hash32 root = current_root();
  if (!m) root_memo.get_or_init([&] { return RootMemoV1{n, epoch, root}; });
  return root;
}

std::optional<Hash32> ShieldedPool::current_root_v7() const {
  if (!v7) return std::nullopt;
  return v7->root_memoized();
}

StateAccumulator ShieldedPool::nullifier_sum() const {
  // The first call adds up all the nullifiers in set order; after that spend_nullifier_in_epoch
  // adds each new one in spend order. The two agree only as long as the sum does not depend on the
  // order of its terms.
  return nullifier_acc.get_or_init([&] {
    StateAccumulator acc;
    nullifiers.for_each([&](const Hash32& k) {
      acc.add(nullifier_leaf(k));
      return true;
    });
    return acc;
  });
}

Hash32 ShieldedPool::pool_root() const {
  // The v2 layout applies once a v7 epoch is live, v1 is closed or the archive holds a v7 epoch. A
  // pool with v1 epochs alone keeps the v1 layout, without the extra bytes, so its root stays the
  // same.
  bool v2 = v7.has_value() || v1_closed;
  archive.for_each([&](const EpochArchive& a) { v2 = v2 || a.generation == PoolGeneration::V7; });
  std::vector<uint8_t> in;
  // The reserve is an estimate that saves reallocations. A v2 pool with a live v7 epoch and an
  // empty archive hashes 197 bytes, and the vector grows as needed.
  in.reserve(160 + archive.size() * 33);
  auto put = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    in.insert(in.end(), b, b + n);
  };
  auto put_u32 = [&](uint32_t v) { put(&v, 4); };
  auto put_u64 = [&](uint64_t v) { put(&v, 8); };
  // Least significant byte first: 258 is written as 02 01 and fourteen zero bytes.
  auto put_u128 = [&](u128 v) {
    for (int i = 0; i < 16; ++i) in.push_back(uint8_t(v >> (8 * i)));
  };
  // 27 is the length of either label without its terminating zero; a label of another length needs
  // this number changed with it. Field order and widths from here on define the root, so changing
  // them changes the root of every pool.
  put(v2 ? "ormek-shielded-pool-root-v2" : "ormek-shielded-pool-root-v1", 27);
  put_u32(epoch);
  if (v2) in.push_back(v1_closed ? 1 : 0);
  // The v1 root: from the memo when it is current, computed (and memoised when empty) else.
  const uint64_t n = notes.size();
  const Hash32 v1_root = current_root_memoized();
  put(v1_root.data(), 32);
  put_u64(n);
  put_u64(nullifiers.size());
  const Hash32 acc = nullifier_sum().root_bytes();
  put(acc.data(), 32);
  put_u128(value_locked_v1);
  // The count goes in before the entries, so the hashed bytes show where the archive list ends.
  put_u64(archive.size());
  archive.for_each([&](const EpochArchive& a) {
    put(a.root.data(), 32);
    if (v2) in.push_back(a.generation == PoolGeneration::V7 ? 7 : 1);
  });
  if (v2) {
    if (!v7) {
      // A presence byte keeps a closed v1 pool without a v7 epoch distinct from one that has it.
      in.push_back(0);
    } else {
      in.push_back(1);
      put_u32(v7->epoch);
      const Hash32 r = v7->root_memoized();
      put(r.data(), 32);
      put_u64(v7->notes.size());
      put_u128(v7->value_locked);
    }
  }
  return vesk_blake3::hash(vesk_core::ByteSpan(in.data(), in.size()));
}

// Lists the notes `newer` has beyond `older`, by epoch and position. It compares list lengths and
// not contents, so `older` must be an earlier state of the same pool. If epoch 3 had 10 notes and
// is now sealed with 12, and epoch 4 has one, the result is positions 10 and 11 of epoch 3 and
// position 0 of epoch 4.
std::vector<NewNote> ShieldedPool::new_notes_since(const ShieldedPool& older, const ShieldedPool& newer) {
  auto live = [](const ShieldedPool& p, bool lowest) -> std::optional<uint32_t> {
    std::optional<uint32_t> r;
    auto take = [&](uint32_t e) {
      if (!r || (lowest ? e < *r : e > *r)) r = e;
    };
    if (!p.v1_closed) take(p.epoch);
    if (p.v7) take(p.v7->epoch);
    return r;
  };
  const uint32_t start = live(older, true).value_or(0);
  const uint32_t end = live(newer, false).value_or(start);
  struct Lists {
    const CowVec<Hash32>* notes = nullptr;
    const CowVec<Ciphertext>* cts = nullptr;
  };
  auto lists_of = [](const ShieldedPool& p, uint32_t e) -> Lists {
    // The archive is asked first, so an epoch that was live in `older` and is sealed in `newer` is
    // found under the same number in both.
    if (e < p.archive.size()) return {&p.archive[e].notes, &p.archive[e].ciphertexts};
    if (!p.v1_closed && e == p.epoch) return {&p.notes, &p.note_ciphertexts};
    if (p.v7 && e == p.v7->epoch) return {&p.v7->notes, &p.v7->ciphertexts};
    return {};
  };
  std::vector<NewNote> out;
  // The 64-bit counter lets the loop end even when `end` is the largest 32-bit value.
  for (uint64_t e = start; e <= end; ++e) {
    const Lists nl = lists_of(newer, uint32_t(e));
    if (!nl.notes) continue;
    const Lists ol = lists_of(older, uint32_t(e));
    const uint64_t from = ol.notes ? ol.notes->size() : 0;
    for (uint64_t pos = from; pos < nl.notes->size(); ++pos) {
      // The pointer refers to storage inside `newer`, so results must not outlive that pool or a
      // change to its lists. It is null when the note has no ciphertext.
      const Ciphertext* ct = nullptr;
      if (pos < nl.cts->size() && (*nl.cts)[pos]) ct = &(*nl.cts)[pos];
      out.push_back({pos, uint32_t(e), ct});
    }
  }
  return out;
}

u128 ShieldedPool::value_locked() const {
  const u128 other = v7 ? v7->value_locked : 0;
  const u128 s = value_locked_v1 + other;
  // An unsigned sum smaller than one of its terms has wrapped, and the total is then reported as
  // the largest u128.
  return s < value_locked_v1 ? ~u128(0) : s;
}

std::optional<Hash32> ShieldedPool::encrypt_key(const Hash32& wallet) const {
  if (const Hash32* k = encrypt_keys.find(wallet)) return *k;
  return std::nullopt;
}
std::optional<Hash32> ShieldedPool::shielded_address(const Hash32& wallet) const {
  if (const Hash32* k = addresses.find(wallet)) return *k;
  return std::nullopt;
}

// ---------------------------------------------------------------- nullifiers

Hash32 scoped_nullifier(uint32_t e, const Hash32& n) {
  // Epoch 0 uses the nullifier unchanged. Later epochs hash a 33-byte label, the 4-byte epoch and
  // the nullifier, 69 bytes in all, so the same nullifier gives different keys in epochs 1 and 2.
  if (e == 0) return n;
  uint8_t buf[33 + 4 + 32];
  std::memcpy(buf, "ormek-shielded-nullifier-epoch-v1", 33);
  std::memcpy(buf + 33, &e, 4);
  std::memcpy(buf + 37, n.data(), 32);
  return vesk_blake3::hash(vesk_core::ByteSpan(buf, sizeof buf));
}

std::optional<Hash32> first_repeated(std::span<const Hash32> ids) {
  const size_t n = ids.size();
  // For up to 8 ids the pairwise scan needs at most 28 comparisons and no allocation.
  if (n <= 8) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j)
        if (ids[i] == ids[j]) return ids[i];
    return std::nullopt;
  }
  // Positions in (id, position) order: each run of one id starts at its first position,
  // and the pairwise scan's answer is the repeated id whose first position is least.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] != ids[b] ? ids[a] < ids[b] : a < b; });
  size_t first = n;
  for (size_t k = 0; k + 1 < n;) {
    size_t end = k + 1;
    while (end < n && ids[order[end]] == ids[order[k]]) ++end;
    // Runs come in order of id, not of position, so the least first position has to be tracked
    // across all of them. For A, B, B, A both ids repeat, with first positions 0 and 1, and the
    // answer is A.
    if (end - k > 1) first = std::min(first, order[k]);
    k = end;
  }
  if (first == n) return std::nullopt;
  return ids[first];
}

bool ShieldedPool::is_spent_in_epoch(uint32_t e, const Hash32& n) const { return nullifiers.contains(scoped_nullifier(e, n)); }

ShieldedResult<void> ShieldedPool::spend_nullifier_in_epoch(uint32_t e, const Hash32& n) {
  const Hash32 k = scoped_nullifier(e, n);
  // The set holds scoped keys, while the error reports the nullifier as the caller gave it. A
  // repeat returns here, before the sum is touched.
  if (!nullifiers.insert(k)) return vesk_core::Err(ShieldedError{se::NullifierAlreadySpent{n}});
  // An existing sum must take in the new key, or pool_root would hash an outdated one. If no sum
  // exists yet, nullifier_sum will count this key when it builds one.
  if (const StateAccumulator* acc = nullifier_acc.get()) {
    StateAccumulator next = *acc;
    next.add(nullifier_leaf(k));
    nullifier_acc.set(next);
  }
  return {};
}

// Returns the stored keys, which for epochs above 0 are the scoped hashes and not the nullifiers
// passed in.
std::vector<Hash32> ShieldedPool::nullifier_list() const {
  std::vector<Hash32> out;
  out.reserve(nullifiers.size());
  nullifiers.for_each([&](const Hash32& k) {
    out.push_back(k);
    return true;
  });
  return out;
}

// Finds the anchor's generation, then leaves the proof to the given verifier. It changes nothing
// in the pool: recording the nullifier is a separate call to spend_nullifier_in_epoch.
ShieldedResult<void> ShieldedPool::verify_spend_against_anchor(const SpendRequest& req, const SpendVerifier& v7_verifier) const {
  const auto e = epoch_of_anchor(req.anchor);
  if (!e) return vesk_core::Err(ShieldedError{se::UnknownAnchor{}});
  PoolGeneration g;
  if (v7 && *e == v7->epoch) g = PoolGeneration::V7;
  else if (*e == epoch && !v1_closed) g = PoolGeneration::V1;
  else if (*e >= archive.size()) return vesk_core::Err(ShieldedError{se::UnknownAnchor{}});
  else g = archive[*e].generation;
  // First-generation spends are closed: no node path runs the v1 verifier.
  if (g == PoolGeneration::V1) return vesk_core::Err(ShieldedError{se::V1Closed{}});
  // Without a verifier the spend is refused, so a missing configuration cannot let a proof through
  // unchecked.
  if (!v7_verifier) return vesk_core::Err(ShieldedError{se::ProofRejected{"no spend verifier is configured"}});
  auto r = v7_verifier(req);
  if (!r.ok()) return vesk_core::Err(ShieldedError{se::ProofRejected{r.error()}});
  return {};
}

// ---------------------------------------------------------------- denominations

namespace {
// Seventeen decades of 1, 2 and 5 give 51 entries, and the two after the loop make 53. They are
// generated in ascending order, which the binary searches below depend on.
constexpr std::array<u128, 53> make_denominations() {
  std::array<u128, 53> t{};
  size_t i = 0;
  u128 p = 1;
  for (int k = 0; k <= 16; ++k, p *= 10) {
    t[i++] = p;
    t[i++] = 2 * p;
    t[i++] = 5 * p;
  }
  t[i++] = p;      // 10^17
  t[i++] = 2 * p;  // 2 * 10^17
  return t;
}
constexpr std::array<u128, 53> kDenominations = make_denominations();
}  // namespace

bool is_denomination(u128 a) { return std::binary_search(kDenominations.begin(), kDenominations.end(), a); }

std::optional<u128> largest_denomination_at_most(u128 a) {
  // Zero has no denomination below it. For any other amount upper_bound lands past the first
  // entry, which is 1, so stepping back one is valid: 7 stops at 10 and gives 5.
  if (a == 0) return std::nullopt;
  auto it = std::upper_bound(kDenominations.begin(), kDenominations.end(), a);
  return *(it - 1);
}

std::optional<std::vector<u128>> decompose(u128 a) {
  // Amounts of 2^64 or more would need an unbounded list (one part per 2 * 10^17).
  if (a >> 64) return std::nullopt;
  // Takes the largest denomination that fits until nothing is left: 88 becomes 50, 20, 10, 5, 2,
  // 1. Zero gives an empty list, which differs from the nullopt for amounts that are too large.
  std::vector<u128> parts;
  while (a) {
    const u128 d = *largest_denomination_at_most(a);
    if (d == kDenominations.back()) {
      // Only the top denomination can repeat many times, so its parts are added in one step: 5 *
      // 10^17 gives two parts of 2 * 10^17 and leaves 10^17 for the next round.
      const u128 k = a / d;
      parts.insert(parts.end(), size_t(k), d);
      a -= k * d;
      continue;
    }
    parts.push_back(d);
    a -= d;
  }
  return parts;
}

// ---------------------------------------------------------------- generation codec

bool PoolGenerationCodec::mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, PoolGeneration& g) {
  uint8_t byte = 0;
  if (!vesk_codec::U8::mp_read(r, h, byte)) return false;
  // A byte that names no generation fails the reader with the converter's error, and `g` is
  // assigned only after the conversion succeeds.
  auto conv = nv1::pool_generation_try_from(byte);
  if (!conv.ok()) return r.fail(conv.error());
  g = *conv;
  return true;
}

}  // namespace ormek_state
