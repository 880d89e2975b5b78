// The read tools: one GET of the node API per figure, each answer reduced to a small JSON
// object for the model and a one-line note for the person; the payment proposal's
// validation. Nothing here writes or sends anything but GETs to the given node base.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "ai_tools_detail.hpp"
#include "ormek_top/top_core.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_moe_detail.hpp"

namespace ormek_top::ai_tools {

namespace hc = vesk_http_client;
using vesk_core::Err;
using vesk_core::Result;

namespace {

using Kind = JsonValue::Kind;

// Answers a tool call by name with JSON for the model and one line for the person. run_read
// supplies get as the source of node answers and run_read_with picks the branch, so the same logic
// also runs on another Getter. The branches that ask the node walk its JSON with at and read
// figures leniently: a missing figure becomes 0 or null, while a failed request becomes an
// error_result. A payment proposal is checked and described, not sent.
const JsonValue* at(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const JsonValue* cur = &v;
  for (std::string_view k : path) {
    cur = vesk_codec::member_of(*cur, k);
    if (!cur) return nullptr;
  }
  return cur;
}

// Takes digits alone, to the end of the text: "12" gives 12, while "12.0", "1e3", "-1" and
// anything above 2^64 - 1 give nullopt.
std::optional<uint64_t> as_u64(const JsonValue* v) {
  if (!v || v->kind != Kind::Number || v->text.empty()) return std::nullopt;
  uint64_t n = 0;
  const char* end = v->text.data() + v->text.size();
  auto [p, ec] = std::from_chars(v->text.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

// The whole text as a finite decimal number.
std::optional<double> parse_decimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  double d = 0;
  const char* end = t.data() + t.size();
  // from_chars ignores the locale and takes neither blanks nor a leading plus. "1e400" fails as
  // out of range, and "inf", which it does accept, is stopped by the isfinite test.
  auto [p, ec] = std::from_chars(t.data(), end, d, std::chars_format::general);
  if (ec != std::errc() || p != end || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> as_number(const JsonValue* v) {
  if (!v || v->kind != Kind::Number) return std::nullopt;
  return parse_decimal(v->text);
}

// An absent field becomes an explicit null, so the model sees the key and that it has no value.
JsonValue copied(const JsonValue* v) { return v ? *v : JsonValue::null(); }

// Shortest decimal form without an exponent (12, 0.5, 1234.5678).
std::string plain(double d) {
  if (!std::isfinite(d)) return fmt::format("{}", d);
  // In fixed form the largest double has 309 digits and the smallest ones need about 326
  // characters, so 400 bytes hold any finite value.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{:f}", d);
  return std::string(buf, p);
}

// The failure is an ordinary result and not an exception: the model reads the text under "error"
// and the person sees the same text in the note.
ReadResult error_result(std::string_view name, std::string message) {
  JsonValue v = JsonValue::object();
  v.members["error"] = JsonValue::string(message);
  return {std::move(v), fmt::format("🔧 {} → ⚠ {}", name, message)};
}

// Allows tabs and printable ASCII. get uses it before a server's header value is put into an error
// text.
bool visible_header(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// Absent, not a string and blank all come back as "", so callers treat the three alike.
std::string trimmed(const JsonValue* v) {
  if (!v || v->kind != Kind::String) return {};
  return std::string(vesk_moe::detail::utrim(v->text));
}

// Tells a phrase such as "my wallet" or "my_wallet" from a mistyped address, which has neither
// character.
bool has_blank_or_underscore(std::string_view w) {
  return w.find(' ') != std::string_view::npos || w.find('_') != std::string_view::npos;
}

// Derives the address as the hex of the miner's public key; the rest of the key pair stays in this
// function.
std::optional<std::string> own_wallet() {
  auto key = top_core::miner_keypair();
  if (!key) return std::nullopt;
  return vesk_core::hex_encode(key->public_key);
}

// Expects the prefix and then two parts that both pass is_wallet, split at the first colon after
// the prefix. Text shorter than the prefix simply compares unequal, since substr clips its length.
bool shielded_address(std::string_view to) {
  constexpr std::string_view kPrefix = "ormek1s:";
  if (to.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = to.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  return is_wallet(rest.substr(0, colon)) && is_wallet(rest.substr(colon + 1));
}

ReadResult network_status(std::string_view base, const Getter& get) {
  // Both requests are made before either is checked, and when both fail the supply error is the
  // one reported.
  auto supply = get(base, "/v1/supply");
  auto challenge = get(base, "/v1/mining/challenge");
  if (!supply) return error_result("ormek_network_status", supply.error());
  if (!challenge) return error_result("ormek_network_status", challenge.error());
  // A figure the node leaves out is shown as 0 and does not fail the whole answer; the same holds
  // for the two below.
  const double native = glyphs_to_ormek(copied(at(*supply, {"data", "native_supply"}))).value_or(0);
  const double minted = as_number(at(*supply, {"data", "minted_pct"})).value_or(0);
  const uint64_t height = as_u64(at(*challenge, {"height"})).value_or(0);
  JsonValue v = JsonValue::object();
  v.members["height"] = JsonValue::u64(height);
  v.members["max_supply_ormek"] = JsonValue::u64(21000000);
  v.members["minted_pct"] = JsonValue::f64(minted);
  v.members["native_supply_ormek"] = JsonValue::f64(native);
  return {std::move(v), fmt::format("🔧 network → height {} · supply {:.0f} ORMEK ({:.3f}%)", height, native, minted)};
}

ReadResult balance(const JsonValue& args, std::string_view base, const Getter& get) {
  const std::string w = trimmed(vesk_codec::member_of(args, "wallet"));
  std::string address;
  // The order matters. A valid address is used as given, an empty or phrase-like value means this
  // node's own wallet, and the rest is refused, so a cut-off address is not answered with the
  // balance of another wallet.
  if (is_wallet(w)) {
    address = w;
  } else if (w.empty() || has_blank_or_underscore(w)) {
    auto own = own_wallet();
    if (!own) return error_result("ormek_balance", "no wallet given and this node has none — ask the user for their 64-hex address");
    address = std::move(*own);
  } else {
    return error_result("ormek_balance", fmt::format("'{}' is not a 64-hex wallet ({} chars) — ask the user to paste "
                                                     "the full address",
                                                     w, w.size()));
  }
  auto answer = get(base, fmt::format("/v1/balance?wallet={}", address));
  if (!answer) return error_result("ormek_balance", answer.error());
  const double coins = glyphs_to_ormek(copied(at(*answer, {"data", "balance"}))).value_or(0);
  JsonValue v = JsonValue::object();
  v.members["balance_ormek"] = JsonValue::f64(coins);
  v.members["note"] = JsonValue::string("transparent balance; shielded notes are private and not shown here");
  v.members["wallet"] = JsonValue::string(address);
  return {std::move(v), fmt::format("🔧 balance {} → {} ORMEK", short_text(address), plain(coins))};
}

ReadResult propose(const JsonValue& args) {
  const std::string to = trimmed(vesk_codec::member_of(args, "to"));
  std::optional<double> amount;
  // Models send the amount as a number or as a string, and both texts go through the same strict
  // parser: "1e2" is 100, while "1,5" gives no amount.
  if (const JsonValue* a = vesk_codec::member_of(args, "amount")) {
    if (a->kind == Kind::Number) amount = parse_decimal(a->text);
    if (a->kind == Kind::String) amount = parse_decimal(a->text);
  }
  // The recipient is checked before the amount, so when both are bad the person is asked for the
  // address first.
  if (!is_wallet(to) && !shielded_address(to))
    return error_result("ormek_propose_private_send",
                        fmt::format("recipient '{}' is not a valid address ({} chars; need 64 hex or ormek1s:…) — ask "
                                    "the user to paste it",
                                    short_text(to), to.size()));
  // Missing, zero and negative amounts share one refusal.
  if (!amount || !(*amount > 0))
    return error_result("ormek_propose_private_send", "no positive amount — ask the user how much");
  // The JSON tells the model only that the proposal is on screen and unsigned; amount and
  // recipient appear in the person's note.
  JsonValue v = JsonValue::object();
  v.members["next"] = JsonValue::string("the user signs it in the wallet [W]; nothing has been sent");
  v.members["status"] = JsonValue::string("shown to the user");
  return {std::move(v), fmt::format("🔧 PROPOSED private send · {} ORMEK → {}  (not sent — sign it in the wallet [W])",
                                    plain(*amount), to)};
}

}  // namespace

// Makes a new client for each request and returns the parsed body, or a text that says which step
// failed: client, connection, content type or parsing.
Result<JsonValue, std::string> get(std::string_view base, std::string_view path) {
  hc::ClientOptions o;
  o.timeout = std::chrono::seconds(kReadTimeoutSecs);
  o.connect_timeout = std::chrono::seconds(kReadTimeoutSecs);
  o.max_body = kReadBodyCap;
  o.allow_private = true;  // the node API is usually this machine's own
  // With the proxy off the request goes straight to the node, which matters when the node is this
  // machine.
  o.proxy = hc::ProxyMode::off;
  auto client = hc::Client::create(std::move(o));
  if (!client) return Err(client.error());
  auto answer = client->get(std::string(base) + std::string(path));
  if (!answer) return Err(fmt::format("node unreachable: {}", answer.error()));
  // The type is quoted in the error below, so one with unprintable bytes is replaced by an empty
  // string, which then fails the JSON test.
  const std::string type = visible_header(answer->content_type) ? answer->content_type : std::string();
  // A substring test, so "application/json; charset=utf-8" and "application/problem+json" both
  // pass.
  if (type.find("json") == std::string::npos)
    return Err(fmt::format("{} answered {}, not JSON — route missing on this node", path, type));
  auto parsed = vesk_moe::detail::parse_json(answer->body);
  if (!parsed) return Err(fmt::format("bad JSON from {}: {}", path, parsed.error()));
  return std::move(*parsed);
}

// Keeps the first eight and the last four characters of a longer text and puts an ellipsis between
// them: "abcdefghijklmnopqrst" becomes "abcdefgh…qrst". Up to 16 characters come back whole.
std::string short_text(std::string_view text) {
  const std::string clean = valid_utf8(text) ? std::string(text) : vesk_moe::detail::first_chars(text, text.size());
  // Byte offsets where characters begin. Cutting at these and not at byte counts keeps multi-byte
  // characters whole.
  std::vector<size_t> starts;
  for (size_t i = 0; i < clean.size(); ++i)
    if ((static_cast<unsigned char>(clean[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 16) return clean;
  return clean.substr(0, starts[8]) + "…" + clean.substr(starts[starts.size() - 4]);
}

// One ORMEK is 1e10 glyphs, so "25000000000" gives 2.5. A double holds whole numbers exactly up to
// 2^53, about 900,719 ORMEK in glyphs; above that the result is rounded, which suits display but
// not accounting.
std::optional<double> glyphs_to_ormek(const JsonValue& value) {
  if (value.kind != Kind::String && value.kind != Kind::Number) return std::nullopt;
  auto d = parse_decimal(value.text);
  if (!d) return std::nullopt;
  return *d / 1e10;
}

std::string proposal_recipient(const JsonValue& args) {
  const JsonValue* to = vesk_codec::member_of(args, "to");
  return to && to->kind == Kind::String ? to->text : std::string();
}

// Returns 0 for an amount that is absent or unreadable, so 0 cannot be told from "none". A comma
// in a string is taken as the decimal point: "1,5" gives 1.5, while "1,234.5" turns into
// "1.234.5", stops at the second point and gives 0.
double proposal_amount(const JsonValue& args) {
  const JsonValue* a = vesk_codec::member_of(args, "amount");
  if (!a) return 0;
  std::string t;
  if (a->kind == Kind::Number) {
    t = a->text;
  } else if (a->kind == Kind::String) {
    t = std::string(vesk_moe::detail::utrim(a->text));
    for (char& c : t)
      if (c == ',') c = '.';
  } else {
    return 0;
  }
  if (t.empty()) return 0;
  // Standard decimal syntax: a leading "+" is allowed too; inf and nan read as themselves.
  std::string_view s = t;
  // from_chars itself refuses a leading plus, so it is removed first.
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, d, std::chars_format::general);
  if (p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return 0;
  return d;
}

ReadResult run_read(std::string_view name, const JsonValue& args, std::string_view base) {
  return run_read_with(name, args, base, [](std::string_view b, std::string_view p) { return ai_tools::get(b, p); });
}

// The names are compared in turn, and an unknown one ends in an error_result, so a tool the model
// invented gets an answer it can read.
ReadResult run_read_with(std::string_view name, const JsonValue& args, std::string_view base, const Getter& get) {
  if (name == "ormek_pools") {
    auto a = get(base, "/v1/pools");
    if (!a) return error_result(name, a.error());
    const JsonValue* pools = at(*a, {"pools"});
    // Counted before the return moves the answer out, because pools points into it.
    const size_t n = pools && pools->kind == Kind::Array ? pools->items.size() : 0;
    return {std::move(*a), fmt::format("🔧 pools → {} pool(s)", n)};
  }
  if (name == "ormek_shielded_status") {
    auto a = get(base, "/v1/shielded/anchor");
    if (!a) return error_result(name, a.error());
    const uint64_t notes = as_u64(at(*a, {"notes"})).value_or(0);
    JsonValue v = JsonValue::object();
    // These fields go through under the node's own names and with its own types.
    for (const char* k : {"capacity", "epoch", "nullifiers", "registered"}) v.members[k] = copied(at(*a, {k}));
    v.members["notes"] = JsonValue::u64(notes);
    return {std::move(v), fmt::format("🔧 shielded pool → {} notes", notes)};
  }
  if (name == "ormek_network_status") return network_status(base, get);
  if (name == "ormek_mining_network") {
    auto a = get(base, "/v1/mining/miners");
    if (!a) return error_result(name, a.error());
    // Stands in when the answer has no "data", so that the lookups below give 0 or null. It must
    // live as long as d, which may point to it.
    const JsonValue empty = JsonValue::object();
    const JsonValue* d = at(*a, {"data"});
    if (!d) d = &empty;
    const uint64_t live = as_u64(at(*d, {"live_miners"})).value_or(0);
    // Hashes per second to megahashes: 2500000 becomes 2.5.
    const double rate = as_number(at(*d, {"net_hps"})).value_or(0) / 1e6;
    JsonValue v = JsonValue::object();
    v.members["blocks_accepted"] = copied(at(*d, {"blocks_accepted"}));
    v.members["height"] = copied(at(*d, {"height"}));
    v.members["live_miners"] = JsonValue::u64(live);
    v.members["net_mhps"] = JsonValue::f64(rate);
    return {std::move(v), fmt::format("🔧 mining network → {} miners · {:.1f} MH/s", live, rate)};
  }
  if (name == "ormek_nation_status") {
    auto a = get(base, "/v1/nation/status");
    if (!a) return error_result(name, a.error());
    const JsonValue empty = JsonValue::object();
    const JsonValue* d = at(*a, {"data"});
    if (!d) d = &empty;
    const JsonValue* t = at(*d, {"treasury_glyphs"});
    double treasury = 0;
    // Glyphs to ORMEK by the same 1e10, with 0 for a value that is not a decimal number.
    if (t && (t->kind == Kind::String || t->kind == Kind::Number)) treasury = parse_decimal(t->text).value_or(0) / 1e10;
    JsonValue v = JsonValue::object();
    for (const char* k : {"active", "claim_interval_blocks", "payout_asset"}) v.members[k] = copied(at(*d, {k}));
    v.members["treasury_ormek"] = JsonValue::f64(treasury);
    return {std::move(v), fmt::format("🔧 nation → treasury {:.2f} ORMEK", treasury)};
  }
  if (name == "ormek_my_wallet") {
    JsonValue v = JsonValue::object();
    if (auto own = own_wallet()) {
      // The note is built first because the next line moves the address away.
      const std::string note = fmt::format("🔧 my wallet → {}", short_text(*own));
      v.members["wallet"] = JsonValue::string(std::move(*own));
      return {std::move(v), note};
    }
    // Having no wallet is a normal answer and not an error: "wallet" is null, and the hint tells
    // the model what to offer.
    v.members["hint"] = JsonValue::string("no wallet on this node yet — offer ormek_create_wallet");
    v.members["wallet"] = JsonValue::null();
    return {std::move(v), "🔧 my wallet → none yet"};
  }
  if (name == "ormek_balance") return balance(args, base, get);
  if (name == "ormek_propose_private_send") return propose(args);
  return error_result(name, fmt::format("unknown tool {}", name));
}

}  // namespace ormek_top::ai_tools
