/*
 * Tracks the ledger's supply and checks that block headers link to each other by hash from the tip
 * downward. The first call to latest() starts one detached thread, which runs refresh() about
 * every 30 seconds and publishes the result for later calls to copy. A Cursor carried between
 * passes lets a walk stop at the tip checked before. The view and the stop flag are shared under
 * one mutex, and shutdown() sets the flag and waits for a limited time.
 */
#include "ormek_top_views/ledger_verify.hpp"

#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ormek_top_base/json_util.hpp"
#include "ormek_header/header_decode.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_base/base.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_top::ledger_verify {

namespace {

using u128 = unsigned __int128;

std::optional<u128> parse_u128_text(std::string_view s) {
  // One leading plus is accepted, but "+" alone is then empty and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128{0};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const u128 d = static_cast<u128>(c - '0');
    // Tested before multiplying, since the product could wrap. With a maximum of 255, v = 25 takes
    // digit 5 (250 / 10 = 25) but refuses digit 6 (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A missing value, a non-number or a non-finite double all read as 0.
double finite_number(const boost::json::value* v) {
  if (!v) return 0;
  double d = 0;
  if (v->is_double()) d = v->get_double();
  else if (v->is_int64()) d = static_cast<double>(v->get_int64());
  else if (v->is_uint64()) d = static_cast<double>(v->get_uint64());
  else return 0;
  return std::isfinite(d) ? d : 0;
}

// An answer's top-level "found" key only; other keys passed over.
struct FoundOnly {
  std::optional<bool> found;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<FoundOnly>) {
  using namespace vesk_codec;
  return record<FoundOnly>("FoundOnly", field<&FoundOnly::found, Optional<Bool>>("found", Presence::Defaulted));
}

bool found_false(std::string_view obj) {
  const auto bytes = vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(obj.data()), obj.size());
  // An absent key leaves the optional empty, which does not equal false, so only an explicit false
  // counts as not found.
  if (auto f = ormek_header::decode_json_document<FoundOnly>(bytes); f.ok()) return f.value().found == false;
  // "found" of another type, or a duplicate key: the generic reading decides.
  auto doc = json_of_answer(obj);
  const auto* v = doc ? jsonu::member(*doc, "found") : nullptr;
  return v && v->is_bool() && !v->get_bool();
}

// The refresher's shared pieces: the published view, the stop flag it sleeps on.
struct Shared {
  // Guards view and stop; hold it for either.
  std::mutex mu;
  std::optional<LedgerInfo> view;
  std::condition_variable cv;
  bool stop = false;
  std::shared_future<void> done;  // valid once the thread runs; ready when it has ended
};

// Never destroyed: the refresher may still be inside a request when the process exits.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

std::once_flag g_spawned;

void run_refresher(std::promise<void> finished) {
  vesk_core::set_current_thread_name("ledger-verify");
  const Fetch fetch = production_fetch();
  std::optional<Cursor> cursor;
  auto& s = shared();
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.stop) break;
    }
    // Runs without the lock because it makes network requests, so latest() need not wait for them.
    // A pass that yields nothing leaves the previous view published.
    if (auto view = refresh(cursor, fetch)) {
      std::lock_guard lk(s.mu);
      s.view = std::move(view);
    }
    std::unique_lock lk(s.mu);
    // The predicate is tested before sleeping, so a stop set during the refresh ends the loop at
    // once. A plain timeout returns false and starts the next pass.
    if (s.cv.wait_for(lk, std::chrono::seconds(30), [&] { return s.stop; })) break;
  }
  finished.set_value();
}

}  // namespace

std::string ledger_base() {
  if (const char* v = std::getenv("ORMEK_LEDGER_URL"); v && v[0] != '\0') return v;
  return std::string(top_core::kPublicSiteBase);
}

// The base is looked up again for each request. An oversized answer is dropped whole and looks
// like a failed fetch to the caller.
Fetch production_fetch() {
  return [](const std::string& path) -> std::optional<std::string> {
    auto r = ormek_top_base::http_get(ledger_base() + path, std::chrono::seconds(6));
    if (!r || r->size() > kMaxAnswerBytes) return std::nullopt;
    return r;
  };
}

std::optional<boost::json::value> json_of_answer(std::string_view text) {
  if (text.size() > kMaxAnswerBytes) return std::nullopt;
  // Cutting from the first to the last brace passes over text around the object.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  boost::json::error_code ec;
  boost::json::parse_options opt;
  opt.max_depth = 64;
  auto v = boost::json::parse(text.substr(open, close - open + 1), ec, {}, opt);
  if (ec) return std::nullopt;
  return v;
}

std::optional<ormek_header::OrmekBlockHeaderV0> header_of_answer(std::string_view text) {
  if (text.size() > kMaxAnswerBytes) return std::nullopt;
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const std::string_view obj = text.substr(open, close - open + 1);
  auto h = ormek_header::decode_header_json_text(obj);
  if (!h.ok()) return std::nullopt;
  // The header decoder passes over "found"; only an answer naming it is read for it.
  if (obj.find("\"found\"") != std::string_view::npos && found_false(obj)) return std::nullopt;
  return std::move(h).value();
}

std::optional<boost::json::value> get_json(const std::string& path, const Fetch& fetch) {
  auto text = fetch(path);
  if (!text) return std::nullopt;
  return json_of_answer(*text);
}

std::optional<ormek_header::OrmekBlockHeaderV0> fetch_header(uint64_t height, const Fetch& fetch) {
  auto text = fetch("/header?height=" + std::to_string(height));
  if (!text) return std::nullopt;
  return header_of_answer(*text);
}

// Returns nullopt only when the supply cannot be read. Later trouble still returns a view, with
// either the earlier walk figures or an error text, and the cursor moves only at the very end.
std::optional<LedgerInfo> refresh(std::optional<Cursor>& cursor, const Fetch& fetch) {
  auto supply = get_json("/v1/supply", fetch);
  if (!supply) supply = get_json("/supply", fetch);
  if (!supply) return std::nullopt;
  // The record may sit under "data" or be the top-level object itself.
  const boost::json::value* rec = jsonu::member(*supply, "data");
  if (!rec) rec = &*supply;

  LedgerInfo info;
  const auto* ns = jsonu::member(*rec, "native_supply");
  // The amount must be text: it can need 128 bits, more than a JSON integer holds here.
  if (!ns || !ns->is_string()) return std::nullopt;
  auto parsed = parse_u128_text(ns->get_string());
  if (!parsed) return std::nullopt;
  info.native_supply = *parsed;
  const auto* pct = jsonu::member(*rec, "pct");
  if (!pct) pct = jsonu::member(*rec, "minted_pct");
  info.minted_pct = finite_number(pct);
  if (auto h = jsonu::as_u64(jsonu::member(*rec, "height"))) {
    info.height = *h;
  } else if (auto miners = get_json("/v1/mining/miners", fetch)) {
    if (const auto* d = jsonu::member(*miners, "data")) info.height = jsonu::as_u64(jsonu::member(*d, "height")).value_or(0);
  }

  // Used when the tip is unknown: header_tip becomes 0, and the walk figures come from the cursor,
  // which is left as it was.
  const auto carry = [&] {
    info.header_tip = 0;
    info.linked_from = cursor ? cursor->linked_from : 0;
    info.walked = cursor ? cursor->walked : 0;
    return info;
  };
  auto tip_doc = get_json("/tip", fetch);
  if (!tip_doc) return carry();
  const uint64_t t = jsonu::as_u64(jsonu::member(*tip_doc, "header_tip")).value_or(0);
  uint64_t floor = jsonu::as_u64(jsonu::member(*tip_doc, "header_floor")).value_or(0);
  if (t == 0) return carry();

  auto tip = fetch_header(t, fetch);
  // precheck() yields a value when it finds a fault. The tip must pass first, because its
  // parent_hash anchors the whole walk.
  if (!tip || tip->precheck()) {
    info.error = tip ? "precheck failed at tip #" + std::to_string(t) : "tip header #" + std::to_string(t) + " unavailable";
    info.header_tip = t;
    info.linked_from = 0;
    info.walked = 0;
    return info;
  }

  // Height 1 is the lowest ever requested, since the loop asks for at - 1 only while at is above
  // the floor.
  if (floor == 0) floor = 1;
  uint64_t h = t;
  uint64_t count = 0;
  std::optional<std::string> error;
  // Headers are read a batch at a time and hashed side by side; the batch is then judged
  // in walk order, so the first fault from the top decides as in a one-by-one walk.
  constexpr size_t kBatch = 16;
  // Holds the header at height h throughout the walk, so its parent_hash is what the hash of
  // header h - 1 must equal.
  ormek_header::OrmekBlockHeaderV0 upper = std::move(*tip);
  std::vector<ormek_header::OrmekBlockHeaderV0> batch;
  std::vector<vesk_core::Hash32> hashes;
  std::vector<bool> failing;
  batch.reserve(kBatch);
  bool done = false;
  while (!done) {
    batch.clear();
    failing.clear();
    uint64_t at = h;
    // Stops at a full batch, the floor, the tip checked last time or the walk budget. With tip 100
    // and floor 90 it reads 99 down to 90.
    while (batch.size() < kBatch && at > floor && !(cursor && at <= cursor->tip_checked) &&
           count + batch.size() < kWalkBudget) {
      auto below = fetch_header(at - 1, fetch);
      if (!below) break;
      const bool bad = below->precheck().has_value();
      batch.push_back(std::move(*below));
      // The failing header still joins the batch, so a linkage break higher up is reported ahead
      // of it.
      failing.push_back(bad);
      --at;
      if (bad) break;  // nothing below a failing header is looked at
    }
    // A short batch means a stop was reached, so this round is the last.
    if (batch.size() < kBatch) done = true;
    if (batch.empty()) break;
    hashes.resize(batch.size());
    ormek_header::hash_headers(batch, hashes.data());
    for (size_t i = 0; i < batch.size(); ++i) {
      if (failing[i]) {
        error = "precheck failed at #" + std::to_string(h - 1);
        done = true;
        break;
      }
      if (hashes[i] != upper.parent_hash) {
        error = "linkage break: #" + std::to_string(h) + ".parent != hash(#" + std::to_string(h - 1) + ")";
        done = true;
        break;
      }
      // Moves down only after both checks pass, so h stays the lowest height linked so far.
      upper = std::move(batch[i]);
      --h;
      ++count;
    }
  }

  // Without a cursor t + 1 is above h, so h wins. With linked_from 90, tip_checked 100, walked 10
  // and a new tip 105, the walk reads 104 to 100, keeps 90 and raises walked to 15.
  const uint64_t prev_low = cursor ? cursor->linked_from : t + 1;
  const Cursor next{std::min(h, prev_low), t, (cursor ? cursor->walked : 0) + count};
  info.error = error;
  info.header_tip = t;
  info.linked_from = next.linked_from;
  info.walked = next.walked;
  // A fault keeps the cursor: the next walk covers the broken stretch again.
  if (!error) cursor = next;
  return info;
}

// Never waits for the network; until a first pass has succeeded the view is empty.
std::optional<LedgerInfo> latest() {
  auto& s = shared();
  std::call_once(g_spawned, [&] {
    std::promise<void> finished;
    auto done = finished.get_future().share();
    try {
      std::thread(run_refresher, std::move(finished)).detach();
      // Stored only after the thread has started, so a failed start leaves done invalid and
      // shutdown() skips the wait. The exception is caught inside call_once, so no second start is
      // tried.
      s.done = std::move(done);
    } catch (const std::system_error&) {
      // No refresher: the view stays empty.
    }
  });
  std::lock_guard lk(s.mu);
  return s.view;
}

void shutdown(std::chrono::milliseconds timeout) {
  auto& s = shared();
  {
    std::lock_guard lk(s.mu);
    // Set under the mutex so that the change cannot slip between the refresher's test of stop and
    // its sleep, which would lose the wake-up.
    s.stop = true;
  }
  s.cv.notify_all();
  // The wait is bounded because the thread may be in the middle of a request, which the stop flag
  // does not interrupt.
  if (s.done.valid()) (void)s.done.wait_for(timeout);
}

}  // namespace ormek_top::ledger_verify
