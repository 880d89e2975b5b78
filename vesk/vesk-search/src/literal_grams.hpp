// The literal search's trigram index: for every 3-byte window of the documents' folded
// texts, the slots that hold it, ascending, as LEB128 deltas (about a byte per entry)
// where they lie apart and as bit sets of 64 slots a word where they crowd (a window of
// every block document costs a bit a slot, not a byte).
// Removal is lazy: a removed or replaced document's old windows stay listed, and the
// search counts occurrences in every candidate anyway, so a stale entry costs a look,
// never a wrong hit. A slot listed out of order (a replacement adding new windows) waits
// in a small side list. Owned by the engine, under its lock; const members only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk_search {

class TrigramIndex {
 public:
  // Lists `slot` under every window of `a` and of `b`.
  void add(uint32_t slot, std::string_view a, std::string_view b) { add_windows(slot, windows(a, b)); }
  // The distinct windows of `a` and `b` in first-seen order (no index needed: any thread);
  // with `lower_a` / `lower_b`, that text reads with A-Z lower-cased (the folding of an
  // ASCII text).
  static std::vector<uint32_t> windows(std::string_view a, std::string_view b, bool lower_a = false,
                                       bool lower_b = false);
  // Lists `slot` under each of `grams` (distinct windows, as windows() gives them).
  void add_windows(uint32_t slot, const std::vector<uint32_t>& grams);
  // The windows of a batch of documents, grouped by window: `window << 32 | document`
  // for each distinct window of each document, ascending (so by window, then document).
  // Made from the documents' windows() in document order, off the index: any thread.
  static std::vector<uint64_t> group_windows(const std::vector<const std::vector<uint32_t>*>& docs);
  // Lists slots[d] under every window that `grouped` pairs with document d, passing over
  // documents whose slot is kNoSlot: the same lists as add_windows(slots[d], windows of
  // d) for each d in turn, since each list sees its slots in the same order, but every
  // list touched once a batch rather than once a document.
  // The windows are cut into `parts` stretches (0: one for each thread of the TBB pool,
  // fewer for a small batch; at most one a pair) appended on the pool at once: each list is one stretch's, so
  // the lists come out byte for byte the same however many parts there are.
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  void add_grouped(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots, size_t parts = 0);
  // Equal lists under every window (the lists' numbering aside): for tests.
  bool same_lists(const TrigramIndex& other) const;
  // A superset of the slots whose texts hold `needle` (3 bytes or more), ascending, in
  // `out`: the intersection of the lists of its rarest windows, as many as pay for their
  // reading against the count of the candidates they would drop (`slots`: how many
  // slots there are). Empty when a window is unknown.
  void candidates(std::string_view needle, size_t slots, std::vector<uint32_t>& out) const;
  // The same with every one of the rarest few lists read (no slot count to weigh by).
  std::vector<uint32_t> candidates(std::string_view needle) const {
    std::vector<uint32_t> out;
    candidates(needle, 0, out);
    return out;
  }
  // A 64-bit digest of every list's bytes, state and room and of the side lists, window
  // by window: for tests that pin the lists' exact form.
  uint64_t digest() const;
  // Bytes held by the lists (for the node's status and the benchmark).
  size_t bytes() const;

 private:
  // The entries from one before slot 0 on: a byte 1-255 starts the LEB128 delta to the
  // next slot (never 0: slots only rise); a byte 0 starts a bit set, a byte k (1-255) and
  // k words, bit b of word w standing for the slot 64 w + b + 1 past the last one before;
  // the highest bit set is the last slot after it. Appends go on as deltas; once a tail
  // of them is long, the stretches of 64 slots below the last one that hold enough
  // entries for a word to cost less are recoded as bit sets (extending a final one).
  struct List {
    std::vector<uint8_t> deltas;
    uint32_t last = 0;
    uint32_t count = 0;
    uint32_t tail_at = 0;            // deltas from here on are not recoded yet
    uint32_t tail_cur = UINT32_MAX;  // the slot before them
    uint32_t set_at = UINT32_MAX;    // the bit set ending at tail_at, if one does
    uint32_t set_base = 0;           // the slot before its first bit
  };
  // Calls `f(slot)` for each entry in order until it returns false.
  template <class F>
  static void walk(const List& list, F&& f);
  static void recode_tail(List& list);
  // Lists `slot` under `gram`, whose list is `list`; a slot at or below the list's last
  // one goes to `late` (gram << 32 | slot) for the side lists, which the caller fills.
  [[gnu::always_inline]] static inline void append(List& list, uint32_t gram, uint32_t slot,
                                                   std::vector<uint64_t>& late);
  // A slot at or below the list's last one (a replaced document's new windows): the side list.
  [[gnu::noinline]] void add_late(uint32_t gram, uint32_t slot);
  static uint32_t gram_at(std::string_view s, size_t i) {
    return uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
  }
  const List* find(uint32_t gram) const;
  List& find_or_add(uint32_t gram);
  void decode(uint32_t gram, const List& list, std::vector<uint32_t>& out) const;
  // Keeps those of `slots` (ascending) that `list` holds; for a window with no side list.
  static void keep_listed(const List& list, std::vector<uint32_t>& slots);
  // The slots both `a` and `b` list (neither with a side list), ascending, in `out`.
  static void keep_both(const List& a, const List& b, std::vector<uint32_t>& out);
  // The same through a bit set of `slots` (`scratch` is spare room), for a long `slots`.
  static void keep_marked(const List& list, std::vector<uint32_t>& slots, std::vector<uint32_t>& scratch);

  // 7-bit windows: id + 1 (0 for none), in blocks of 128 by their first two bytes.
  std::vector<std::unique_ptr<std::array<uint32_t, 128>>> ascii_id_;
  std::unordered_map<uint32_t, uint32_t> other_id_;
  std::vector<List> lists_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> late_;  // window -> sorted slots
  // add_grouped's runs of one window, a vector for each part of the batch, and the part's
  // late slots: made for each batch (a kept room would be kept for the largest batch).
  struct GroupRun {
    size_t end;  // one past its last entry in the grouped pairs
    uint32_t list;
  };
  struct GroupPart {
    size_t begin = 0, end = 0;  // its stretch of the grouped pairs, whole runs
    std::vector<GroupRun> runs;
    std::vector<uint64_t> late;
  };
  // The part's runs with their lists where they exist (kMissing where the list is new).
  void find_runs(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots, GroupPart& part) const;
  // The part's appends, the lists a few runs ahead fetched into the cache meanwhile.
  void append_runs(const std::vector<uint64_t>& grouped, const std::vector<uint32_t>& slots, GroupPart& part);
  static constexpr uint32_t kMissing = UINT32_MAX - 1;
};

}  // namespace vesk_search
