// Model capabilities: the server's answer, the process-wide cache with its one probe per
// model, and the tab's ability line and tool names.
#include <fmt/format.h>

#include <thread>

#include "ormek_top_base/text_util.hpp"
#include "vesk_core/text.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::vesk_moe {
namespace {

using vesk_codec::JsonValue;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// False while the answer is Checking or Unknown too, so a caller that must tell "no" from "not
// known" has to look at kind first.
bool Caps::has(std::string_view capability) const {
  if (kind != Kind::Known) return false;
  for (const std::string& n : names)
    if (n == capability) return true;
  return false;
}

std::string Caps::debug_text() const {
  switch (kind) {
    case Kind::Checking:
      return "Checking";
    case Kind::Unknown:
      return "Unknown";
    case Kind::Known:
      break;
  }
  std::string out = "Known([";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "])";
}

namespace detail {

// A missing or non-array list is Unknown, but an empty array is Known with no capabilities. Items
// that are not strings are skipped.
Caps caps_from_show_body(std::string_view body) {
  auto parsed = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(body);
  if (!parsed.ok()) return Caps::unknown();
  const JsonValue* list = member_of(*parsed, "capabilities");
  if (!list || list->kind != JsonValue::Kind::Array) return Caps::unknown();
  std::vector<std::string> names;
  for (const JsonValue& item : list->items)
    if (item.kind == JsonValue::Kind::String) names.push_back(item.text);
  return Caps::known(std::move(names));
}

// Reads function.name of each definition and skips entries without one. "ormek_get_status" is
// shown as "get status".
std::vector<std::string> tool_names(const JsonValue& defs) {
  std::vector<std::string> out;
  if (defs.kind != JsonValue::Kind::Array) return out;
  for (const JsonValue& def : defs.items) {
    const JsonValue* fn = member_of(def, "function");
    const JsonValue* name = fn ? member_of(*fn, "name") : nullptr;
    if (!name || name->kind != JsonValue::Kind::String) continue;
    std::string_view n = name->text;
    while (n.starts_with("ormek_")) n.remove_prefix(6);
    std::string shown(n);
    for (char& c : shown)
      if (c == '_') c = ' ';
    out.push_back(std::move(shown));
  }
  return out;
}

// Spelling variants such as " Qwen3:8B " and "qwen3:8b" share one cache entry. The request to the
// server still uses the name as given.
std::string caps_key(std::string_view model) {
  return text::ascii_lower(std::string(vesk_core::trim_unicode_whitespace(model)));
}

// Checking lasts 60 seconds, Unknown 10 and Known 120. Whole seconds are compared, so an Unknown
// of 9.9 seconds is still fresh. An entry stamped later than now counts as fresh.
bool caps_stale(const Caps& caps, CapsCache::Clock::time_point at, CapsCache::Clock::time_point now) {
  if (now < at) return false;
  int64_t lifetime = caps.kind == Caps::Kind::Checking ? 60 : caps.kind == Caps::Kind::Unknown ? 10 : 120;
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() >= lifetime;
}

// A stale or absent entry is replaced by Checking at once, so an expired answer is not shown while
// the model is asked again.
CapsCache::Lookup CapsCache::lookup(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && !caps_stale(it->second.caps, it->second.at, now)) return {it->second.caps, false};
  entries_.insert_or_assign(key, Entry{now, Caps::checking()});
  // The mark outlives the entry: a probe slower than the Checking lifetime does not get a second
  // one beside it. Whoever receives true must end with a store() from the probe, or this key is
  // never probed again.
  bool start = in_flight_.insert(key).second;
  return {Caps::checking(), start};
}

// With from_probe false the in-flight mark stays, because the background probe may still be
// running; its later answer then overwrites this one.
void CapsCache::store(const std::string& key, Clock::time_point now, Caps caps, bool from_probe) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(key, Entry{now, std::move(caps)});
  if (from_probe) in_flight_.erase(key);
}

// Leaves the in-flight mark alone, so a probe already running still stores its answer after this
// call.
void CapsCache::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

CapsCache& caps_cache() {
  // Never destroyed, as a detached probe thread may still reach the cache while the process exits.
  static auto* cache = new CapsCache;
  return *cache;
}

void run_caps_probe(const std::string& model, const std::string& key) {
  // Starting from Unknown lets every failure fall through to the store below, which must run to
  // clear the in-flight mark. An exception leaving the thread would end the process.
  Caps answer = Caps::unknown();
  try {
    ModelSeams seams = model_seams();
    auto client = seams.route_client(kProbeTimeout);
    if (client.ok()) answer = fetch_caps_at(*client, seams.ollama_base(), model);
  } catch (...) {
    // A failure of any kind is "the server did not say"; nothing leaves this thread.
  }
  caps_cache().store(key, CapsCache::Clock::now(), std::move(answer), true);
}

}  // namespace detail

// Does not wait for the server: the first call returns Checking, and a later one finds the probe's
// answer in the cache.
Caps model_caps(std::string_view model) {
  std::string key = detail::caps_key(model);
  auto found = detail::caps_cache().lookup(key, detail::CapsCache::Clock::now());
  if (found.start_probe) {
    try {
      // The thread gets its own copies, since the view passed in may be gone before it runs.
      std::thread([m = std::string(model), key] { detail::run_caps_probe(m, key); }).detach();
    } catch (const std::system_error&) {
      // No thread could be started, so the mark is cleared here. The stored Unknown expires after
      // 10 seconds and the next call then tries again.
      detail::caps_cache().store(key, detail::CapsCache::Clock::now(), Caps::unknown(), true);
    }
  }
  return found.caps;
}

// Blocks the calling thread for the request. A failed request or a status outside 200 to 299 gives
// Unknown.
Caps fetch_caps_at(vesk_http_client::Client& client, std::string_view base, std::string_view model) {
  JsonValue body = JsonValue::object();
  body.members.insert_or_assign("model", JsonValue::string(std::string(model)));
  std::string text = vesk_codec::to_json_string<vesk_codec::GenericJson>(body);
  vesk_http_client::Request request;
  request.method = vesk_http_client::Method::post;
  request.url = std::string(base) + "/api/show";
  request.body = text;
  request.content_type = "application/json";
  auto answer = client.fetch(request);
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return Caps::unknown();
  return detail::caps_from_show_body(answer->body);
}

void forget_caps(std::string_view model) { detail::caps_cache().forget(detail::caps_key(model)); }

std::string abilities_line(const Caps& caps, const std::vector<uint8_t>& scopes) {
  std::string main;
  if (caps.kind == Caps::Kind::Checking) {
    main = "🔧 checking what this model can do…";
  } else {
    auto counts = detail::model_seams().tool_counts(scopes);
    // The counts follow the order of kScopeWords. Counts of 3, 0, 1, 2 give 6 tools, shown as "3
    // network · 1 payment · 2 actions you confirm".
    size_t n = counts[0] + counts[1] + counts[2] + counts[3];
    if (caps.kind == Caps::Kind::Unknown) {
      main = fmt::format("🔧 {} ORMEK tools offered (this ollama does not say whether the model can use them)", n);
    } else if (caps.has("tools")) {
      static constexpr std::string_view kScopeWords[4] = {"network", "wallet", "payment", "actions you confirm"};
      std::vector<std::string> parts;
      for (size_t i = 0; i < 4; ++i)
        if (counts[i] > 0) parts.push_back(fmt::format("{} {}", counts[i], kScopeWords[i]));
      main = fmt::format("🔧 MCP tools ✓ it can call {} ORMEK tools ({})", n, join(parts, " · "));
    } else {
      main =
          "🔧 no tool support: it answers from what it knows and cannot read live numbers from your node (`model "
          "mythos` can)";
    }
  }
  std::string line = " " + main;
  if (caps.has("thinking")) line += "   ·   💭 thinks before it answers";
  if (caps.has("vision")) line += "   ·   👁 reads images";
  return line;
}

std::string tool_names_text(const std::vector<uint8_t>& scopes) {
  return join(detail::tool_names(detail::model_seams().tool_defs_for(scopes)), " · ");
}

}  // namespace ormek_top::vesk_moe
