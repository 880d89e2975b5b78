/*
 * Imports blocks from a directory of a manifest and numbered shard files into a BlockStore. The
 * manifest is read first, and the import goes on only if its chain height is above the store's
 * best. The shards are then joined into one buffer, trimmed to a JSON array and parsed, each
 * element being reduced to a height and a hash. An array that is cut short still yields the
 * elements that end before the damage. Pairs in the wanted height range are written one by one,
 * and a flush follows before the count is returned.
 */
#include "ormek_block_store/legacy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "decimal.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/text.hpp"

namespace ormek_block_store {

namespace {

using vesk_codec::JsonValue;

// Drops one leading plus sign before the digits-only parse: "+5" gives 5, while "+" and "++5" give
// none.
std::optional<uint64_t> field_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return decimal_u64(s);
}

// The pieces are views into the argument, so its text must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !ws(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Appends to out without clearing it, which lets the shard loop build one buffer over repeated
// calls. After a failure out may hold part of the file.
bool read_file(const std::filesystem::path& p, std::string& out, std::string& reason) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // Opening a stream need not set errno, so zero is reported as ENOENT.
    reason = vesk_db::os_error_text(errno ? errno : ENOENT);
    return false;
  }
  out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    reason = vesk_db::os_error_text(EIO);
    return false;
  }
  return true;
}

bool is_hash64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Returns 0 whenever the height can't be read as plain digits, so a missing header, -1, 1.5 and
// 1e3 all give 0. The number is parsed from its text, which keeps the full 64-bit range.
uint64_t element_height(const JsonValue& e) {
  if (e.kind != JsonValue::Kind::Object) return 0;
  auto h = e.members.find("header");
  if (h == e.members.end() || h->second.kind != JsonValue::Kind::Object) return 0;
  auto n = h->second.members.find("height");
  if (n == h->second.members.end() || n->second.kind != JsonValue::Kind::Number) return 0;
  const std::string& t = n->second.text;
  if (t.empty() || t[0] == '+') return 0;
  return field_u64(t).value_or(0);
}

// The complete top-level elements of an array text that fails to parse as a whole: each
// element is cut out by a scan of brackets and strings and parsed on its own.
std::vector<JsonValue> complete_elements(std::string_view text) {
  std::vector<JsonValue> out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  skip_ws();
  if (i >= text.size() || text[i] != '[') return out;
  ++i;
  for (;;) {
    skip_ws();
    const size_t start = i;
    size_t depth = 0;
    bool in_string = false, done = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Step over the escaped character, so that \" does not end the string and bring its
        // brackets into the depth count.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') ++depth;
      else if (c == ']' || c == '}') {
        if (depth == 0) { done = true; break; }  // the array's own end
        --depth;
      } else if (c == ',' && depth == 0) {
        done = true;
        break;
      }
    }
    // For [{"a":1},{"b" the first element ends at the comma at depth 0; the second reaches the end
    // of the text at depth 1 and is dropped.
    if (!done) return out;  // cut off inside this element
    auto parsed = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text.substr(start, i - start));
    if (!parsed.ok()) return out;
    out.push_back(std::move(*parsed));
    if (text[i] == ']' || text[i] == '}') return out;
    ++i;  // the comma
  }
}

std::pair<uint64_t, std::string> block_of(const JsonValue& e) {
  const uint64_t h = element_height(e);
  // Only a block hash becomes a key: any other text could name an index or meta key.
  std::string hash;
  if (e.kind == JsonValue::Kind::Object) {
    if (auto it = e.members.find("hash"); it != e.members.end() && it->second.kind == JsonValue::Kind::String)
      hash = it->second.text;
  }
  if (!is_hash64(hash)) hash = legacy_fallback_hash(h);
  return {h, std::move(hash)};
}

}  // namespace

// Fields count from 1, and a missing or non-numeric one reads as 0: "10 x y 900 3" gives 10, 900
// and 3.
DezuroManifest parse_dezuro_manifest(std::string_view text) {
  const auto fields = split_ws(text);
  auto field = [&](size_t n) { return n <= fields.size() ? field_u64(fields[n - 1]).value_or(0) : 0; };
  return {field(1), field(4), field(5)};
}

// On success torn is set only if the array was salvaged, so the caller can test it for emptiness;
// it may be null.
vesk_db::DbResult<std::vector<std::pair<uint64_t, std::string>>> parse_dezuro_chain(std::string_view text,
                                                                                   std::string* torn) {
  std::vector<JsonValue> elements;
  auto parsed = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  if (parsed.ok() && parsed->kind == JsonValue::Kind::Array) {
    elements = std::move(parsed->items);
  } else {
    const std::string detail =
        parsed.ok() ? std::string("invalid type: expected a sequence at line 1 column 1") : parsed.error().message;
    // Text that parses but is no array fails at once; the element scan runs only after a parse
    // error, and finding nothing keeps that error.
    if (parsed.ok() || (elements = complete_elements(text)).empty()) return vesk_core::Err(detail);
    if (torn) *torn = detail;
  }
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(elements.size());
  for (const auto& e : elements) out.push_back(block_of(e));
  return out;
}

std::filesystem::path dezuro_dir() {
  if (const char* v = std::getenv("ORMEK_DEZURO_DIR"); v && vesk_core::is_valid_utf8(v)) return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / "ormek-data" / "dezuro-legacy";
}

vesk_db::DbResult<uint64_t> sync_dezuro_to_veskdb(BlockStore& store, const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return vesk_core::Err(std::string("dezuro dir not found"));
  std::string manifest, reason;
  if (!read_file(dir / "manifest", manifest, reason)) return vesk_core::Err("read manifest: " + reason);
  if (!vesk_core::is_valid_utf8(manifest))
    return vesk_core::Err(std::string("read manifest: stream did not contain valid UTF-8"));
  const DezuroManifest m = parse_dezuro_manifest(manifest);
  const uint64_t bytes = m.bytes, shards = m.shards, chain = m.chain;
  std::fprintf(stderr, "[dezuro] chain=%llu bytes=%llu shards=%llu stored=%llu\n", (unsigned long long)chain,
               (unsigned long long)bytes, (unsigned long long)shards, (unsigned long long)store.best_height);
  if (chain <= store.best_height) return uint64_t{0};

  std::string buf;
  // The size comes from the manifest, so the cap keeps a huge value there from reserving that much
  // memory up front.
  buf.reserve(size_t(std::min<uint64_t>(bytes, kDezuroReserveCap)));
  // With bytes at 100 and shards of 60, the second shard brings the buffer to 120, it is cut to
  // 100, and no third is read.
  for (uint64_t k = 0; k < shards && buf.size() < bytes; ++k) {
    if (!read_file(dir / ("shard." + std::to_string(k)), buf, reason))
      return vesk_core::Err("read shard." + std::to_string(k) + ": " + reason);
    if (buf.size() >= bytes) buf.resize(size_t(bytes));
  }
  if (buf.size() > bytes) buf.resize(size_t(bytes));
  // Drops whatever follows the last closing bracket. In a torn text that bracket may lie inside a
  // block, which the element scan then leaves out.
  if (auto last = buf.rfind(']'); last != std::string::npos) buf.resize(last + 1);
  if (buf.empty() || buf[0] != '[') buf.insert(buf.begin(), '[');
  // Converted only once joined, so a character split between two shards is whole again.
  const std::string text = utf8_lossy(as_bytes(buf));
  buf.clear();
  buf.shrink_to_fit();
  std::fprintf(stderr, "[dezuro] parsing %zu bytes...\n", text.size());

  std::string torn;
  auto blocks = parse_dezuro_chain(text, &torn);
  if (!blocks.ok()) return vesk_core::Err("parse " + std::to_string(text.size()) + "B: " + blocks.error());
  if (!torn.empty())
    std::fprintf(stderr, "[dezuro] parse %zuB: %s \xE2\x80\x94 importing %zu complete blocks before it\n", text.size(),
                 torn.c_str(), blocks->size());
  std::fprintf(stderr, "[dezuro] parsed %zu blocks total\n", blocks->size());

  // Fixed before the writes begin. It is at least 1, so elements whose height read as 0 are never
  // written. With a best height of 100 and a chain of 103, heights 101 to 103 are offered.
  const uint64_t threshold = store.best_height == UINT64_MAX ? UINT64_MAX : store.best_height + 1;
  uint64_t fresh = 0;
  for (const auto& [h, hash] : *blocks) {
    if (h < threshold) continue;
    // Relies on ascending heights: the first one above the chain height ends the import, whatever
    // follows it.
    if (h > chain) break;
    auto w = store.put_block_raw(h, hash);
    if (w.ok() && *w) ++fresh;
  }
  if (auto f = store.db.flush(); !f.ok()) return vesk_core::Err(std::move(f).error());
  std::fprintf(stderr, "[dezuro] \xE2\x86\x92 vesk-db: %llu new blocks, height %llu\n", (unsigned long long)fresh,
               (unsigned long long)store.best_height);
  return fresh;
}

}  // namespace ormek_block_store
