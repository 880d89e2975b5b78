// The veil step of off-device requests (masking, restoring tool-call arguments, the
// egress ledger's lines) and the on-device rewrite request.

#include "ormek_top_assistant/veil.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <variant>

#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_veil/rewrite.hpp"
#include "vesk_core/bytes.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::vesk_moe {

namespace hc = vesk_http_client;
using vesk_codec::JsonValue;
using vesk_core::Err;
using vesk_core::Result;

// Sent as the system message by rewrite_with. Placeholders must survive the rewrite because they
// stand for masked values, and the reply must be the question alone because its content is taken
// as the rewritten text.
const std::string_view kRewriteInstruction =
    "You prepare a question for an outside expert who must not learn who is asking. Rewrite the user's LATEST "
    "request as ONE self-contained question. Keep every fact the expert needs to answer correctly: numbers, "
    "amounts, error messages, code, technical terms, placeholders like [HEX_1]. Remove names of people, places, "
    "employers, dates and personal anecdotes, and anything else that identifies the asker. Use plain, neutral "
    "wording, not the user's own style. Output ONLY the rewritten question.";

namespace {

uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// This machine's wallet seed as lower-case hex on wiped memory; empty when there is none.
ormek_veil::WipedString own_seed_hex() {
  ormek_veil::WipedString out;
  auto seed = ormek_top_assistant::dashboard().wallet_seed();
  if (!seed) return out;
  static constexpr char digits[] = "0123456789abcdef";
  // Two digits per byte: 64 characters hold 32 bytes, and reserving them first keeps the buffer
  // from being reallocated while the digits are added.
  out.reserve(64);
  for (const uint8_t b : *seed) {
    // High half first, so the byte 0xA7 becomes "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  // The raw bytes are wiped as soon as the hex form exists; that form lives on only in the
  // WipedString.
  vesk_core::secure_wipe(seed->data(), seed->size());
  return out;
}

// Turns the refused kinds into the notice the person sees. Its opening words are matched by
// kVeilStopped in commands.cpp, so change both together.
std::string stop_text(const std::vector<ormek_veil::Kind>& kinds, std::string_view destination) {
  std::string what;
  for (const ormek_veil::Kind k : kinds) {
    if (!what.empty()) what += " and ";
    what += k == ormek_veil::Kind::MNEMONIC ? "a recovery phrase" : "a secret key";
  }
  return fmt::format(
      "🕶 Veil stopped this message: it contains {}, and the model is OFF this machine ({}). Nothing was sent. "
      "Remove it — or use the on-device model (unset ORMEK_OLLAMA_ALLOW_REMOTE), where nothing ever leaves.",
      what, destination);
}

// One map collects the placeholders of all messages. The first refusal returns at once, and the
// caller then gets neither a map nor changed messages.
Result<Veiled, std::string> mask_all(std::vector<JsonValue>& messages, std::string_view destination) {
  const ormek_veil::WipedString seed = own_seed_hex();
  const std::string_view own[] = {std::string_view(seed)};
  // `own` views `seed`, so both must outlive the loop. Without a seed the span has to be empty,
  // not a list holding one empty string.
  const std::span<const std::string_view> own_secrets =
      seed.empty() ? std::span<const std::string_view>{} : std::span<const std::string_view>(own);
  Veiled out;
  // Written back only once every message passed, so a stop leaves the messages as they were.
  std::vector<std::pair<size_t, std::string>> masked;
  for (size_t i = 0; i < messages.size(); ++i) {
    const JsonValue* content = vesk_codec::member_of(messages[i], "content");
    if (!content || content->kind != JsonValue::Kind::String) continue;
    const JsonValue* role = vesk_codec::member_of(messages[i], "role");
    const bool system = role && role->kind == JsonValue::Kind::String && role->text == "system";
    ormek_veil::Masked m;
    // System text is only pseudonymized and cannot be refused here. A message with any other role,
    // or with no readable role, goes through the gate, which can stop the whole request.
    if (system) {
      m = ormek_veil::pseudonymize(content->text, out.map, own_secrets);
    } else {
      auto g = ormek_veil::gate(content->text, out.map, own_secrets);
      if (const auto* refused = std::get_if<ormek_veil::Refusal>(&g)) return Err(stop_text(refused->kinds, destination));
      m = std::move(std::get<ormek_veil::Masked>(g));
    }
    out.redacted.insert(out.redacted.end(), m.replaced.begin(), m.replaced.end());
    // The index is stored with the text because messages without string content are skipped, so
    // positions in `masked` and `messages` can differ.
    masked.emplace_back(i, std::move(m.text));
  }
  for (auto& [i, text] : masked) messages[i].members["content"] = JsonValue::string(std::move(text));
  return out;
}

}  // namespace

Result<Veiled, std::string> veil_mask(std::vector<JsonValue>& messages, std::string_view destination) {
  // Fails closed: whatever goes wrong while masking, nothing is sent.
  try {
    return mask_all(messages, destination);
  } catch (const std::exception& e) {
    return Err(fmt::format("🕶 Not sent: the veil could not mask this request ({}), so nothing left this machine.",
                           e.what()));
  }
}

// Masks first and records second, so the ledger step sees the messages as they will be sent. A
// failed ledger write does not stop the request. The returned map is what rehydrate_json needs to
// put the real values back.
Result<ormek_veil::VeilMap, std::string> veil_outbound(std::vector<JsonValue>& messages, std::string_view destination,
                                                       const std::optional<std::string>& ledger) {
  auto v = veil_mask(messages, destination);
  if (!v) return Err(std::move(v.error()));
  veil_ledger_step(messages, destination, v->redacted, ledger);
  return std::move(v->map);
}

// Works in place through nested arrays and objects. Only string values change; object keys,
// numbers, booleans and nulls stay as they are.
void rehydrate_json(JsonValue& value, const ormek_veil::VeilMap& map) {
  switch (value.kind) {
    case JsonValue::Kind::String: value.text = ormek_veil::rehydrate(value.text, map); break;
    case JsonValue::Kind::Array:
      for (JsonValue& item : value.items) rehydrate_json(item, map);
      break;
    case JsonValue::Kind::Object:
      for (auto& [key, member] : value.members) rehydrate_json(member, map);
      break;
    default: break;
  }
}

std::string veil_ledger_path() { return (std::filesystem::path(top_home_dir()) / "veil-egress.jsonl").string(); }

Result<void, std::string> veil_ledger_record(const std::vector<JsonValue>& messages, std::string_view destination,
                                             std::span<const ormek_veil::Replacement> redacted,
                                             const std::optional<std::string>& ledger) {
  // No path means no ledger is wanted, which counts as success.
  if (!ledger) return {};
  std::string sent;
  try {
    JsonValue list = JsonValue::array();
    list.items = messages;
    sent = detail::compact(list);
  } catch (const std::exception&) {
    // If the messages cannot be serialized, an entry is still written, with empty sent text but
    // the destination and replacements intact.
    sent.clear();
  }
  const auto entry = ormek_veil::LedgerEntry::new_at(unix_now(), destination, sent, redacted);
  auto r = ormek_veil::ledger_append(*ledger, entry);
  if (!r) return Err(r.error().message());
  return {};
}

void veil_ledger_step(const std::vector<JsonValue>& messages, std::string_view destination,
                      std::span<const ormek_veil::Replacement> redacted, const std::optional<std::string>& ledger) {
  (void)veil_ledger_record(messages, destination, redacted, ledger);
}

std::string ledger_failure_notice(std::string_view error) {
  return fmt::format("⚠ the egress ledger could not be written ({}) — `privacy` will not list this request", error);
}

// ---------------------------------------------------------------------- rewrite

RewriteMode rewrite_mode() {
  const auto v = detail::env_text("ORMEK_AI_REWRITE");
  if (!v) return RewriteMode::on;
  // Case and surrounding white space do not matter: " Strict " means required. An unknown word
  // falls through to on, the same as an unset variable.
  const std::string s = detail::ascii_lower(detail::utrim(*v));
  if (s == "0" || s == "no" || s == "off" || s == "false") return RewriteMode::off;
  if (s == "strict" || s == "require" || s == "required") return RewriteMode::required;
  return RewriteMode::on;
}

// Gives none when the address is not on this machine or no model can be picked. A configured
// address that fails the check is not replaced by the default one.
std::optional<Rewriter> find_rewriter() {
  std::string base(kDefaultBase);
  if (const auto v = detail::env_text("ORMEK_AI_REWRITE_URL")) {
    const std::string_view t = detail::utrim(*v);
    if (!t.empty()) base = std::string(t);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto host = host_of(base);
  // Must stay ahead of list_models_at, so that a host elsewhere is not even asked for its models.
  if (!host || !is_loopback_host(*host)) return std::nullopt;
  std::optional<std::string> model;
  // A configured model name skips the request for the model list; otherwise the choice is made
  // from what the server at `base` reports.
  if (const auto m = detail::env_text("ORMEK_AI_REWRITE_MODEL"); m && !detail::utrim(*m).empty()) {
    model = ormek_veil::rewrite::pick_rewriter({}, *m);
  } else {
    model = ormek_veil::rewrite::pick_rewriter(list_models_at(base), std::nullopt);
  }
  if (!model) return std::nullopt;
  return Rewriter{std::move(base), std::move(*model)};
}

// Any failure, from creating the client to cleaning the answer, gives none, so the caller has to
// decide what happens without a rewrite.
std::optional<std::string> rewrite_with(const Rewriter& rewriter, const History& history, std::string_view latest) {
  auto message = [](std::string_view role, std::string content) {
    JsonValue m = JsonValue::object();
    m.members["role"] = JsonValue::string(std::string(role));
    m.members["content"] = JsonValue::string(std::move(content));
    return m;
  };
  JsonValue body = JsonValue::object();
  body.members["model"] = JsonValue::string(rewriter.model);
  JsonValue messages = JsonValue::array();
  messages.items.push_back(message("system", std::string(kRewriteInstruction)));
  messages.items.push_back(message("user", ormek_veil::rewrite::rewrite_prompt(history, latest)));
  body.members["messages"] = std::move(messages);
  // With streaming off the answer arrives as one JSON document, which parse_json below reads
  // whole.
  body.members["stream"] = JsonValue::boolean_(false);
  body.members["think"] = JsonValue::boolean_(false);
  JsonValue options = JsonValue::object();
  // Caps the length of the generated answer, in tokens.
  options.members["num_predict"] = JsonValue::u64(160);
  options.members["temperature"] = JsonValue::number("0.2");
  body.members["options"] = std::move(options);

  // The rewriter is on this machine: no proxy of any kind, loopback peers only.
  hc::ClientOptions o;
  o.timeout = std::chrono::seconds(90);
  // Gives up quickly when the server cannot be reached, while the longer limit above leaves time
  // for the model to write.
  o.connect_timeout = std::chrono::seconds(2);
  o.proxy = hc::ProxyMode::off;
  o.loopback_only = true;
  o.max_body = detail::kMaxBody;
  auto client = hc::Client::create(o);
  if (!client) return std::nullopt;
  const std::string text = detail::compact(body);
  hc::Request req;
  req.method = hc::Method::post;
  req.url = rewriter.base + "/api/chat";
  req.body = text;
  req.content_type = "application/json";
  auto a = client->fetch(req);
  if (!a || a->status < 200 || a->status > 299) return std::nullopt;
  auto parsed = detail::parse_json(a->body);
  if (!parsed) return std::nullopt;
  const JsonValue* m = vesk_codec::member_of(*parsed, "message");
  const JsonValue* content = m ? vesk_codec::member_of(*m, "content") : nullptr;
  // A reply without a "message" object, or whose content is not a string, counts as no rewrite.
  if (!content || content->kind != JsonValue::Kind::String) return std::nullopt;
  // The cleaning step can reject the model's text, and only accepted text goes on to the name
  // scrubbing. Both steps compare against `latest`, so it must be the same request the prompt was
  // built from.
  auto cleaned = ormek_veil::rewrite::clean_rewrite(content->text, latest);
  if (!cleaned) return std::nullopt;
  return ormek_veil::rewrite::scrub_carried_names(*cleaned, latest).first;
}

}  // namespace ormek_top::vesk_moe
