// The note scanner's local matching: candidates of a tags frame by view tag, and the trial
// opening of a page's envelopes, spread over oneTBB's pool and merged in page order.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/json.hpp"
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

// A frame's entries are checked in chunks handed out in position order: each chunk's flags
// are written by the one thread that took it and read after its `done` flag.
struct TagChecks::Run {
  const TagFrame& frame;
  const vesk_swarm_secret::SecretIdentity& identity;
  std::vector<size_t> bounds;  // chunk c holds the entries [bounds[c], bounds[c + 1])
  size_t chunks;
  std::vector<uint8_t> keep;
  std::unique_ptr<std::atomic<uint8_t>[]> done;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  size_t given = 0;
  tbb::task_group group;

  Run(const TagFrame& f, const vesk_swarm_secret::SecretIdentity& id, size_t threads)
      : frame(f),
        identity(id),
        bounds(chunk_bounds(f, threads)),
        chunks(bounds.size() - 1),
        keep(f.entries.size(), 0),
        done(new std::atomic<uint8_t>[chunks]) {
    for (size_t i = 0; i < chunks; ++i) done[i].store(0, std::memory_order_relaxed);
  }

  // Whole chunks, but for a frame that ends its epoch the last kChunk x threads entries
  // (and the rest of a whole chunk) in small ones.
  static std::vector<size_t> chunk_bounds(const TagFrame& f, size_t threads) {
    const size_t n = f.entries.size();
    const bool ends_epoch = f.from <= f.total && n >= f.total - f.from;
    const size_t tail = ends_epoch ? kChunk * threads : 0;
    std::vector<size_t> b;
    b.reserve(n / kChunk + (ends_epoch ? (tail + kChunk) / kTailChunk : 0) + 2);
    size_t at = 0;
    for (; at < n && (!ends_epoch || at + kChunk + tail <= n); at += kChunk) b.push_back(at);
    for (; at < n; at += kTailChunk) b.push_back(at);
    b.push_back(n);
    return b;
  }

  void check(size_t chunk) {
    const size_t end = bounds[chunk + 1];
    for (size_t i = bounds[chunk]; i < end; ++i) {
      const TagEntry& e = frame.entries[i];
      if (e.kind == kKindNoEnvelope) continue;
      // view_tag wipes the shared secret it computes.
      keep[i] = e.kind != kKindTagged || vesk_swarm_secret::view_tag(identity, e.eph_pk) == e.view_tag;
    }
    done[chunk].store(1, std::memory_order_release);
    done[chunk].notify_all();
  }
  // Takes and checks the next chunk not yet taken; false when none is left.
  bool take_one() {
    if (stop.load(std::memory_order_relaxed)) return false;
    const size_t c = next.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks) return false;
    check(c);
    return true;
  }
};

TagChecks::TagChecks(const TagFrame& frame, const vesk_swarm_secret::SecretIdentity& identity) {
  const size_t threads = size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  run_ = std::make_unique<Run>(frame, identity, threads);
  Run& r = *run_;
  const size_t workers = std::min(r.chunks, threads);
  for (size_t w = 0; w < workers; ++w)
    r.group.run([&r] {
      while (r.take_one()) {
      }
    });
}

TagChecks::~TagChecks() {
  run_->stop = true;
  run_->group.wait();
}

bool TagChecks::next(std::vector<uint64_t>& candidates) {
  Run& r = *run_;
  if (r.given >= r.chunks) return false;
  const size_t c = r.given;
  // The caller has fetched every range it could, so it checks chunks itself until the one
  // it needs is done: one more core on the checks, and progress without free workers. The
  // chunks are small so that it never holds up the next fetch for long.
  while (r.done[c].load(std::memory_order_acquire) == 0) {
    if (r.take_one()) continue;
    r.done[c].wait(0, std::memory_order_acquire);
  }
  for (size_t i = r.bounds[c]; i < r.bounds[c + 1]; ++i)
    if (r.keep[i]) candidates.push_back(r.frame.from + i);
  ++r.given;
  return true;
}

uint64_t TagChecks::checked() const { return run_->bounds[run_->given]; }

TagRuling TagChecks::ruling(LeafRange range) const {
  const Run& r = *run_;
  TagRuling out;
  if (range.to <= range.from) return out;
  out.entries.resize(range.to - range.from);
  out.ruled_out.assign(range.to - range.from, 0);
  // Only the chunks handed out: their flags were read after their `done`.
  const uint64_t decided_to = r.frame.from + checked();
  for (uint64_t p = std::max(range.from, r.frame.from); p < std::min(range.to, decided_to); ++p) {
    const size_t i = size_t(p - r.frame.from);
    const TagEntry& e = r.frame.entries[i];
    out.entries[p - range.from] = e;
    out.ruled_out[p - range.from] = e.kind == kKindTagged && !r.keep[i];
  }
  return out;
}

std::vector<uint64_t> tag_candidates(const TagFrame& frame, const vesk_swarm_secret::SecretIdentity& identity) {
  std::vector<uint64_t> out;
  TagChecks checks(frame, identity);
  while (checks.next(out)) {
  }
  return out;
}

namespace {

// Whether the frame's checks already ruled text i out: its own key and tag are those of the
// entry they ruled out there, so the opening's first step (the same tag check over the same
// key, tag and identity) would refuse it.
bool ruled_out(const TagRuling* ruling, size_t i, std::string_view text) {
  if (!ruling || i >= ruling->ruled_out.size() || !ruling->ruled_out[i]) return false;
  const auto view = cipher::tag_view(text);
  const TagEntry& e = ruling->entries[i];
  return view && view->vt && *view->vt == e.view_tag && view->eph_pk == e.eph_pk;
}

// Trial-opens every text on the pool into its own slot (nothing shared is written), so
// the merge afterwards sees the outcomes in text order, as a single thread would. Texts the
// ruling rules out keep an empty slot, as their opening would leave it.
template <class Plaintext, class Text, class Open>
std::vector<std::optional<Plaintext>> open_all(std::span<const Text> texts, const Open& open,
                                               const TagRuling* ruling = nullptr) {
  std::vector<std::optional<Plaintext>> slots(texts.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, texts.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const std::string_view text(texts[i]);
      if (ruled_out(ruling, i, text)) continue;
      auto opened = open(text);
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

using SlotsV7 = std::vector<std::optional<cipher::NotePlaintextV7>>;
using SlotsV1 = std::vector<std::optional<cipher::NotePlaintext>>;

SlotsV7 open_all_v7(const cipher::SecretIdentity& identity, auto texts, const TagRuling* ruling = nullptr) {
  return open_all<cipher::NotePlaintextV7>(
      texts, [&](std::string_view t) { return cipher::try_open_note_v7(t, identity); }, ruling);
}
SlotsV1 open_all_v1(const cipher::SecretIdentity& identity, auto texts, const TagRuling* ruling = nullptr) {
  return open_all<cipher::NotePlaintext>(
      texts, [&](std::string_view t) { return cipher::try_open_note(t, identity); }, ruling);
}

// Records the texts that opened, in text order and once per text, then wipes the slots.
size_t record_v7(SlotsV7& slots, std::span<const std::string> ciphertexts, NoteStoreV7& store) {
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

size_t record_v1(SlotsV1& slots, std::span<const std::string> ciphertexts, NoteStore& store) {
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

// The owned notes of a page from its texts' trial openings (slots in text order).
PageNotes notes_from_v7(const LeavesPage& page, const AccountV7& account, SlotsV7& slots) {
  PageNotes out;
  NoteStoreV7 store;
  record_v7(slots, page.ciphertexts, store);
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

PageNotes notes_from_v1(const LeavesPage& page, const Wire32& account_seed, SlotsV1& slots) {
  PageNotes out;
  NoteStore store;
  record_v1(slots, page.ciphertexts, store);
  store.scan_owned(account_seed, page.leaves);
  for (const auto& n : store.notes)
    if (n.position) out.values[page.from + *n.position] = n.value;
  return out;
}

}  // namespace

size_t open_page_v7(const AccountV7& account, std::span<const std::string> ciphertexts, NoteStoreV7& store) {
  auto slots = open_all_v7(account.enc_identity(), ciphertexts);
  return record_v7(slots, ciphertexts, store);
}

size_t open_page_v1(const vesk_swarm_secret::SecretIdentity& identity, std::span<const std::string> ciphertexts,
                    NoteStore& store) {
  auto slots = open_all_v1(identity, ciphertexts);
  return record_v1(slots, ciphertexts, store);
}

PageNotes page_notes(const LeavesPage& page, bool v7, const Wire32& enc_seed, const Wire32& account_seed,
                     const Wire32& account_v7_seed, const TagRuling* ruling) {
  const std::span<const std::string> texts(page.ciphertexts);
  if (v7) {
    // The checks ran with the identity of enc_seed; a v7 account's identity is the same
    // derivation over its own seed, so the ruling holds only when the two seeds agree.
    if (account_v7_seed != enc_seed) ruling = nullptr;
    const AccountV7 account(account_v7_seed);
    auto slots = open_all_v7(account.enc_identity(), texts, ruling);
    return notes_from_v7(page, account, slots);
  }
  auto slots = open_all_v1(cipher::enc_identity_from_seed(enc_seed), texts, ruling);
  return notes_from_v1(page, account_seed, slots);
}

// ------------------------------------------------------------------ openings begun early

namespace {

// A text quick_ciphertexts picked, its escapes decoded by the codec's JSON reader (its
// closing and opening quotes are the body's bytes around it); false for a string the
// reader refuses.
bool unescape_picked_text(std::string_view raw, std::string& out) {
  vesk_codec::JsonReader reader(std::string_view(raw.data() - 1, raw.size() + 2));
  std::string_view text;
  if (!reader.str(text)) return false;
  out.assign(text);
  return true;
}

}  // namespace

struct EarlyOpenings::Run {
  // Texts shorter than this on average are no envelopes worth opening ahead; the page is
  // then opened as it is read (this also bounds the slots to the body's size).
  static constexpr size_t kMinAverageText = 64;

  bool v7 = false;
  std::vector<std::string> texts;  // decoded, in array order
  std::atomic<bool> undecoded{false};
  SlotsV7 slots_v7;
  SlotsV1 slots_v1;
  bool reused = false;
  tbb::task_group group;
};

EarlyOpenings::EarlyOpenings(std::span<const uint8_t> body, bool v7, const Wire32& enc_seed,
                             const Wire32& account_v7_seed)
    : run_(std::make_unique<Run>()) {
  Run& r = *run_;
  r.v7 = v7;
  // The texts are picked out on the pool too, so the caller's reading of the answer starts
  // at once.
  r.group.run([&r, body, &enc_seed, &account_v7_seed] {
    const auto raw = quick_ciphertexts(body);
    if (!raw || raw->empty() || raw->size() > body.size() / Run::kMinAverageText) return;
    r.texts.resize(raw->size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, raw->size()), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i)
        if (!unescape_picked_text((*raw)[i], r.texts[i])) r.undecoded.store(true, std::memory_order_relaxed);
    });
    if (r.undecoded.load()) return;
    const std::span<const std::string> all(r.texts);
    if (r.v7) {
      const AccountV7 account(account_v7_seed);
      r.slots_v7 = open_all_v7(account.enc_identity(), all);
    } else {
      r.slots_v1 = open_all_v1(cipher::enc_identity_from_seed(enc_seed), all);
    }
  });
}

EarlyOpenings::~EarlyOpenings() {
  Run& r = *run_;
  // Openings still running are wanted no more (the page was refused, or the cycle left).
  r.group.cancel();
  try {
    r.group.wait();
  } catch (...) {
    // Only on the way out of a failed cycle; the openings are dropped with it.
  }
  wipe_slots(r.slots_v7);
  wipe_slots(r.slots_v1);
}

PageNotes EarlyOpenings::notes(const LeavesPage& page, bool v7, const Wire32& enc_seed, const Wire32& account_seed,
                               const Wire32& account_v7_seed) {
  Run& r = *run_;
  r.group.wait();
  const size_t opened = r.v7 ? r.slots_v7.size() : r.slots_v1.size();
  r.reused = !r.undecoded && r.v7 == v7 && opened == r.texts.size() && r.texts == page.ciphertexts;
  if (!r.reused) return page_notes(page, v7, enc_seed, account_seed, account_v7_seed);
  if (v7) return notes_from_v7(page, AccountV7(account_v7_seed), r.slots_v7);
  return notes_from_v1(page, account_seed, r.slots_v1);
}

bool EarlyOpenings::reused() const { return run_->reused; }

}  // namespace ormek_top::shield_scan
