// The literal search's index of long hex runs: hashes, transaction ids and keys are
// looked for whole, and their 3-byte windows are in a few percent of all documents each,
// so meeting trigram lists reads thousands of entries for one or two hits.
//
// A run is a maximal stretch of 0-9 a-f in a folded text (title and content apart). A
// needle made only of those bytes lies inside a run at least as long as itself, so the
// documents holding it are among those with a run equal to it (looked up by the run's
// hash) and those with a run longer than it (kept apart, with their longest run's
// length). Runs shorter than kMinRun are not kept: shorter needles take the trigram lists.
// Removal is lazy, as for the trigram lists.
//
// A hash listed by more than one document (a producer's key in each of its blocks) also
// keeps the run's bytes, read from the documents as they are listed, or a mark that two
// different runs share it. A needle equal to those bytes then has the count 1 in every
// document listed under its hash once, whose slot has kept its document since and that
// has no run longer than the needle: those hits are known without reading their texts.
// Every other candidate is counted in its texts.
// Owned by the engine, under its lock; const members only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk_search {

class HexRunIndex {
 public:
  static constexpr size_t kMinRun = 64;

  // What a document gives the index, made off the engine (any thread).
  struct Runs {
    std::vector<uint32_t> hashes;  // distinct hashes of its runs of kMinRun bytes or more
    uint32_t longest_over = 0;     // its longest run when longer than kMinRun, else 0
    // What settle() would read back from the same texts under each of `hashes` (same
    // order): the number of runs there, 2 for more, or -1 where runs that differ share it;
    // and the first one's bytes lower-cased, run_bytes from `at`, `size` long. Empty when
    // not made by runs(): settle() then reads the texts.
    struct Known {
      int32_t found;
      uint32_t at, size;
    };
    std::vector<Known> known;
    std::string run_bytes;
  };
  // The runs of `a` and `b`; with `lower_a` / `lower_b`, that text reads with A-Z
  // lower-cased (the folding of an ASCII text).
  static Runs runs(std::string_view a, std::string_view b, bool lower_a = false, bool lower_b = false);
  // True for a needle this index answers: kMinRun bytes or more, every one 0-9 or a-f.
  static bool answers(std::string_view needle);
  // The hash kept for a run (its top 32 bits of a 64-bit mix).
  static uint32_t hash(std::string_view run);

  // A slot's texts as runs() read them: (text, lower) for the title, then the content.
  struct Texts {
    std::string_view title, content;
    bool lower_title = false, lower_content = false;
  };
  using TextsOf = std::function<Texts(uint32_t slot, std::string& scratch)>;

  // Lists `slot` under `runs`; the additions are looked for only once settle() has run
  // (the engine calls it at the end of every batch, with the slots' current texts, which
  // must be the texts `runs` was made from, or the slot is replaced() since).
  void add(uint32_t slot, const Runs& runs);
  // The document of `slot` is replaced or removed: what it was listed under no longer says
  // what its texts hold.
  void replaced(uint32_t slot);
  void settle(const TextsOf& texts_of);
  // A superset of the slots whose texts hold `needle` (answers(needle) must hold): those
  // to count in their texts in `out`, ascending and distinct, and in `once` (ascending,
  // distinct, none in `out`) those whose texts hold it exactly once when their slot still
  // has a document. False (both left empty) when more than `limit` slots hold runs longer
  // than the needle: the caller meets the trigram lists.
  bool candidates(std::string_view needle, size_t limit, std::vector<uint32_t>& out,
                  std::vector<uint32_t>& once) const;
  size_t bytes() const;

 private:
  // Entries hash << 32 | slot, ascending: the kept level, in kParts parts by the hash's
  // top bits (each part is a small block, merged into room of its exact size, so the heap
  // keeps no large freed blocks behind), and the recent one (at most an eighth of the
  // kept one's size, merged into it past that); recent_ from recent_sorted_ on waits for
  // settle().
  static constexpr size_t kPartBits = 8, kParts = size_t(1) << kPartBits;
  std::vector<std::vector<uint64_t>> kept_ = std::vector<std::vector<uint64_t>>(kParts);
  size_t kept_size_ = 0;
  std::vector<uint64_t> recent_;
  size_t recent_sorted_ = 0;
  // (slot, longest run) of the documents with a run longer than kMinRun, as added; past
  // kLongScan of them every needle takes the trigram lists.
  static constexpr size_t kLongScan = 4096;
  std::vector<std::pair<uint32_t, uint32_t>> long_;
  // Entries (as above) of a document with more than one run under a hash of keys_,
  // ascending.
  std::vector<uint64_t> repeated_;
  // By hash, for hashes listed more than once: the run's bytes, or empty when runs that
  // differ share the hash (or no slot listed under it kept its document).
  std::unordered_map<uint32_t, std::string> keys_;
  // The batch's additions with what their texts hold (Runs::found and the run), by entry
  // ascending once settle() sorts them; given back by it.
  struct Fresh {
    uint64_t entry;  // hash << 32 | slot
    int found;
    uint32_t at, size;  // the run in fresh_bytes_
  };
  std::vector<Fresh> fresh_;
  std::string fresh_bytes_;
  // Slots whose document was replaced or removed after being listed, one bit each.
  std::vector<uint64_t> replaced_;
  bool is_replaced(uint32_t slot) const {
    return slot / 64 < replaced_.size() && (replaced_[slot / 64] >> (slot % 64) & 1);
  }
};

}  // namespace vesk_search
