/*
 * Turns stored engine entries into BlockRow values. A height gives a hash text through the height
 * index, that text is the key of the block's own entry, and row_at joins the two lookups.
 * recent_from and search both step downwards through row_at and go no lower than base_ once they
 * are above it. A failed read, an absent entry and an undecodable value look the same to the
 * caller: an empty optional, or 0 from best_height.
 */
#include "ormek_block_store/reader.hpp"

#include <algorithm>

#include "decimal.hpp"
#include "ormek_block_store/store.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/text.hpp"

namespace ormek_block_store {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// The marker is 8 big-endian bytes of height followed by the hash text, so a value under 8 bytes
// is refused before the load. A result of 0 can mean height 0 or no readable marker.
uint64_t BlockReader::best_height() const {
  auto r = db_.get(ByteSpan(kBestKey.data(), kBestKey.size()));
  if (!r.ok() || !r->has_value() || (*r)->size() < 8) return 0;
  return vesk_core::load_be64((*r)->data());
}

std::optional<std::string> BlockReader::hash_at_height(uint64_t h) const {
  const auto k = height_key(h);
  auto r = db_.get(ByteSpan(k.data(), k.size()));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  const std::string_view t = as_text(**r);
  if (!vesk_core::is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

BlockReader::HashWalk::HashWalk(const BlockReader& reader, vesk_db::DbIterator it)
    : reader_(&reader), it_(std::move(it)), entry_(it_.next()) {}

BlockReader::HashWalk BlockReader::hashes_from(uint64_t first) const {
  const auto k = height_key(first);
  return HashWalk(*this, db_.iter_from(ByteSpan(k.data(), k.size())));
}

// Meant for ascending heights: entries below h are skipped for good, while a matching entry stays
// current, so the same h can be asked twice. Where the walk has ended or already stands past h, at
// a hole or after a step back, the height costs a lookup of its own.
std::optional<std::string> BlockReader::HashWalk::at(uint64_t h) {
  const auto k = height_key(h);
  const auto before = [&](const vesk_core::Bytes& key) {
    return std::lexicographical_compare(key.begin(), key.end(), k.begin(), k.end());
  };
  while (entry_ && before(entry_->first)) entry_ = it_.next();
  if (!entry_ || !std::equal(entry_->first.begin(), entry_->first.end(), k.begin(), k.end()))
    return reader_->hash_at_height(h);
  const std::string_view t = as_text(entry_->second);
  if (!vesk_core::is_valid_utf8(t)) return std::nullopt;
  return std::string(t);
}

std::optional<BlockRow> BlockReader::row_for_hash(std::optional<uint64_t> hint, std::string_view key) const {
  auto r = db_.get(as_bytes(key));
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return block_row_from_value(hint, key, **r);
}

std::optional<BlockRow> block_row_from_value(std::optional<uint64_t> hint, std::string_view key, ByteSpan value) {
  if (auto b = decode_stored_block(value)) {
    BlockRow row;
    row.hash = b->hash_hex;
    row.producer_short = hash_text_of(b->header.producer).substr(0, 6);
    row.key.assign(key);
    row.height = b->header.height;
    row.tx_count = b->header.tx_count;
    // The hash is computed again from the decoded header; the stored text alone does not make a
    // row verified.
    row.verified = block_hash_text(b->header) == b->hash_hex;
    return row;
  }
  // A value that is no binary row may still be JSON. Its key serves as the hash and the hint, or
  // 0, as the height until an object's own members replace them: hint 7 with {"h": 9} gives height
  // 9.
  auto parsed = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(ByteSpan(value));
  if (!parsed.ok()) return std::nullopt;
  const vesk_codec::JsonValue& v = *parsed;
  BlockRow row;
  row.key.assign(key);
  row.hash.assign(key);
  row.height = hint.value_or(0);
  if (v.kind == vesk_codec::JsonValue::Kind::Object) {
    if (auto h = v.members.find("h"); h != v.members.end() && h->second.kind == vesk_codec::JsonValue::Kind::Number) {
      if (auto n = decimal_u64(h->second.text)) row.height = *n;
    }
    if (auto s = v.members.find("hash"); s != v.members.end() && s->second.kind == vesk_codec::JsonValue::Kind::String)
      row.hash = s->second.text;
  }
  return row;
}

std::optional<BlockRow> BlockReader::row_at(uint64_t h) const {
  auto hash = hash_at_height(h);
  if (!hash) return std::nullopt;
  return row_for_hash(h, *hash);
}

std::vector<BlockRow> BlockReader::recent_from(uint64_t from, size_t limit) const {
  std::vector<BlockRow> out;
  if (limit == 0) return out;
  // Heights without a row use up the budget too, so a sparse index cannot make the walk endless:
  // limit 10 visits at most 40 heights, limit 1 at most 8.
  const uint64_t budget = std::max<uint64_t>(uint64_t(limit) * 4, 8);
  uint64_t h = from;
  for (uint64_t n = 0; n < budget; ++n) {
    if (auto row = row_at(h)) out.push_back(std::move(*row));
    // Tested before the decrement, so h cannot wrap below 0 and the row at base_ is still
    // included.
    if (out.size() >= limit || h <= base_ || h == 0) break;
    --h;
  }
  return out;
}

std::vector<BlockRow> BlockReader::search(std::string_view query, uint64_t tip) const {
  std::vector<BlockRow> out;
  const std::string_view q = vesk_core::trim_unicode_whitespace(query);
  if (q.empty()) return out;
  // A number can be a height and a piece of a hash: "12" puts block 12 first and then goes on to
  // hashes containing "12". "+12" asks for the height alone, since '+' fails all_hex.
  std::optional<uint64_t> height = decimal_u64(q);
  if (!height && q.size() > 1 && q[0] == '+') height = decimal_u64(q.substr(1));
  if (height) {
    if (auto row = row_at(*height)) out.push_back(std::move(*row));
  }
  if (!all_hex(q)) return out;
  // A full-length text is tried as a key directly, which also finds a block the height index does
  // not name.
  if (q.size() == 64) {
    if (auto row = row_for_hash(std::nullopt, q); row && (out.empty() || out[0].hash != row->hash))
      out.push_back(std::move(*row));
  }
  const std::string needle = ascii_lower(q);
  uint64_t h = tip;
  for (uint64_t n = 0; n < kSearchMaxHeights && out.size() < kSearchMaxRows; ++n) {
    if (auto row = row_at(h)) {
      if (ascii_lower(row->hash).find(needle) != std::string::npos) {
        bool seen = false;
        for (const auto& r : out) seen |= r.hash == row->hash;
        if (!seen) out.push_back(std::move(*row));
      }
    }
    if (h <= base_ || h == 0) break;
    --h;
  }
  return out;
}

}  // namespace ormek_block_store
