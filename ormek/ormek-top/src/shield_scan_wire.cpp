// Readers of the node's shielded answers for the note scanner: the packed tags frame and
// the JSON leaves, single-leaf, anchor and nullifier answers.
#include <boost/json.hpp>
#include <cstring>

#include "ormek_api/shielded_ort1.hpp"
#include "ormek_top/shield_scan.hpp"
#include "vesk_codec/amount.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::shield_scan {

namespace json = boost::json;
namespace ort1 = ormek_api::shielded::ort1;
using vesk_core::Err;

std::string_view message(ScanError error) {
  switch (error) {
    case ScanError::Status: return "the node answered with a status other than 200";
    case ScanError::TooLarge: return "the answer is larger than 256 MiB";
    case ScanError::NotJson: return "the answer is not JSON";
    case ScanError::Refused: return "the node refused the request";
    case ScanError::EpochTooHigh: return "the node names an epoch above 65535";
    case ScanError::BadTagFrame: return "the tags frame is malformed";
    case ScanError::OtherEpoch: return "the answer is for another epoch";
    case ScanError::OtherPosition: return "the answer starts at another position";
    case ScanError::BadLeavesPage: return "the leaves page is malformed";
    case ScanError::PageOverrun: return "the page runs past the end of its epoch";
    case ScanError::NoAdvance: return "the page advances nothing before the end of its epoch";
    case ScanError::NoLeavesArray: return "the leaf answer has no leaves array";
    case ScanError::NoNullifiers: return "the nullifier answer has no nullifiers array";
  }
  return "scan error";
}

namespace {

// A page that moves the cursor by nothing while its epoch is not complete would make the
// scan ask the same question again and again.
bool advances_nothing(uint64_t from, uint64_t count, uint64_t total) { return count == 0 && from < total; }

// A plain non-negative integer that fits 64 bits. Boost.JSON keeps fractions and
// exponents as doubles and integers beyond 64 bits as doubles too, so those read as
// missing; "-0" is the one signed form it stores as an integer.
std::optional<uint64_t> number(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return uint64_t(v->get_int64());
  return std::nullopt;
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }
bool is_false(const json::value* v) { return v && v->is_bool() && !v->get_bool(); }

// The JSON of a 200 answer within the size limit.
ScanResult<json::value> answer_json(const Fetched& answer) {
  if (answer.status != 200) return Err(ScanError::Status);
  if (answer.body.size() > kMaxBodyBytes) return Err(ScanError::TooLarge);
  json::error_code ec;
  json::value v = json::parse(
      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()), ec);
  if (ec) return Err(ScanError::NotJson);
  return v;
}

}  // namespace

std::optional<Wire32> wire32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = vesk_core::hex_decode_array<32>(text);
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

// ------------------------------------------------------------------ tags frame

ScanResult<TagFrame> decode_tag_frame(std::span<const uint8_t> body, uint32_t epoch) {
  if (body.size() > kMaxBodyBytes) return Err(ScanError::TooLarge);
  if (body.size() < ort1::kHeaderBytes || std::memcmp(body.data(), ort1::kMagic.data(), ort1::kMagic.size()) != 0)
    return Err(ScanError::BadTagFrame);
  TagFrame f;
  f.epoch = vesk_core::load_le32(body.data() + ort1::kEpochOffset);
  f.from = vesk_core::load_le64(body.data() + ort1::kFromOffset);
  f.total = vesk_core::load_le64(body.data() + ort1::kTotalOffset);
  const uint64_t count = vesk_core::load_le32(body.data() + ort1::kCountOffset);
  // count < 2^32, so the product fits 64 bits.
  if (body.size() - ort1::kHeaderBytes != count * ort1::kRecordBytes) return Err(ScanError::BadTagFrame);
  if (f.from > UINT64_MAX - count || f.from + count > f.total) return Err(ScanError::BadTagFrame);
  if (f.epoch != epoch) return Err(ScanError::OtherEpoch);
  if (advances_nothing(f.from, count, f.total)) return Err(ScanError::NoAdvance);
  f.entries.resize(count);
  const uint8_t* rec = body.data() + ort1::kHeaderBytes;
  for (auto& e : f.entries) {
    e.kind = rec[ort1::kRecordKindOffset];
    e.view_tag = rec[ort1::kRecordTagOffset];
    std::memcpy(e.eph_pk.data(), rec + ort1::kRecordKeyOffset, ort1::kKeyBytes);
    rec += ort1::kRecordBytes;
  }
  return f;
}

ScanResult<TagsAnswer> read_tags_answer(const Fetched& answer, uint32_t epoch) {
  TagsAnswer out;
  if (answer.status != 200) return out;
  const auto& body = answer.body;
  if (body.size() < ort1::kMagic.size() || std::memcmp(body.data(), ort1::kMagic.data(), ort1::kMagic.size()) != 0) {
    // The node's refusal of an unknown epoch is JSON; anything else (an older node's page,
    // a proxy's error) means the tags route is not usable there.
    auto v = answer_json(answer);
    if (v.ok() && is_false(member(*v, "ok"))) return Err(ScanError::Refused);
    return out;
  }
  auto frame = decode_tag_frame(body, epoch);
  if (!frame.ok()) return Err(frame.error());
  out.kind = TagsAnswer::Kind::Frame;
  out.frame = std::move(*frame);
  return out;
}

std::vector<LeafRange> candidate_ranges(std::span<const uint64_t> candidates, uint64_t total) {
  std::vector<LeafRange> out;
  uint64_t last_block = UINT64_MAX;
  for (const uint64_t p : candidates) {
    const uint64_t block = p / kBlockLeaves;
    if (block == last_block) continue;
    last_block = block;
    const uint64_t start = block * kBlockLeaves;
    if (start >= total) continue;  // a position at or past the total: nothing to fetch
    // Without overflow: a block in the last kBlockLeaves positions of the u64 range still ends.
    const uint64_t end = total - start > kBlockLeaves ? start + kBlockLeaves : total;
    if (!out.empty() && out.back().to == start && end - out.back().from <= kMaxRangeLeaves) {
      out.back().to = end;
    } else {
      out.push_back({start, end});
    }
  }
  return out;
}

// ------------------------------------------------------------------ leaves pages

ScanResult<LeavesPage> read_leaves_page(const Fetched& answer, uint32_t epoch) {
  auto v = answer_json(answer);
  if (!v.ok()) return Err(v.error());
  if (!is_true(member(*v, "ok"))) return Err(ScanError::Refused);
  const auto page_epoch = number(member(*v, "epoch"));
  if (!page_epoch) return Err(ScanError::BadLeavesPage);
  if (*page_epoch != epoch) return Err(ScanError::OtherEpoch);
  const auto from = number(member(*v, "from"));
  const auto total = number(member(*v, "total"));
  const auto* leaves = member(*v, "leaves");
  if (!from || !total || !leaves || !leaves->is_array()) return Err(ScanError::BadLeavesPage);
  LeavesPage page;
  page.from = *from;
  page.total = *total;
  page.leaves.reserve(leaves->get_array().size());
  for (const auto& l : leaves->get_array()) {
    const auto w = l.is_string() ? wire32(l.get_string()) : std::nullopt;
    if (!w) return Err(ScanError::BadLeavesPage);
    page.leaves.push_back(*w);
  }
  const uint64_t count = page.leaves.size();
  if (page.from > UINT64_MAX - count || page.from + count > page.total) return Err(ScanError::PageOverrun);
  if (const auto* c = member(*v, "ciphertexts"); c && c->is_array()) {
    for (const auto& t : c->get_array())
      if (t.is_string()) page.ciphertexts.emplace_back(t.get_string());
  }
  const auto* generation = member(*v, "generation");
  page.v7 = generation && generation->is_string() && generation->get_string() == "v7";
  return page;
}

ScanResult<LeavesPage> read_range_page(const Fetched& answer, uint32_t epoch, uint64_t from) {
  auto page = read_leaves_page(answer, epoch);
  if (page.ok() && page->from != from) return Err(ScanError::OtherPosition);
  return page;
}

ScanResult<LeavesPage> read_rest_page(const Fetched& answer, uint32_t epoch, uint64_t from) {
  auto page = read_range_page(answer, epoch, from);
  if (page.ok() && advances_nothing(page->from, page->leaves.size(), page->total)) return Err(ScanError::NoAdvance);
  return page;
}

ScanResult<std::optional<Wire32>> read_leaf_answer(const Fetched& answer, uint64_t position) {
  auto v = answer_json(answer);
  if (!v.ok()) return Err(v.error());
  const std::optional<Wire32> none;
  if (!is_true(member(*v, "ok"))) return none;
  const auto from = number(member(*v, "from"));
  if (!from || *from != position) return none;
  const auto* leaves = member(*v, "leaves");
  if (!leaves || !leaves->is_array()) return Err(ScanError::NoLeavesArray);
  const auto& list = leaves->get_array();
  if (list.empty() || !list[0].is_string()) return none;
  return wire32(list[0].get_string());
}

// ------------------------------------------------------------------ anchor, nullifiers

ScanResult<AnchorAnswer> read_anchor_answer(const Fetched& answer) {
  auto v = answer_json(answer);
  if (!v.ok()) return Err(v.error());
  if (is_false(member(*v, "ok"))) return Err(ScanError::Refused);
  AnchorAnswer a;
  a.epoch = number(member(*v, "epoch")).value_or(0);
  if (const auto* sealed = member(*v, "sealed_epochs"); sealed && sealed->is_array()) {
    for (const auto& s : sealed->get_array()) {
      const auto e = number(member(s, "epoch"));
      const auto* anchor = member(s, "anchor");
      if (e && anchor && anchor->is_string()) a.sealed[*e] = std::string(anchor->get_string());
    }
  }
  a.notes = number(member(*v, "notes")).value_or(0);
  a.capacity = number(member(*v, "capacity")).value_or(0);
  a.registered = number(member(*v, "registered")).value_or(0);
  a.nullifiers = number(member(*v, "nullifiers")).value_or(0);
  if (const auto* locked = member(*v, "value_locked"); locked && locked->is_string()) {
    vesk_codec::AmountError err{};
    unsigned __int128 value = 0;
    if (vesk_codec::parse_u128(std::string_view(locked->get_string()), value, err)) a.value_locked = value;
  }
  if (const auto* v7 = member(*v, "v7")) {
    a.v7_epoch = number(member(*v7, "epoch"));
    a.v7_notes = number(member(*v7, "notes")).value_or(0);
  }
  const uint64_t highest = std::max(a.epoch, a.v7_epoch.value_or(0));
  // Each epoch up to the highest becomes a generation of the scanner: a node naming an
  // absurd number must not make it allocate millions of them.
  if (highest > kMaxEpoch) return Err(ScanError::EpochTooHigh);
  a.highest_epoch = uint32_t(highest);
  return a;
}

ScanResult<NullifiersAnswer> read_nullifiers_answer(const Fetched& answer) {
  auto v = answer_json(answer);
  if (!v.ok()) return Err(v.error());
  const auto* list = member(*v, "nullifiers");
  if (!list || !list->is_array()) return Err(ScanError::NoNullifiers);
  NullifiersAnswer out;
  for (const auto& n : list->get_array()) {
    if (!n.is_string()) continue;
    if (auto w = wire32(n.get_string())) out.spent.insert(*w);
  }
  out.count = number(member(*v, "count"));
  return out;
}

// The envelope texts of a leaves page picked straight out of its body, escapes left in, so
// their openings can begin while the page is still being parsed.
std::optional<std::vector<std::string_view>> quick_ciphertexts(std::span<const uint8_t> body) {
  const std::string_view b(reinterpret_cast<const char*>(body.data()), body.size());
  static constexpr std::string_view kKey = "\"ciphertexts\"";
  size_t at = b.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  at += kKey.size();
  const auto skip_space = [&] {
    while (at < b.size() && (b[at] == ' ' || b[at] == '\t' || b[at] == '\n' || b[at] == '\r')) ++at;
  };
  const auto take = [&](char c) {
    skip_space();
    if (at >= b.size() || b[at] != c) return false;
    ++at;
    return true;
  };
  if (!take(':') || !take('[')) return std::nullopt;
  std::vector<std::string_view> out;
  if (take(']')) return out;
  for (;;) {
    if (!take('"')) return std::nullopt;
    // The closing quote is the first one after an even run of backslashes.
    size_t end = at;
    for (;;) {
      end = b.find('"', end);
      if (end == std::string_view::npos) return std::nullopt;
      size_t slashes = 0;
      while (end - slashes > at && b[end - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++end;
    }
    out.push_back(b.substr(at, end - at));
    at = end + 1;
    if (take(']')) return out;
    if (!take(',')) return std::nullopt;
  }
}

}  // namespace ormek_top::shield_scan
