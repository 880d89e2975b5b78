// Readers of the node's shielded answers for the note scanner: the packed tags frame and
// the JSON leaves, single-leaf, anchor and nullifier answers.
#include <boost/json.hpp>
#include <algorithm>
#include <bit>
#include <cstring>

#include "ormek_api/shielded_ort1.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "ormek_top_base/utf8.hpp"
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

// One strict pass over a leaves answer that keeps only the top-level members a page is read
// from. It accepts exactly what Boost.JSON's parser does with its default options (RFC 8259
// grammar, well-formed UTF-8, paired surrogate escapes, at most 32 levels of nesting, no
// comments or trailing commas) and, as its document tree, keeps the last of repeated keys.
// Boost's parser takes the remaining characters of a string one by one once it has seen an
// escape, and every envelope text has escaped quotes, so a 45 MB page took it 150-250 ms;
// here runs without escapes are found eight bytes at a time and copied whole, leaves are
// decoded as they come and each text is built once.
class LeavesPageReader {
 public:
  struct Read {
    bool ok = false;
    std::optional<uint64_t> epoch, from, total;
    bool leaves_array = false;
    bool leaves_malformed = false;  // an element that is no 32-byte hex text
    std::vector<Wire32> leaves;
    std::vector<std::string> ciphertexts;
    bool v7 = false;
  };

  explicit LeavesPageReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}

  // False when the body is no JSON text.
  bool run() {
    skip_space();
    if (!top_value()) return false;
    skip_space();
    return p_ == end_;
  }
  Read& read() { return read_; }

 private:
  static constexpr size_t kMaxDepth = 32;
  enum class Field { None, Ok, Epoch, From, Total, Leaves, Ciphertexts, Generation };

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

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool take(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // ---- values

  bool top_value() {
    if (p_ < end_ && *p_ == '{') {
      if (!enter()) return false;
      return members([this] {
        std::string key;
        if (!string_into(&key, SIZE_MAX)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
        return member_value(field_of(key));
      });
    }
    return skip_value();
  }

  // A later member of the same name replaces what an earlier one gave.
  bool member_value(Field f) {
    switch (f) {
      case Field::Ok: read_.ok = false; break;
      case Field::Epoch: read_.epoch.reset(); break;
      case Field::From: read_.from.reset(); break;
      case Field::Total: read_.total.reset(); break;
      case Field::Leaves:
        read_.leaves_array = read_.leaves_malformed = false;
        read_.leaves.clear();
        break;
      case Field::Ciphertexts: read_.ciphertexts.clear(); break;
      case Field::Generation: read_.v7 = false; break;
      case Field::None: break;
    }
    if (p_ >= end_) return false;
    const char c = *p_;
    if (f == Field::Ok && (c == 't' || c == 'f')) {
      read_.ok = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if ((f == Field::Epoch || f == Field::From || f == Field::Total) && (c == '-' || (c >= '0' && c <= '9'))) {
      std::optional<uint64_t> n;
      if (!number(&n)) return false;
      (f == Field::Epoch ? read_.epoch : f == Field::From ? read_.from : read_.total) = n;
      return true;
    }
    if (f == Field::Generation && c == '"') {
      std::string text;
      if (!string_into(&text, 3)) return false;
      read_.v7 = text == "v7";
      return true;
    }
    if ((f == Field::Leaves || f == Field::Ciphertexts) && c == '[') {
      if (f == Field::Leaves) read_.leaves_array = true;
      if (!enter()) return false;
      return elements([this, f] { return f == Field::Leaves ? leaf() : ciphertext(); });
    }
    return skip_value();
  }

  bool leaf() {
    if (p_ >= end_ || *p_ != '"' || read_.leaves_malformed) {
      if (p_ < end_ && *p_ != '"') read_.leaves_malformed = true;
      return skip_value();
    }
    std::string text;
    if (!string_into(&text, 65)) return false;
    if (const auto w = wire32(text)) read_.leaves.push_back(*w);
    else read_.leaves_malformed = true;
    return true;
  }

  bool ciphertext() {
    if (p_ >= end_ || *p_ != '"') return skip_value();
    // Envelope texts are much alike in length: the last one's spares most regrowth (capped,
    // so that one huge text does not make every later one reserve as much).
    std::string text;
    text.reserve(std::min<size_t>(last_text_size_, 64 << 10));
    if (!string_into(&text, SIZE_MAX)) return false;
    last_text_size_ = text.size();
    read_.ciphertexts.push_back(std::move(text));
    return true;
  }

  bool skip_value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        if (!enter()) return false;
        return members([this] {
          if (!string_into(nullptr, 0)) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
          return skip_value();
        });
      case '[':
        if (!enter()) return false;
        return elements([this] { return skip_value(); });
      case '"': return string_into(nullptr, 0);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  // ---- containers (at the opening bracket)

  bool enter() {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    skip_space();
    return true;
  }
  template <class Member>
  bool members(const Member& member) {
    if (take('}')) return leave();
    for (;;) {
      if (p_ >= end_ || *p_ != '"' || !member()) return false;
      skip_space();
      if (take('}')) return leave();
      if (!take(',')) return false;
      skip_space();
    }
  }
  template <class Element>
  bool elements(const Element& element) {
    if (take(']')) return leave();
    for (;;) {
      if (!element()) return false;
      skip_space();
      if (take(']')) return leave();
      if (!take(',')) return false;
      skip_space();
    }
  }
  bool leave() {
    --depth_;
    return true;
  }

  // ---- scalars

  // A number; `out` is its value when it is a plain integer the parser keeps as one that is
  // not negative: up to 2^64 - 1, and "-0" (fractions, exponents, other negatives and
  // integers beyond 64 bits become doubles or negative ones there, no count).
  bool number(std::optional<uint64_t>* out) {
    const char* start = p_;
    const bool negative = take('-');
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* digits_end = p_;
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      // Boost's parser also refuses an exponent that, with the digits' own scale, leaves
      // the range of int; such numbers are rare, so that parser judges the number itself.
      json::error_code ec;
      json::parse(json::string_view(start, size_t(p_ - start)), ec);
      if (ec) return false;
    }
    if (!out || !integer) return true;
    if (negative) {
      if (digits_end - digits == 1 && *digits == '0') *out = 0;
      return true;
    }
    uint64_t v = 0;
    for (const char* d = digits; d < digits_end; ++d) {
      const uint64_t digit = uint64_t(*d - '0');
      if (v > (UINT64_MAX - digit) / 10) return true;  // beyond 64 bits
      v = v * 10 + digit;
    }
    *out = v;
    return true;
  }

  // Bytes that end a plain run inside a string: the quote, the backslash, control
  // characters and any byte of a multi-byte character.
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
  static_assert(std::endian::native == std::endian::little, "the lowest mark is the first byte");
  static uint64_t special_bytes(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    // Each term is exact for bytes below 0x80; bytes at or above 0x80 are caught by `w`
    // itself, so a false mark can only follow a byte that already ends the run.
    return has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
           (w & kHigh);
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return false;
      unit = unit * 16 + uint32_t(d);
    }
    p_ += 4;
    return true;
  }

  // The length of the well-formed UTF-8 character at p_ (a lead byte of 0x80 or more), or 0.
  size_t utf8_length() const {
    const auto at = [this](size_t i) { return static_cast<unsigned char>(p_[i]); };
    const auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xbf; };
    const size_t left = size_t(end_ - p_);
    const unsigned char c = at(0);
    if (c >= 0xc2 && c <= 0xdf) return left >= 2 && cont(at(1)) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (left < 3) return 0;
      const unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
      return at(1) >= lo && at(1) <= hi && cont(at(2)) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (left < 4) return 0;
      const unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
      return at(1) >= lo && at(1) <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
  }

  // The string at p_ (its opening quote), unescaped into `out` when given, of which at most
  // `limit` bytes are kept.
  bool string_into(std::string* out, size_t limit) {
    ++p_;
    const auto keep = [&](const char* from, size_t n) {
      if (out && out->size() < limit) out->append(from, std::min(n, limit - out->size()));
    };
    std::string unit_text;
    for (;;) {
      const char* run = p_;
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t marks = special_bytes(w);
        if (marks != 0) {
          p_ += size_t(__builtin_ctzll(marks)) / 8;
          break;
        }
        p_ += 8;
      }
      while (p_ < end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
      keep(run, size_t(p_ - run));
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const size_t n = utf8_length();
        if (n == 0) return false;
        keep(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') return false;  // a control character
      ++p_;
      if (p_ >= end_) return false;
      const char e = *p_++;
      char plain_char = 0;
      switch (e) {
        case '"': plain_char = '"'; break;
        case '\\': plain_char = '\\'; break;
        case '/': plain_char = '/'; break;
        case 'b': plain_char = '\b'; break;
        case 'f': plain_char = '\f'; break;
        case 'n': plain_char = '\n'; break;
        case 'r': plain_char = '\r'; break;
        case 't': plain_char = '\t'; break;
        case 'u': {
          uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xdc00 && unit <= 0xdfff) return false;
          if (unit >= 0xd800 && unit <= 0xdbff) {
            uint32_t low = 0;
            if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
            unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
          }
          unit_text.clear();
          append_utf8(unit_text, char32_t(unit));
          keep(unit_text.data(), unit_text.size());
          continue;
        }
        default: return false;
      }
      keep(&plain_char, 1);
    }
  }

  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  size_t last_text_size_ = 0;
  Read read_;
};

}  // namespace

ScanResult<LeavesPage> read_leaves_page(const Fetched& answer, uint32_t epoch) {
  if (answer.status != 200) return Err(ScanError::Status);
  if (answer.body.size() > kMaxBodyBytes) return Err(ScanError::TooLarge);
  LeavesPageReader reader(
      std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
  if (!reader.run()) return Err(ScanError::NotJson);
  auto& r = reader.read();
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
