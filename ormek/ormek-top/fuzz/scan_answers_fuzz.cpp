// The scanner's JSON answer readers (leaves pages and the quick pick of their texts, the
// single-leaf check, the anchor, the nullifier list) over any text: a value or an error,
// never a crash, and what a reader accepts keeps the bounds the scan relies on.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ormek_top/shield_scan.hpp"

namespace scan = ormek_top::shield_scan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the epoch and position asked for; the rest is the body.
  const uint32_t epoch = size ? data[0] % 4 : 0;
  const uint64_t position = size ? data[0] / 4 : 0;
  const scan::Fetched answer{std::vector<uint8_t>(data + (size ? 1 : 0), data + size), size, 200};

  auto page = scan::read_leaves_page(answer, epoch);
  if (page.ok()) {
    if (page->from + page->leaves.size() > page->total || page->from + page->leaves.size() < page->from)
      __builtin_trap();
    auto range = scan::read_range_page(answer, epoch, page->from);
    if (!range.ok() || range->leaves != page->leaves || range->ciphertexts != page->ciphertexts) __builtin_trap();
    auto rest = scan::read_rest_page(answer, epoch, page->from);
    if (rest.ok() == (page->leaves.empty() && page->from < page->total)) __builtin_trap();
    if (scan::read_range_page(answer, epoch, page->from + 1).ok()) __builtin_trap();
  }
  // The quick pick of the envelope texts: views inside the body, each closed by a quote
  // that no backslash escapes.
  if (auto quick = scan::quick_ciphertexts(answer.body)) {
    const char* begin = reinterpret_cast<const char*>(answer.body.data());
    for (const auto t : *quick) {
      if (t.data() <= begin || t.data() + t.size() >= begin + answer.body.size()) __builtin_trap();
      if (t.data()[-1] != '"' || t.data()[t.size()] != '"') __builtin_trap();
      size_t slashes = 0;
      while (slashes < t.size() && t[t.size() - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 != 0) __builtin_trap();
    }
  }
  auto leaf = scan::read_leaf_answer(answer, position);
  // A page that reads at `position` with leaves gives its first leaf to the check too.
  if (page.ok() && page->from == position && !page->leaves.empty() && (!leaf.ok() || *leaf != page->leaves[0]))
    __builtin_trap();

  auto anchor = scan::read_anchor_answer(answer);
  if (anchor.ok()) {
    const auto& a = *anchor;
    if (a.highest_epoch > scan::kMaxEpoch || a.highest_epoch < a.epoch) __builtin_trap();
    if (a.v7_epoch && a.highest_epoch < *a.v7_epoch) __builtin_trap();
  }
  auto spent = scan::read_nullifiers_answer(answer);
  if (spent.ok() && spent->spent.size() > size / 66) __builtin_trap();  // each needs 64 digits and quotes

  scan::Fetched refused = answer;
  refused.status = 503;
  if (scan::read_leaves_page(refused, epoch).ok() || scan::read_anchor_answer(refused).ok()) __builtin_trap();
  return 0;
}
