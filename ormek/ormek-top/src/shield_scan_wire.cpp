// Readers of the node's shielded answers for the note scanner: the packed tags frame and
// the JSON leaves, single-leaf, anchor and nullifier answers.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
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

namespace {

// One pass over a leaves answer with Boost.JSON's own parser (the same grammar, limits and
// number forms as its DOM parse), keeping only the top-level members a page is read from.
// Repeated keys behave as in the DOM: the last one wins. Texts are built once straight from
// the body and leaves decoded as they come, so a 45 MB page is no tree of 32,768 strings.
class LeavesPageHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  struct Read {
    bool ok = false;
    std::optional<uint64_t> epoch, from, total;
    bool leaves_array = false;
    bool leaves_malformed = false;  // an element that is no 32-byte hex text
    std::vector<Wire32> leaves;
    std::vector<std::string> ciphertexts;
    bool v7 = false;
  };
  Read read;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) top_object_ = true;
    nested_value();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_array_begin(json::error_code&) {
    if (member_value()) {
      in_member_array_ = true;
      if (field_ == Field::Leaves) read.leaves_array = true;
    } else {
      nested_value();
    }
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1 && top_object_) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1 || !top_object_) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) {
      key_.append(key);
      key = key_;
    }
    field_ = field_of(key);
    key_.clear();
    clear_field();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (const Into into = text_target(); into != Into::None) {
      if (into == Into::Ciphertext) text_.append(s.data(), s.size());
      else if (text_.size() <= 64) text_.append(s.data(), std::min<size_t>(s.size(), 65 - text_.size()));
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    const Into into = text_target();
    if (into == Into::None) return true;
    const std::string_view last(s.data(), s.size());
    if (into == Into::Ciphertext) {
      if (text_.empty()) {
        read.ciphertexts.emplace_back(last);
      } else {
        text_.append(last);
        read.ciphertexts.push_back(std::move(text_));
      }
      text_.clear();
      return true;
    }
    std::string_view whole = last;
    if (!text_.empty()) {
      text_.append(last.substr(0, std::min<size_t>(last.size(), 65)));
      whole = text_;
    }
    if (into == Into::Leaf) {
      if (const auto w = wire32(whole)) read.leaves.push_back(*w);
      else read.leaves_malformed = true;
    } else {
      read.v7 = whole == "v7";
    }
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    // "-0" is the one signed form the parser gives as an integer.
    if (i >= 0) set_number(uint64_t(i));
    else nested_value();
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    set_number(u);
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    nested_value();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (member_value() && field_ == Field::Ok) read.ok = b;
    else nested_value();
    return true;
  }
  bool on_null(json::error_code&) {
    nested_value();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Field { None, Ok, Epoch, From, Total, Leaves, Ciphertexts, Generation };
  enum class Into { None, Leaf, Ciphertext, Generation };

  static Field field_of(std::string_view key) {
    if (key == "ok") return Field::Ok;
    if (key == "epoch") return Field::Epoch;
    if (key == "from") return Field::From;
    if (key == "total") return Field::Total;
    if (key == "leaves") return Field::Leaves;
    if (key == "ciphertexts") return Field::Ciphertexts;
    if (key == "generation") return Field::Generation;
    return Field::None;
  }

  // A later member of the same name replaces what an earlier one gave.
  void clear_field() {
    switch (field_) {
      case Field::Ok: read.ok = false; break;
      case Field::Epoch: read.epoch.reset(); break;
      case Field::From: read.from.reset(); break;
      case Field::Total: read.total.reset(); break;
      case Field::Leaves:
        read.leaves_array = read.leaves_malformed = false;
        read.leaves.clear();
        break;
      case Field::Ciphertexts: read.ciphertexts.clear(); break;
      case Field::Generation: read.v7 = false; break;
      case Field::None: break;
    }
  }

  // The value of a top-level member.
  bool member_value() const { return depth_ == 1 && top_object_; }
  // An element of the array that is the current top-level member's value.
  bool element() const { return depth_ == 2 && top_object_ && in_member_array_; }

  // Any value but a leaf text inside "leaves" makes the page malformed; the rest is ignored.
  void nested_value() {
    if (element() && field_ == Field::Leaves) read.leaves_malformed = true;
  }

  bool end_container() {
    --depth_;
    if (depth_ == 1) in_member_array_ = false;
    return true;
  }

  void set_number(uint64_t n) {
    if (!member_value()) return nested_value();
    if (field_ == Field::Epoch) read.epoch = n;
    else if (field_ == Field::From) read.from = n;
    else if (field_ == Field::Total) read.total = n;
  }

  // Where the string being read goes. A leaf or the generation is never longer than 64
  // characters when it counts, so at most 65 are kept of either.
  Into text_target() {
    if (member_value()) {
      return field_ == Field::Generation ? Into::Generation : Into::None;
    }
    if (!element()) return Into::None;
    if (field_ == Field::Leaves) return read.leaves_malformed ? Into::None : Into::Leaf;
    if (field_ == Field::Ciphertexts) return Into::Ciphertext;
    return Into::None;
  }

  size_t depth_ = 0;
  bool top_object_ = false;
  bool in_member_array_ = false;
  Field field_ = Field::None;
  std::string key_;
  std::string text_;
};

}  // namespace

ScanResult<LeavesPage> read_leaves_page(const Fetched& answer, uint32_t epoch) {
  if (answer.status != 200) return Err(ScanError::Status);
  if (answer.body.size() > kMaxBodyBytes) return Err(ScanError::TooLarge);
  json::basic_parser<LeavesPageHandler> parser(json::parse_options{});
  json::error_code ec;
  const auto* text = reinterpret_cast<const char*>(answer.body.data());
  const size_t used = parser.write_some(false, text, answer.body.size(), ec);
  if (ec || used != answer.body.size()) return Err(ScanError::NotJson);
  auto& r = parser.handler().read;
  if (!r.ok) return Err(ScanError::Refused);
  if (!r.epoch) return Err(ScanError::BadLeavesPage);
  if (*r.epoch != epoch) return Err(ScanError::OtherEpoch);
  if (!r.from || !r.total || !r.leaves_array || r.leaves_malformed) return Err(ScanError::BadLeavesPage);
  LeavesPage page;
  page.from = *r.from;
  page.total = *r.total;
  page.leaves = std::move(r.leaves);
  const uint64_t count = page.leaves.size();
  if (page.from > UINT64_MAX - count || page.from + count > page.total) return Err(ScanError::PageOverrun);
  page.ciphertexts = std::move(r.ciphertexts);
  page.v7 = r.v7;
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
