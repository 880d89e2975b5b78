/*
 * Gets node status, recent blocks and tip statements, and checks them. fetch_refresh tries this
 * machine's own node, then the feed, then the status API, and on a full refresh also verifies the
 * tip and measures the eclipse figure; fetch_best tries a list of feed addresses before the API.
 * Network access and the clock come in through Sources, so other functions can stand in for them.
 * The last feed error and the last feed height are shared between calls, behind a mutex and in an
 * atomic, because fetches may run on worker threads.
 */
#include "ormek_top_views/feed.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "ormek_top_base/json_util.hpp"
#include "ormek_tip_proof/tip_proof.hpp"
#include "ormek_top_views/http_client.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::feed {

namespace {

using u128 = unsigned __int128;
// One coin is 10^10 base units, so the cap of 21,000,000 coins is 2.1 * 10^17 base units.
constexpr u128 kGlyphsPerCoin = 10'000'000'000ull;
constexpr u128 kMaxCoins = 21'000'000;
constexpr u128 kSupplyCap = kMaxCoins * kGlyphsPerCoin;

// The mutex and the text are built at first use, so a call during static initialisation elsewhere
// finds them ready.
std::mutex& memo_mu() {
  static std::mutex m;
  return m;
}
std::string& memo() {
  static std::string s;
  return s;
}
// 0 means that no feed height has been recorded, and fetch_best then skips its comparison.
std::atomic<uint64_t> g_last_feed_h{0};

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string cut_utf8(std::string_view s, size_t max) {
  // If the byte at `max` continues a character, n steps back to that character's first byte and
  // the whole character is dropped: "aé" is three bytes long, and cut at 2 it gives "a".
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Folds A to Z by hand, so the locale has no influence. verify_tip uses it to accept a stated hash
// in upper-case hexadecimal.
bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A JSON number written as a plain unsigned integer that fits 64 bits.
std::optional<uint64_t> plain_u64(const boost::json::value* v) { return jsonu::as_u64(v); }

std::string http_status_text(uint16_t status) {
  // The reason phrase is not kept by the client; the code alone names the answer.
  return std::to_string(status);
}

// An oversized body is recognised by the client's marker inside the error text and reported with
// the limit; other errors pass through unchanged.
std::string body_error(const std::string& transport_error) {
  if (transport_error.find(vesk_http_client::kBodyTooLong) != std::string::npos) {
    return "body over " + std::to_string(kMaxBodyBytes) + " bytes";
  }
  return transport_error;
}

// A recent-blocks answer's array, following the "blocks" then "data" rule.
const boost::json::array* rows_array(const boost::json::value& doc) {
  // "data" is tried when "blocks" is absent. A "blocks" member that is not an array gives nullptr,
  // and "data" is not looked at.
  const auto* obj = doc.if_object();
  if (!obj) return nullptr;
  const boost::json::value* v = obj->if_contains("blocks");
  if (!v) v = obj->if_contains("data");
  return v ? v->if_array() : nullptr;
}

// A row needs a height above 0; the other fields fall back. The proposer's first 16 bytes fill the
// hash column, a dash stands there without a proposer, and a nonempty "hash" member replaces
// either one.
std::optional<FeedBlock> row_of(const boost::json::value& el) {
  const auto height = plain_u64(jsonu::member(el, "height"));
  if (!height || *height == 0) return std::nullopt;
  FeedBlock b;
  b.height = *height;
  const auto* proposer = jsonu::member(el, "proposer");
  if (proposer && proposer->is_string()) {
    const std::string_view p = proposer->get_string();
    b.hash = cut_utf8(p, 16);
    b.producer = cut_utf8(p, kMaxKeptText);
  } else {
    b.hash = "\u2014";
  }
  // A node's own rows name the block's hash: that is the hash shown, not the producer's.
  if (const auto* hash = jsonu::member(el, "hash"); hash && hash->is_string() && !hash->get_string().empty())
    b.hash = cut_utf8(hash->get_string(), 16);
  b.txs = plain_u64(jsonu::member(el, "tx_count")).value_or(0);
  b.tip_ms = 0;
  return b;
}

// The size is tested before any parsing, and the depth limit keeps deeply nested input from using
// up the parser's resources. Text after the first JSON value is an error as well.
std::optional<boost::json::value> parse_bounded(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return std::nullopt;
  boost::json::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  auto v = boost::json::parse(body, ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

}  // namespace

Sources Sources::production() {
  Sources s;
  s.get = [](const std::string& url, std::chrono::milliseconds timeout) { return interfaces::node().http_get(url, timeout, {}); };
  s.api_status = [](const std::string& url) { return http_client::fetch(url); };
  s.eclipse = [](uint64_t height, bool verified) {
    auto [k, sources] = tui_loop::measure_eclipse_k(height, verified);
    return Eclipse{k, std::move(sources)};
  };
  // An empty string says that no node is hosted here, and fetch_refresh then goes straight to the
  // feed.
  s.own_api = [] {
    auto& n = interfaces::node();
    return n.hosting() ? n.api() : std::string();
  };
  s.now_unix = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return secs > 0 ? static_cast<uint64_t>(secs) : uint64_t{0};
  };
  return s;
}

// Keeps the digits and skips the rest, so "21,000,000" reads as 21000000. A number up to
// 21,000,000 is taken as whole coins and scaled by 10^10; a larger one is taken as base units and
// held at the cap. No digits, or more than 128 bits, gives 0.
u128 supply_from_text(std::string_view text) {
  u128 v = 0;
  bool any = false;
  const u128 max = ~u128{0};
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    any = true;
    const u128 d = static_cast<u128>(c - '0');
    if (v > (max - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (!any) return 0;
  if (v <= kMaxCoins) v *= kGlyphsPerCoin;
  return std::min(v, kSupplyCap);
}

NodeStatus convert_feed(const status_records::Feed& feed) {
  NodeStatus s;
  s.tip = feed.tip;
  // The tip's height goes before the status height unless it is 0.
  s.height = feed.tip && feed.tip->height != 0 ? feed.tip->height : feed.status.height;
  s.peers = feed.status.peers;
  s.blocks_per_sec = feed.status.blocks_per_sec;
  s.reward_ormek = feed.status.reward_ormek;
  s.network = cut_utf8(feed.status.network_id, kMaxKeptText);
  s.native_supply = supply_from_text(feed.status.supply);
  s.producer = feed.blocks.empty() ? std::string() : cut_utf8(feed.blocks.front().producer, kMaxKeptText);
  if (feed.tip) {
    s.wallet_root = hex(feed.tip->roots.wallet_state_root);
    s.dex_root = hex(feed.tip->roots.dex_state_root);
    s.event_root = hex(feed.tip->roots.event_log_root);
    s.contract_root = hex(feed.tip->roots.contract_state_root);
  }
  s.version.clear();
  // The neutral values have a meaning further on: one_chain_view replaces an uptime of 0, and
  // poll_refresh keeps the shown balance when this one is 0.
  s.uptime_secs = 0;
  s.wallet_balance = 0;
  s.updated = 0;
  s.index_ready = false;
  return s;
}

std::optional<FeedBlock> recent_block_row(std::string_view element_json) {
  auto v = parse_bounded(element_json);
  if (!v) return std::nullopt;
  return row_of(*v);
}

std::vector<FeedBlock> recent_rows(std::string_view body) {
  std::vector<FeedBlock> out;
  auto doc = parse_bounded(body);
  if (!doc) return out;
  const auto* arr = rows_array(*doc);
  if (!arr) return out;
  for (const auto& el : *arr) {
    // Counts accepted rows, so elements without a usable height do not use up the limit. An
    // unreadable document gives an empty list, just like one without rows.
    if (out.size() == kMaxRows) break;
    if (auto row = row_of(el)) out.push_back(std::move(*row));
  }
  return out;
}

// Hides a user name and password before an address goes into an error text: "user:word@host/x"
// becomes "***@host/x". The search ends at the first "/", "?" or "#", so an "@" in the path is
// left alone, and the last "@" counts because a password may contain one.
std::string redact_url(std::string_view url) {
  const auto scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***@";
  out += url.substr(start + at + 1);
  return out;
}

// Rebuilds the proof from the stated height and roots and compares its fingerprint with the stated
// hash. `ok` needs both a successful verify for NETWORK_ID and an equal hash, and an empty hash
// does not match. The inputs come from the statement itself, so a pass shows that its height,
// roots and hash fit together.
TipVerify verify_tip(const status_records::Tip& tip) {
  const auto t0 = std::chrono::steady_clock::now();
  ormek_tip_proof::StateRoots roots{};
  roots.wallet_state_root = tip.roots.wallet_state_root;
  roots.dex_state_root = tip.roots.dex_state_root;
  roots.event_log_root = tip.roots.event_log_root;
  roots.contract_state_root = tip.roots.contract_state_root;
  const auto proof = ormek_tip_proof::TipProof::new_blake3(tip.height, roots);
  TipVerify out;
  auto verified = proof.verify(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(ormek_tip_proof::NETWORK_ID.data()),
                                                   ormek_tip_proof::NETWORK_ID.size()));
  // Taken before the fingerprint and the texts are made, so the time covers building and verifying
  // the proof.
  const auto t1 = std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
  out.micros = us > 0 ? static_cast<u128>(us) : 0;
  const auto fp = proof.fingerprint();
  out.fingerprint = hex(fp);
  out.stated_hash = cut_utf8(tip.hash, kMaxKeptText);
  out.height = tip.height;
  out.matches = !tip.hash.empty() && iequal_ascii(tip.hash, out.fingerprint);
  // An error from verify goes before the mismatch text when both apply.
  if (!verified.ok()) {
    out.error = ormek_header::aux::display_string(verified.error());
  } else if (!out.matches) {
    out.error = std::string(kTipMismatch);
  }
  out.ok = verified.ok() && out.matches;
  out.pq_verified = false;
  return out;
}

// A failure leaves its reason, with the address redacted, for last_feed_err, which poll_refresh
// shows when the mesh keeps the dashboard online. A success does not clear the earlier text, so it
// has a meaning just after a failure.
std::optional<FeedReading> fetch_feed(const std::string& url, const Sources& sources) {
  const std::string shown = redact_url(url);
  auto r = sources.get(url, std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout));
  if (!r.ok()) {
    const std::string& e = r.error();
    if (e.find(vesk_http_client::kBodyTooLong) != std::string::npos) {
      set_feed_err("read @ " + shown + " (HTTP ?): " + body_error(e));
    } else {
      set_feed_err("connect @ " + shown + ": " + e);
    }
    return std::nullopt;
  }
  const auto& answer = r.value();
  // `get` can be any function, so the limit is applied here too, before decoding.
  if (answer.body.size() > kMaxBodyBytes) {
    set_feed_err("read @ " + shown + " (HTTP " + http_status_text(answer.status) + "): body over " +
                 std::to_string(kMaxBodyBytes) + " bytes");
    return std::nullopt;
  }
  auto feed = status_records::decode_feed(answer.body);
  if (!feed.ok()) {
    set_feed_err("parse @ " + shown + " (HTTP " + http_status_text(answer.status) + "): " + feed.error());
    return std::nullopt;
  }
  FeedReading out;
  out.status = convert_feed(feed.value());
  // Has to follow convert_feed, which reads the first row's producer: the rows are cut here and
  // then moved away.
  auto& rows = feed.value().blocks;
  if (rows.size() > kMaxRows) rows.resize(kMaxRows);
  for (auto& b : rows) {
    b.hash = cut_utf8(b.hash, kMaxKeptText);
    b.producer = cut_utf8(b.producer, kMaxKeptText);
  }
  out.blocks = std::move(rows);
  return out;
}

namespace {

// 32 bytes from 64 hexadecimal digits (nothing otherwise).
std::optional<status_records::Root> root_of(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto r = vesk_core::hex_decode_array<32>(std::string_view(v->get_string()));
  if (!r.ok()) return std::nullopt;
  return *r;
}

// Base units written as decimal digits (the node's own unit, never whole coins), capped.
u128 base_units_of(const boost::json::value* v) {
  // Stricter than supply_from_text: one character that is not a digit makes the result 0, and an
  // overflow gives the cap. "21000000" stays 21,000,000 base units and is not scaled up.
  if (!v || !v->is_string()) return 0;
  u128 n = 0;
  for (char c : v->get_string()) {
    if (c < '0' || c > '9') return 0;
    if (n > (~u128{0} - static_cast<u128>(c - '0')) / 10) return kSupplyCap;
    n = n * 10 + static_cast<u128>(c - '0');
  }
  return std::min(n, kSupplyCap);
}

// Blocks a second over the rows' header times (newest first), 0 without two distinct times.
double rate_of(const boost::json::array* rows) {
  if (!rows || rows->size() < 2) return 0;
  const auto newest = plain_u64(jsonu::member(rows->front(), "timestamp_ms"));
  const auto oldest = plain_u64(jsonu::member(rows->back(), "timestamp_ms"));
  // Testing the order first rules out a division by zero and an unsigned subtraction that wraps.
  if (!newest || !oldest || *newest <= *oldest) return 0;
  // n rows span n - 1 intervals: 14 rows with 26000 ms between the first and the last give 13 *
  // 1000 / 26000 = 0.5.
  return static_cast<double>(rows->size() - 1) * 1000.0 / static_cast<double>(*newest - *oldest);
}

}  // namespace

// The integrity answer with a height is required; without it there is no reading and fetch_refresh
// turns to the feed. The topology and the recent blocks are extras, and losing them leaves those
// fields at their defaults.
std::optional<FeedReading> fetch_own_node(const std::string& api, const Sources& sources) {
  // The node is this machine's own: an answer that takes longer means it is busy or hung,
  // and the refresh goes on without it rather than holding the next one back.
  constexpr std::chrono::milliseconds timeout{3000};
  auto answer = [&](const std::string& path) -> std::optional<boost::json::value> {
    auto r = sources.get(api + path, timeout);
    // An answer outside 200 to 299 counts as none, so an error page is not parsed as data.
    if (!r.ok() || r.value().status < 200 || r.value().status > 299) return std::nullopt;
    return parse_bounded(r.value().body);
  };
  const auto integrity = answer("/v1/integrity");
  if (!integrity) return std::nullopt;
  const auto height = plain_u64(jsonu::member(*integrity, "height"));
  if (!height) return std::nullopt;
  FeedReading out;
  NodeStatus& s = out.status;
  s.height = *height;
  s.native_supply = base_units_of(jsonu::member(*integrity, "native_supply"));
  if (const auto* roots = jsonu::member(*integrity, "roots"); roots && roots->is_object()) {
    const auto w = root_of(jsonu::member(*roots, "wallet_state_root"));
    const auto d = root_of(jsonu::member(*roots, "dex_state_root"));
    const auto e = root_of(jsonu::member(*roots, "event_log_root"));
    const auto c = root_of(jsonu::member(*roots, "contract_state_root"));
    // A fingerprint needs the four roots together. If one is missing or malformed no tip is made,
    // but height and supply still stand.
    if (w && d && e && c) {
      // The node's own statement of its tip: its height and roots, under the fingerprint
      // they make (the dashboard checks it like any other tip statement).
      status_records::Tip tip;
      tip.height = *height;
      tip.roots = {*w, *d, *e, *c};
      ormek_tip_proof::StateRoots r{};
      r.wallet_state_root = *w;
      r.dex_state_root = *d;
      r.event_log_root = *e;
      r.contract_state_root = *c;
      // Made from the same height and roots that verify_tip hashes later, so the comparison there
      // holds for this tip by construction and the outcome rests on proof.verify.
      tip.hash = hex(ormek_tip_proof::TipProof::new_blake3(*height, r).fingerprint());
      s.wallet_root = hex(*w);
      s.dex_root = hex(*d);
      s.event_root = hex(*e);
      s.contract_root = hex(*c);
      s.tip = std::move(tip);
    }
  }
  if (const auto topology = answer("/v1/network/topology")) {
    const auto& d = jsonu::data_or_self(*topology);
    if (auto p = plain_u64(jsonu::member(d, "peer_count"))) s.peers = *p;
  }
  if (auto r = sources.get(api + "/v1/blocks/recent?limit=14", timeout);
      r.ok() && r.value().status >= 200 && r.value().status <= 299) {
    out.blocks = recent_rows(r.value().body);
    // The body is parsed a second time because row_of does not keep the header times that the rate
    // needs.
    if (auto doc = parse_bounded(r.value().body)) s.blocks_per_sec = rate_of(rows_array(*doc));
    if (!out.blocks.empty()) s.producer = out.blocks.front().producer;
  }
  return out;
}

RefreshOutcome fetch_refresh(const std::string& feed_url, const std::string& api_url, bool full,
                             uint64_t verified_height, const Sources& sources) {
  RefreshOutcome out;
  // own_api may be left unset in a Sources; that is treated like an empty address, and the own
  // node is skipped.
  const std::string own = sources.own_api ? sources.own_api() : std::string();
  std::optional<FeedReading> own_reading;
  if (!own.empty()) own_reading = fetch_own_node(kgauge_ui::api_base_of(own), sources);
  if (own_reading) {
    out.status = std::move(own_reading->status);
    out.blocks = std::move(own_reading->blocks);
    out.online = true;
    out.from_own_node = true;
  } else if (auto reading = fetch_feed(feed_url, sources)) {
    out.status = std::move(reading->status);
    out.blocks = std::move(reading->blocks);
    out.online = true;
  } else if (auto s = sources.api_status(api_url)) {
    out.status = std::move(*s);
    out.online = true;
  } else {
    // `online` is not set here as it is in the other branches, and poll_refresh counts an outcome
    // that is not online as a failure unless the mesh steps in.
    out.status = NodeStatus{};
    out.status.index_ready = false;
  }
  const bool feed_has_rows = out.blocks && !out.blocks->empty();
  // An empty list from the own node is accepted as it is, so its status is not paired with another
  // node's rows.
  if (out.online && !feed_has_rows && !out.from_own_node) {
    // Recent blocks live on the node's API base (a status URL's own path has none).
    auto r = sources.get(kgauge_ui::api_base_of(api_url) + "/v1/blocks/recent?limit=14",
                         std::chrono::duration_cast<std::chrono::milliseconds>(kRecentTimeout));
    if (r.ok()) {
      auto rows = recent_rows(r.value().body);
      // An empty answer changes nothing, so blocks_from_node and the message that poll_refresh
      // derives from it appear when rows were really found.
      if (!rows.empty()) {
        out.blocks = std::move(rows);
        out.blocks_from_node = true;
      }
    }
  }
  if (full) {
    // A tip that passes lends its height to the eclipse measurement, marked as verified. Without
    // one, the height that the caller verified earlier is used and marked as not verified. `check`
    // is set only when a tip exists, which is what allows the dereference below.
    std::optional<TipVerify> check;
    if (out.status.tip) check = verify_tip(*out.status.tip);
    out.eclipse = check && check->ok ? sources.eclipse(out.status.tip->height, true)
                                     : sources.eclipse(verified_height, false);
  }
  return out;
}

const std::vector<std::string>& builtin_mirrors() {
  static const std::vector<std::string> m = {std::string(kDefaultFeed), "https://ormek.network/ormek-status.json",
                                             "http://seed.ormek.network:8099/ormek-status.json"};
  return m;
}

uint64_t last_feed_height() { return g_last_feed_h.load(std::memory_order_relaxed); }
void reset_last_feed_height_for_tests() { g_last_feed_h.store(0, std::memory_order_relaxed); }

// An unset variable, invalid UTF-8 and blank text give nothing. Trailing slashes are removed, so
// "host/feed//" becomes "host/feed", and a value made of slashes alone counts as unset.
std::optional<std::string> named_feed_base() {
  auto v = vesk_core::env_get("ORMEK_FEED_URL");
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  std::string base(vesk_core::trim_unicode_whitespace(*v));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  return base;
}

Best fetch_best(const Config& config, const Sources& sources) {
  std::vector<std::string> urls{config.feed};
  // With ORMEK_FEED_URL set to a usable value the mirrors stay out, so a named feed is not
  // silently replaced by another one. Otherwise they follow config.feed in list order.
  if (!named_feed_base())
    for (const auto& m : builtin_mirrors()) urls.push_back(m);
  std::optional<NodeStatus> stale;
  const uint64_t now = sources.now_unix();
  for (const auto& url : urls) {
    auto reading = fetch_feed(url, sources);
    if (!reading) continue;
    const uint64_t updated = reading->status.updated;
    const bool fresh = updated == 0 || now == 0 || (now >= updated ? now - updated <= 900 : true);
    if (fresh) {
      g_last_feed_h.store(reading->status.height, std::memory_order_relaxed);
      return {std::move(reading->status), true, "feed"};
    }
    if (!stale || updated > stale->updated) stale = std::move(reading->status);
  }
  if (stale) {
    g_last_feed_h.store(stale->height, std::memory_order_relaxed);
    return {std::move(*stale), true, "feed-stale"};
  }
  auto local = sources.api_status(config.api);
  const uint64_t last = last_feed_height();
  // An API height below a quarter of the last feed height is refused, so a node that is far behind
  // is not shown as the current state: after 1000, a height of 249 gives "offline" and 250 passes.
  // The 128-bit product cannot overflow.
  if (!local || (last != 0 && static_cast<u128>(local->height) * 4 < last)) {
    NodeStatus empty;
    empty.index_ready = false;
    return {std::move(empty), false, "offline"};
  }
  return {std::move(*local), true, "local"};
}

// Cut to kMaxKeptText because transport and parse errors can be long. When fetches overlap, the
// last writer's text stays.
void set_feed_err(std::string text) {
  std::lock_guard lk(memo_mu());
  memo() = cut_utf8(text, kMaxKeptText);
}

// Returns a copy made under the lock, since a reference could change while it is being read.
std::string last_feed_err() {
  std::lock_guard lk(memo_mu());
  return memo();
}

}  // namespace ormek_top::feed
