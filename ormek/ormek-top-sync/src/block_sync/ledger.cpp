// The header ledger: settings, the service's answers, one pass and its thread.
#include "ormek_top_sync/block_sync/ledger.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ormek_header/header_decode.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top_sync::block_sync::ledger {

namespace {

using vesk_codec::JsonValue;

std::optional<std::string> setting(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || v->empty() || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// A JSON number that is a plain unsigned integer fitting 64 bits.
std::optional<uint64_t> as_u64(const JsonValue* v) {
  if (!v || v->kind != JsonValue::Kind::Number) return std::nullopt;
  return vesk_core::parse_unsigned(v->text.starts_with('+') ? std::string_view() : std::string_view(v->text));
}

std::optional<JsonValue> parse_object(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) return std::nullopt;
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(body);
  if (!v.ok() || v->kind != JsonValue::Kind::Object) return std::nullopt;
  return std::move(*v);
}

// The low 8 bits of a plain unsigned integer's decimal text, whatever its size.
std::optional<uint8_t> low_byte(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Number || v.text.empty()) return std::nullopt;
  unsigned r = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    r = (r * 10 + unsigned(c - '0')) % 256;
  }
  return uint8_t(r);
}

uint64_t monotonic_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// The ledger's thread is never stopped or joined: what it touches is never destroyed, so
// a request still under way when the process exits ends on whole objects.
std::mutex& latest_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::optional<LedgerSyncInfo>& latest_slot() {
  static auto* slot = new std::optional<LedgerSyncInfo>;
  return *slot;
}
std::once_flag g_spawned;

}  // namespace

std::string header_key(uint64_t height) { return fmt::format("lh/{:020}", height); }

std::string ledger_base() {
  return setting("ORMEK_LEDGER_URL").value_or("http://ledger.ormek.network:8099");
}

std::string tip_url() {
  return setting("ORMEK_LEDGER_TIP_URL").value_or("https://tip.ormek.network/ormek-ledger-tip.json");
}

std::filesystem::path db_path() {
  if (auto v = vesk_core::env_get("ORMEK_LEDGER_DB");
      v && vesk_core::is_valid_utf8(*v) && !vesk_core::trim_unicode_whitespace(*v).empty())
    return *v;
  const std::string store = store_lifecycle::ormek_top_db_path();
  static constexpr std::string_view kStore = "ormek-top-blocks.db", kLedger = "ormek-ledger-headers.db";
  if (store.find(kStore) == std::string::npos) return store + "-ledger-headers.db";
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = store.find(kStore, at)) != std::string::npos; at = hit + kStore.size()) {
    out.append(store, at, hit - at);
    out.append(kLedger);
  }
  out.append(store, at);
  return out;
}

std::string page_url(std::string_view base, std::optional<uint64_t> from) {
  if (from) return fmt::format("{}/headers?from={}&count={}", base, *from, kPageCount);
  return fmt::format("{}/headers?count={}", base, kPageCount);
}

std::optional<HeadersPage> read_headers_page(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::nullopt;
  HeadersPage page;
  page.floor = as_u64(member_of(*obj, "floor"));
  page.tip = as_u64(member_of(*obj, "tip"));
  auto it = obj->members.find("headers");
  if (it != obj->members.end() && it->second.kind == JsonValue::Kind::Array) page.headers = std::move(it->second.items);
  return page;
}

std::optional<TipDocument> read_tip_document(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::nullopt;
  TipDocument doc;
  doc.height = as_u64(member_of(*obj, "height"));
  const JsonValue* roots = member_of(*obj, "roots");
  const JsonValue* root = roots ? member_of(*roots, "wallet_state_root") : nullptr;
  if (root && root->kind == JsonValue::Kind::Array) {
    std::vector<uint8_t> bytes;
    for (const auto& e : root->items)
      if (auto b = low_byte(e)) bytes.push_back(*b);
    doc.wallet_state_root = std::move(bytes);
  }
  return doc;
}

std::optional<LedgerHeader> decode_element(const JsonValue& element) {
  auto text = vesk_codec::to_json<vesk_codec::GenericJson>(element);
  auto h = ormek_header::decode_header_json_bytes(text);
  if (!h.ok()) return std::nullopt;
  return LedgerHeader{std::move(*h), std::string(text.begin(), text.end())};
}

std::optional<ormek_header::OrmekBlockHeaderV0> load_header(const vesk_db::Database& db, uint64_t height) {
  const std::string key = header_key(height);
  auto v = db.get(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (!v.ok() || !*v) return std::nullopt;
  auto h = ormek_header::decode_header_json_bytes(**v);
  if (!h.ok()) return std::nullopt;
  return std::move(*h);
}

std::optional<std::string> get_text(const std::string& url) {
  // The header service and the tip document are the operator's own settings, often a
  // machine on the same network: private peers are allowed.
  // Never destroyed (see latest_slot): the ledger's thread may be inside a request at exit.
  static auto& mu = *new std::mutex;
  static auto& client = *new std::optional<vesk_http_client::Client>;
  std::lock_guard lock(mu);
  if (!client) {
    vesk_http_client::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    o.connect_timeout = std::chrono::seconds(5);
    o.max_body = kMaxAnswerBytes;
    o.user_agent = "ormek-top";
    o.allow_private = true;
    auto c = vesk_http_client::Client::create(o);
    if (!c.ok()) return std::nullopt;
    client.emplace(std::move(*c));
  }
  auto r = client->get(url);
  if (!r.ok() || r->status < 200 || r->status > 299 || !vesk_core::is_valid_utf8(r->body)) return std::nullopt;
  return std::move(r->body);
}

LedgerSyncInfo sync_cycle(vesk_db::Database& db, const GetText& get, std::string_view base,
                          std::string_view tip_document_url, LedgerSyncInfo info) {
  const uint64_t started = monotonic_ms();
  info.error.reset();
  auto bytes = [](std::string_view s) { return vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };

  std::optional<uint64_t> stored_tip;
  if (auto t = db.get(bytes(kTipKey)); t.ok() && *t)
    stored_tip = vesk_core::parse_unsigned(std::string_view(reinterpret_cast<const char*>((*t)->data()), (*t)->size()));
  std::optional<ormek_header::OrmekBlockHeaderV0> prev;
  if (stored_tip) prev = load_header(db, *stored_tip);

  for (int page_no = 0; page_no < kPagesPerPass && !info.error; ++page_no) {
    const auto from = stored_tip ? (*stored_tip == UINT64_MAX ? stored_tip : std::optional(*stored_tip + 1)) : std::nullopt;
    auto body = get(page_url(base, from));
    if (!body) break;
    auto page = read_headers_page(*body);
    if (!page) break;
    if (page->floor) info.floor = *page->floor;
    if (page->tip) info.tip = *page->tip;
    if (!page->headers || page->headers->empty()) break;

    std::vector<std::pair<vesk_core::Bytes, vesk_core::Bytes>> batch;
    uint64_t last = 0;
    for (const auto& element : *page->headers) {
      auto h = decode_element(element);
      if (!h) {
        info.error = "undecodable header in batch";
        break;
      }
      if (h->header.precheck()) {
        info.error = fmt::format("precheck failed at #{}", h->header.height);
        break;
      }
      if (prev && prev->hash() != h->header.parent_hash) {
        info.error = fmt::format("linkage break: #{}.parent != hash(#{})", h->header.height, prev->height);
        break;
      }
      const std::string key = header_key(h->header.height);
      batch.emplace_back(vesk_core::Bytes(key.begin(), key.end()), vesk_core::Bytes(h->json.begin(), h->json.end()));
      last = h->header.height;
      prev = std::move(h->header);
    }
    if (batch.empty()) continue;
    const uint64_t n = batch.size();
    if (auto w = db.put_many(std::move(batch)); !w.ok()) {
      info.error = fmt::format("store write: {}", w.error());
      break;
    }
    const std::string tip_text = std::to_string(last);
    if (auto w = db.put(bytes(kTipKey), bytes(tip_text)); !w.ok()) {
      info.error = fmt::format("tip write: {}", w.error());
      break;
    }
    info.local_tip = last;
    info.stored += n;
    stored_tip = last;
  }

  if (!info.error && info.local_tip != 0 && info.local_tip >= info.tip) {
    info.anchor_match = 2;
    if (auto body = get(std::string(tip_document_url)))
      if (auto doc = read_tip_document(*body); doc && doc->height && doc->wallet_state_root)
        if (auto h = load_header(db, *doc->height)) {
          const auto& root = *doc->wallet_state_root;
          info.anchor_match = root.size() == 32 && std::equal(root.begin(), root.end(), h->wallet_state_root.begin());
        }
  }
  const uint64_t now = monotonic_ms();
  info.cycle_ms = now > started ? now - started : 0;
  return info;
}

void sync_cycle(vesk_db::Database& db) {
  publish(sync_cycle(db, get_text, ledger_base(), tip_url(), latest().value_or(LedgerSyncInfo{})));
}

void publish(LedgerSyncInfo info) {
  std::lock_guard lock(latest_mu());
  latest_slot() = std::move(info);
}

std::optional<LedgerSyncInfo> latest() {
  std::lock_guard lock(latest_mu());
  return latest_slot();
}

void ensure_running() {
  std::call_once(g_spawned, [] {
    try {
      std::thread([] {
        auto db = vesk_db::Database::open(db_path());
        if (!db.ok()) {
          LedgerSyncInfo info;
          info.error = fmt::format("ledger db open: {}", db.error());
          publish(std::move(info));
          return;
        }
        for (;;) {
          sync_cycle(*db);
          std::this_thread::sleep_for(std::chrono::seconds(5));
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the ledger stays silent, latest() answers none.
    }
  });
}

}  // namespace ormek_top_sync::block_sync::ledger
