#include "ormek_top_serve/local_api.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ormek_block_store/reader.hpp"
#include "ormek_top_serve/store_slot.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_sync/block_sync/sync_state.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_top::local_api {

namespace {

using ormek_top_sync::block_sync::P2PSyncState;
using vesk_codec::JsonValue;

constexpr std::string_view kSource = "ormek-top-local";
constexpr uint64_t kDefaultLimit = 40;
constexpr uint64_t kMaxLimit = 200;
constexpr size_t kSummaryChars = 400;
constexpr std::string_view kUseWalletFailure = R"({"ok":false,"error":"address must be 64 hex chars"})";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t k = 1;
    while (need != 0 && k <= need && i + k < s.size()) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++k;
    }
    if (need != 0 && k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += k;
  }
  return out;
}

// "+" is a space; "%" and two hex digits the byte they spell; any other "%"
// stays.
std::string percent_decode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < v.size() && is_hex_digit(v[i + 1]) && is_hex_digit(v[i + 2])) {
      out.push_back(char(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Unicode White_Space at the scalar value starting at s[i], as its length in
// bytes (0: none).
size_t space_at(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                               // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // From the end: the last scalar value starts at the last byte that is not a
  // continuation.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    const size_t n = space_at(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

// The first `n` scalar values of UTF-8 text `s` (a byte that starts no value
// counts as one).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// One leading "+" and digits, within 64 bits; anything else is the default. A
// "+" written plainly in the query reaches here as the space the query decoding
// makes of it, and counts as that sign.
uint64_t read_limit(const std::optional<std::string> &text) {
  if (!text) return kDefaultLimit;
  std::string_view t = *text;
  if (!t.empty() && (t.front() == '+' || t.front() == ' ')) t.remove_prefix(1);
  if (t.empty()) return kDefaultLimit;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultLimit;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultLimit;
    v = v * 10 + d;
  }
  return std::min(v, kMaxLimit);
}

void put(JsonValue &o, std::string key, JsonValue v) { o.members.insert_or_assign(std::move(key), std::move(v)); }
JsonValue jstr(std::string_view s) { return JsonValue::string(std::string(s)); }

std::string write(const JsonValue &v) { return vesk_codec::to_json_string<vesk_codec::GenericJson>(v); }

std::string results_answer(JsonValue rows) {
  JsonValue o = JsonValue::object();
  put(o, "results", std::move(rows));
  put(o, "source", jstr(kSource));
  return write(o);
}

std::optional<ormek_block_store::BlockReader> open_reader(const std::shared_ptr<const StoreDbSlot> &slot) {
  if (!slot) return std::nullopt;
  auto db = slot->get();
  if (!db) return std::nullopt;
  return ormek_block_store::BlockReader(std::move(*db), 0);
}

CortexSnapshot copy_cortex(const std::shared_ptr<CortexCell> &cell) {
  std::lock_guard lock(cell->mu);
  return cell->snapshot;
}

}  // namespace

LocalApi::LocalApi() : LocalApi(ormek_top_sync::store_lifecycle::build_network_id(), nullptr, nullptr, nullptr) {}

LocalApi::LocalApi(std::string network, std::shared_ptr<const StoreDbSlot> store, std::shared_ptr<CortexCell> cortex,
                   std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> sync)
    : network_(std::move(network)),
      store_(std::move(store)),
      cortex_(cortex ? std::move(cortex) : std::make_shared<CortexCell>()),
      sync_(std::move(sync)) {}

LocalApi::~LocalApi() = default;

std::optional<P2PSyncState> LocalApi::sync_snapshot() const {
  if (!sync_) return std::nullopt;
  std::lock_guard lock(sync_->mu);
  return sync_->state;
}

std::optional<std::string> LocalApi::handle(std::string_view target) const {
  const size_t q = target.find('?');
  const std::string_view route = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (route == "/api/v1/peers") return peers();
  if (route == "/api/v1/status") return status();
  if (route == "/api/v1/recent") return recent(query);
  if (route == "/api/v1/search") return search(query);
  if (route == "/api/v1/dezuro") return dezuro(query);
  if (route == "/api/v1/cortex") return cortex_json();
  if (route == "/api/v1/use-wallet") {
    const auto address = qparam(query, "address");
    if (!address || !interfaces::wallet().set_mining_address(*address)) return std::string(kUseWalletFailure);
    // The saved text is 64 hex digits: nothing in it needs escaping.
    return R"({"ok":true,"mining_wallet":")" + std::string(text::trim(*address)) + "\"}";
  }
  if (route == "/api/v1/mine-wallet") {
    JsonValue o = JsonValue::object();
    put(o, "mining_wallet", jstr(interfaces::wallet().own_address()));
    const auto payout = interfaces::wallet().payout_chosen();
    put(o, "payout", payout ? jstr(*payout) : JsonValue::null());
    return write(o);
  }
  return std::nullopt;
}

std::optional<std::string> LocalApi::peers() const {
  const auto s = sync_snapshot();
  if (!s) return std::nullopt;
  JsonValue rows = JsonValue::array();
  auto row = [&](std::string_view kind, std::string name) {
    JsonValue r = JsonValue::object();
    put(r, "kind", jstr(kind));
    put(r, "name", JsonValue::string(std::move(name)));
    rows.items.push_back(std::move(r));
  };
  // The "Vizaraz" peer is the bootstrap host the sync calls epsilon (its second
  // flag).
  if (s->bootstrap_seen_second) row("bootstrap", "Vizaraz");
  if (s->bootstrap_seen_first) row("bootstrap", "Delta");
  const int64_t rest = int64_t(s->peers) - int64_t(rows.items.size());
  if (rest > 0) row("mesh", "+" + std::to_string(rest) + " mesh");
  JsonValue o = JsonValue::object();
  put(o, "mesh_peers", JsonValue::u64(s->mesh_peers));
  put(o, "peer_count", JsonValue::u64(s->peers));
  put(o, "results", std::move(rows));
  put(o, "source", jstr(kSource));
  return write(o);
}

std::optional<std::string> LocalApi::status() const {
  const auto s = sync_snapshot();
  if (!s) return std::nullopt;
  const CortexSnapshot c = copy_cortex(cortex_);  // the sync lock is already released
  const bool failed = s->spine_break.has_value();
  JsonValue cortex = JsonValue::object();
  put(cortex, "gain_pct", JsonValue::f64(c.gain_pct));
  put(cortex, "loops", JsonValue::u64(c.loops));
  JsonValue o = JsonValue::object();
  put(o, "base", JsonValue::u64(s->base));
  put(o, "cortex", std::move(cortex));
  put(o, "downloaded", JsonValue::u64(s->synced_to > s->base ? s->synced_to - s->base : 0));
  put(o, "fetched", JsonValue::u64(s->downloaded_to));
  put(o, "height", JsonValue::u64(std::max({s->network_tip, s->verified_to, s->synced_to})));
  put(o, "mesh_peers", JsonValue::u64(s->mesh_peers));
  put(o, "network", jstr(network_));
  put(o, "peers", JsonValue::u64(s->peers));
  put(o, "pos_rate", JsonValue::f64(s->spine_rate));
  put(o, "pos_total", JsonValue::u64(s->spine_headers));
  put(o, "source", jstr(kSource));
  put(o, "status", jstr(s->verify_break || failed ? "spine-break" : s->engine_active ? "syncing" : "ready"));
  if (failed) {
    JsonValue f = JsonValue::object();
    put(f, "height", JsonValue::u64(s->spine_break_height));
    put(f, "reason", jstr(*s->spine_break));
    put(o, "sync_failure", std::move(f));
  } else {
    put(o, "sync_failure", JsonValue::null());
  }
  put(o, "synced_to", JsonValue::u64(s->synced_to));
  put(o, "tip", JsonValue::u64(s->network_tip));
  put(o, "verified", JsonValue::u64(s->verified_to));
  put(o, "verify_break", s->verify_break ? jstr(*s->verify_break) : JsonValue::null());
  return write(o);
}

std::optional<uint64_t> LocalApi::start_height(uint64_t best) const {
  if (best != 0) return best;
  const auto s = sync_snapshot();
  if (!s) return std::nullopt;
  const uint64_t h = std::max({s->network_tip, s->synced_to, s->verified_to});
  if (h == 0) return std::nullopt;
  return h;
}

std::optional<std::string> LocalApi::recent(std::string_view query) const {
  if (const auto kind = qparam(query, "kind"); kind && *kind != "block") return std::nullopt;
  const uint64_t limit = read_limit(qparam(query, "limit"));
  const auto reader = open_reader(store_);
  if (!reader) return std::nullopt;
  const auto from = start_height(reader->best_height());
  if (!from) return std::nullopt;
  const auto rows = reader->recent_from(*from, size_t(limit));
  if (rows.empty()) return std::nullopt;
  JsonValue list = JsonValue::array();
  for (const auto &r : rows) {
    JsonValue o = JsonValue::object();
    put(o, "cid", jstr(r.key));
    put(o, "h", JsonValue::u64(r.height));
    put(o, "hash", jstr(r.hash));
    put(o, "prod", jstr(r.producer_short));
    put(o, "tx_count", JsonValue::u64(r.tx_count));
    put(o, "verified", JsonValue::boolean_(r.verified));
    list.items.push_back(std::move(o));
  }
  return results_answer(std::move(list));
}

std::optional<std::string> LocalApi::search(std::string_view query) const {
  const std::string raw = qparam(query, "q").value_or("");
  const std::string_view q = trim_unicode_space(raw);
  if (q.size() < 2 && !(q.size() == 1 && q[0] >= '0' && q[0] <= '9')) return std::nullopt;
  const auto reader = open_reader(store_);
  if (!reader) return std::nullopt;
  const auto from = start_height(reader->best_height());
  if (!from) return std::nullopt;
  const auto rows = reader->search(q, *from);
  if (rows.empty()) return std::nullopt;
  JsonValue list = JsonValue::array();
  for (const auto &r : rows) {
    JsonValue o = JsonValue::object();
    put(o, "id", jstr(r.hash));
    put(o, "kind", jstr("block"));
    put(o, "snippet",
        JsonValue::string("verified spine · " + std::to_string(r.tx_count) + " tx" + (r.tx_count == 1 ? "" : "s") +
                          " · b3:" + std::string(first_chars(r.key, 10)) + "…"));
    put(o, "title", JsonValue::string("Block #" + std::to_string(r.height)));
    list.items.push_back(std::move(o));
  }
  return results_answer(std::move(list));
}

std::optional<std::string> LocalApi::dezuro(std::string_view query) const {
  const auto cid = qparam(query, "cid");
  if (!cid || cid->empty()) return std::nullopt;
  const auto reader = open_reader(store_);
  if (!reader) return std::nullopt;
  const auto row = reader->row_for_hash(std::nullopt, *cid);
  if (!row) return std::nullopt;
  const std::string producer = row->producer_short.empty() ? "—" : row->producer_short;
  JsonValue o = JsonValue::object();
  put(o, "content",
      JsonValue::string("local verified spine · producer " + producer + " · " + std::to_string(row->tx_count) +
                        " tx · height " + std::to_string(row->height)));
  put(o, "found", JsonValue::boolean_(true));
  put(o, "source", jstr(kSource));
  put(o, "title", JsonValue::string("Block #" + std::to_string(row->height)));
  put(o, "verified", JsonValue::boolean_(row->verified));
  return write(o);
}

std::string LocalApi::cortex_json() const {
  const CortexSnapshot c = copy_cortex(cortex_);
  JsonValue o = JsonValue::object();
  put(o, "active", JsonValue::boolean_(c.loops != 0));
  put(o, "gain_pct", JsonValue::f64(c.gain_pct));
  put(o, "loops", JsonValue::u64(c.loops));
  put(o, "source", jstr(kSource));
  put(o, "summary", jstr(first_chars(c.summary, kSummaryChars)));
  put(o, "tool", jstr(c.tool.empty() ? std::string_view("vesk_cortex_loop") : std::string_view(c.tool)));
  return write(o);
}

std::shared_ptr<const LocalApi> make_local_api(std::shared_ptr<const StoreDbSlot> store,
                                               std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> sync,
                                               std::shared_ptr<CortexCell> cortex) {
  return std::make_shared<const LocalApi>(ormek_top_sync::store_lifecycle::build_network_id(), std::move(store),
                                          std::move(cortex), std::move(sync));
}

std::optional<std::string> qparam(std::string_view query, std::string_view name) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t amp = query.find('&', at);
    const std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (!piece.empty() && key == name)
      return lossy_utf8(percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return std::nullopt;
}

}  // namespace ormek_top::local_api
