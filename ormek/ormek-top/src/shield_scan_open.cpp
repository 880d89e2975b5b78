// The note scanner's local matching: candidates of a tags frame by view tag, and the trial
// opening of a page's envelopes, spread over oneTBB's pool and merged in page order.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <type_traits>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top/shield_scan.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top::shield_scan {

namespace cipher = ormek_shield::note_cipher;
using ormek_shield::wallet::NoteStore;
using ormek_shield::wallet::OwnedNote;
using ormek_shield::wallet_v7::AccountV7;
using ormek_shield::wallet_v7::NoteStoreV7;
using ormek_shield::wallet_v7::OwnedNoteV7;

PageNotes::PageNotes() = default;
PageNotes::~PageNotes() = default;
PageNotes::PageNotes(PageNotes&&) noexcept = default;
PageNotes& PageNotes::operator=(PageNotes&&) noexcept = default;

std::vector<uint64_t> tag_candidates(const TagFrame& frame, const vesk_swarm_secret::SecretIdentity& identity) {
  // One X25519 product per tagged entry: a page's 8192 are spread over the pool, each into
  // its own flag, and collected in position order afterwards.
  std::vector<uint8_t> keep(frame.entries.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, keep.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const TagEntry& e = frame.entries[i];
      if (e.kind == kKindNoEnvelope) continue;
      // view_tag wipes the shared secret it computes.
      keep[i] = e.kind != kKindTagged || vesk_swarm_secret::view_tag(identity, e.eph_pk) == e.view_tag;
    }
  });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) out.push_back(frame.from + i);
  return out;
}

namespace {

// Trial-opens every text on the pool into its own slot (nothing shared is written), so
// the merge afterwards sees the outcomes in text order, as a single thread would.
template <class Plaintext, class Open>
std::vector<std::optional<Plaintext>> open_all(std::span<const std::string> texts, const Open& open) {
  std::vector<std::optional<Plaintext>> slots(texts.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      auto opened = open(texts[i]);
      if (opened.ok()) slots[i] = std::move(*opened);
    }
  });
  return slots;
}

// Wipes the opened plaintexts once their values are in the store.
template <class Plaintext>
void wipe_slots(std::vector<std::optional<Plaintext>>& slots) {
  static_assert(std::is_trivially_copyable_v<Plaintext>);
  for (auto& s : slots)
    if (s) vesk_core::secure_wipe(&*s, sizeof *s);
}

}  // namespace

size_t open_page_v7(const AccountV7& account, std::span<const std::string> ciphertexts, NoteStoreV7& store) {
  const cipher::SecretIdentity identity = account.enc_identity();
  auto slots = open_all<cipher::NotePlaintextV7>(
      ciphertexts, [&](const std::string& t) { return cipher::try_open_note_v7(t, identity); });
  size_t recorded = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    if (!store.seen.insert(vesk_blake3::hash(vesk_core::as_bytes(ciphertexts[i]))).second) continue;
    const auto& pt = *slots[i];
    OwnedNoteV7 note;
    if (pt.memo.len != 0) note.memo = pt.memo.display_text();
    note.value = pt.value;
    note.blinding = pt.blinding;
    store.notes.push_back(std::move(note));
    ++recorded;
  }
  wipe_slots(slots);
  return recorded;
}

size_t open_page_v1(const vesk_swarm_secret::SecretIdentity& identity, std::span<const std::string> ciphertexts,
                    NoteStore& store) {
  auto slots = open_all<cipher::NotePlaintext>(
      ciphertexts, [&](const std::string& t) { return cipher::try_open_note(t, identity); });
  size_t recorded = 0;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    if (!store.seen.insert(vesk_blake3::hash(std::string_view(ciphertexts[i]))).second) continue;
    const auto& pt = *slots[i];
    std::optional<std::string> memo;
    if (pt.memo.len != 0) memo = pt.memo.display_text();
    store.notes.push_back(OwnedNote{std::nullopt, std::nullopt, std::move(memo), pt.value, pt.blinding, false});
    ++recorded;
  }
  wipe_slots(slots);
  return recorded;
}

PageNotes page_notes(const LeavesPage& page, bool v7, const Wire32& enc_seed, const Wire32& account_seed,
                     const Wire32& account_v7_seed) {
  PageNotes out;
  if (v7) {
    const AccountV7 account(account_v7_seed);
    NoteStoreV7 store;
    open_page_v7(account, page.ciphertexts, store);
    store.scan_owned(account, page.leaves);
    for (const auto& n : store.notes) {
      if (!n.position) continue;
      const uint64_t at = page.from + *n.position;
      out.values[at] = n.value;
      OwnedNoteV7 copy = n;
      copy.position = at;
      out.notes_v7[at] = std::move(copy);
    }
    return out;
  }
  NoteStore store;
  open_page_v1(cipher::enc_identity_from_seed(enc_seed), page.ciphertexts, store);
  store.scan_owned(account_seed, page.leaves);
  for (const auto& n : store.notes)
    if (n.position) out.values[page.from + *n.position] = n.value;
  return out;
}

}  // namespace ormek_top::shield_scan
