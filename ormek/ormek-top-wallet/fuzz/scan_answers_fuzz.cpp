// The scanner's JSON answer readers (leaves pages and the quick pick of their texts, the
// single-leaf check, the anchor, the nullifier list) over any text: a value or an error,
// never a crash, and what a reader accepts keeps the bounds the scan relies on. The leaves
// page is also read from Boost.JSON's document tree, and the one-pass reading must agree.
#include <boost/json.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ormek_top_wallet/shield_scan.hpp"

namespace scan = ormek_top::shield_scan;

namespace {

namespace json = boost::json;

std::optional<uint64_t> dom_number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return uint64_t(v->get_int64());
  return std::nullopt;
}

// The page as the document tree gives it (the parser keeps the last of repeated keys).
scan::ScanResult<scan::LeavesPage> dom_page(const scan::Fetched& answer, uint32_t epoch) {
  using scan::ScanError;
  using vesk_core::Err;
  if (answer.status != 200) return Err(ScanError::Status);
  json::error_code ec;
  const json::value v = json::parse(
      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), ec);
  if (ec) return Err(ScanError::NotJson);
  const auto* o = v.if_object();
  const auto member = [o](std::string_view k) { return o ? o->if_contains(k) : nullptr; };
  const auto* ok = member("ok");
  if (!ok || !ok->is_bool() || !ok->get_bool()) return Err(ScanError::Refused);
  const auto e = dom_number(member("epoch"));
  if (!e) return Err(ScanError::BadLeavesPage);
  if (*e != epoch) return Err(ScanError::OtherEpoch);
  const auto from = dom_number(member("from"));
  const auto total = dom_number(member("total"));
  const auto* leaves = member("leaves");
  if (!from || !total || !leaves || !leaves->is_array()) return Err(ScanError::BadLeavesPage);
  scan::LeavesPage page;
  page.from = *from;
  page.total = *total;
  for (const auto& l : leaves->get_array()) {
    const auto w = l.is_string() ? scan::wire32(l.get_string()) : std::nullopt;
    if (!w) return Err(ScanError::BadLeavesPage);
    page.leaves.push_back(*w);
  }
  const uint64_t count = page.leaves.size();
  if (page.from > UINT64_MAX - count || page.from + count > page.total) return Err(ScanError::PageOverrun);
  if (const auto* c = member("ciphertexts"); c && c->is_array())
    for (const auto& t : c->get_array())
      if (t.is_string()) page.ciphertexts.emplace_back(t.get_string());
  const auto* g = member("generation");
  page.v7 = g && g->is_string() && g->get_string() == "v7";
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the epoch and position asked for; the rest is the body.
  const uint32_t epoch = size ? data[0] % 4 : 0;
  const uint64_t position = size ? data[0] / 4 : 0;
  const scan::Fetched answer{std::vector<uint8_t>(data + (size ? 1 : 0), data + size), size, 200};

  auto page = scan::read_leaves_page(answer, epoch);
  const auto dom = dom_page(answer, epoch);
  if (page.ok() != dom.ok()) __builtin_trap();
  if (!page.ok() && page.error() != dom.error()) __builtin_trap();
  if (page.ok() && (page->from != dom->from || page->total != dom->total || page->leaves != dom->leaves ||
                    page->ciphertexts != dom->ciphertexts || page->v7 != dom->v7))
    __builtin_trap();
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
