// The blocking USDC balance read: endpoint list, request bodies, the checks of each answer
// and the error texts with every endpoint's secrets cut out.
#include "ormek_api/eth.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "ormek_api/json_text.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_api::eth {
namespace {

using vesk_core::Err;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEthereumUsdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
constexpr std::string_view kPolygonUsdc = "0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359";

// Public endpoints, tried in this order after the hosted provider.
constexpr std::string_view kEthereumPublic[] = {"https://ethereum-rpc.publicnode.com", "https://cloudflare-eth.com"};
constexpr std::string_view kPolygonPublic[] = {"https://polygon-rpc.com", "https://polygon-bor-rpc.publicnode.com",
                                               "https://rpc.ankr.com/polygon"};
constexpr std::string_view kProviderEthereum = "https://eth-mainnet.g.alchemy.com/v2/";
constexpr std::string_view kProviderPolygon = "https://polygon-mainnet.g.alchemy.com/v2/";

constexpr std::size_t kMaxKeyFile = 4096;
constexpr std::string_view kMissingResult = "RPC response missing \"result\"";
constexpr std::string_view kHidden = "[hidden]";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The key as a path segment: unreserved bytes as they are, the rest %XX, so no byte of a
// key file can move the request to another host or path.
std::string path_segment(std::string_view key) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// In one pass into a new string: replacing in place moves the rest of the text at every
// match, which a long answer full of matches turns quadratic.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

// The answer as one JSON value (white space only after it), then the JSON-RPC 2.0 reply
// to id 1 and its `result` text.
vesk_core::Result<std::string, std::string> result_text(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return Err("response not JSON: Failed to read JSON: " + ec.message());
  const boost::json::object* o = v.if_object();
  if (!o) return Err(std::string(kMissingResult));
  const boost::json::value* version = o->if_contains("jsonrpc");
  const boost::json::value* id = o->if_contains("id");
  bool id_one = id && ((id->is_int64() && id->get_int64() == 1) || (id->is_uint64() && id->get_uint64() == 1));
  if (!version || !version->is_string() || version->get_string() != "2.0" || !id_one)
    return Err(std::string(kNotOneWordText));
  if (const boost::json::value* e = o->if_contains("error")) return Err("RPC error: " + boost::json::serialize(*e));
  const boost::json::value* r = o->if_contains("result");
  if (!r || !r->is_string()) return Err(std::string(kMissingResult));
  return std::string(r->get_string());
}

// The chain id the endpoint already showed it serves, by URL (only matching answers are
// kept, so a node put right at the same URL is believed at its next read).
struct ChainIds {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> by_url;
};
ChainIds& chain_ids() {
  static ChainIds ids;
  return ids;
}
constexpr std::size_t kMaxRememberedEndpoints = 256;

bool chain_known(const std::string& url, uint64_t id) {
  auto& ids = chain_ids();
  std::lock_guard lock(ids.mu);
  auto it = ids.by_url.find(url);
  return it != ids.by_url.end() && it->second == id;
}
void remember_chain(const std::string& url, uint64_t id) {
  auto& ids = chain_ids();
  std::lock_guard lock(ids.mu);
  if (ids.by_url.size() >= kMaxRememberedEndpoints) ids.by_url.clear();
  ids.by_url[url] = id;
}

// This thread's client, kept between reads so connections to an endpoint are reused; a
// request that needs other settings (a shorter time left, private peers) gets its own.
struct ClientSlot {
  std::optional<vesk_http_client::Client> client;
  std::chrono::milliseconds timeout{0};
  bool allow_private = false;
};

vesk_core::Result<vesk_http_client::Client, std::string> make_client(std::chrono::milliseconds timeout,
                                                                     bool allow_private) {
  vesk_http_client::ClientOptions o;
  o.timeout = timeout;
  o.connect_timeout = std::min(timeout, std::chrono::milliseconds(5'000));
  o.max_body = kMaxAnswerBody;
  o.allow_private = allow_private;
  return vesk_http_client::Client::create(std::move(o));
}

// One POST; the answer body of a status below 400, or "request failed: …".
vesk_core::Result<std::string, std::string> post_json(const Endpoint& ep, const std::string& body,
                                                      std::chrono::milliseconds timeout, bool reusable) {
  thread_local ClientSlot slot;
  std::optional<vesk_http_client::Client> own;
  vesk_http_client::Client* client = nullptr;
  if (reusable && slot.client && slot.timeout == timeout && slot.allow_private == ep.allow_private) {
    client = &*slot.client;
  } else {
    auto made = make_client(timeout, ep.allow_private);
    if (!made.ok()) return Err("request failed: " + made.error());
    if (reusable) {
      slot.client.emplace(std::move(*made));
      slot.timeout = timeout;
      slot.allow_private = ep.allow_private;
      client = &*slot.client;
    } else {
      own.emplace(std::move(*made));
      client = &*own;
    }
  }
  auto answer = client->post(ep.url, body, "application/json");
  if (!answer.ok()) return Err("request failed: " + answer.error());
  if (answer->status >= 400) return Err("request failed: HTTP status " + std::to_string(answer->status));
  return std::move(answer->body);
}

}  // namespace

std::optional<Chain> Chain::parse(std::string_view text) {
  std::string t(vesk_core::trim_unicode_whitespace(text));
  for (char& c : t) c = lower(c);
  if (t.empty() || t == "eth" || t == "ethereum" || t == "mainnet" || t == "ethereum-mainnet") return kEthereum;
  if (t == "matic" || t == "polygon" || t == "polygon-pos") return kPolygon;
  return std::nullopt;
}

std::string_view Chain::name() const { return id == Id::Ethereum ? "ethereum" : "polygon"; }
uint64_t Chain::chain_id() const { return id == Id::Ethereum ? 1 : 137; }
std::string_view Chain::contract() const { return id == Id::Ethereum ? kEthereumUsdc : kPolygonUsdc; }

std::optional<std::filesystem::path> provider_key_path() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".ormek" / "alchemy.key";
}

std::vector<Endpoint> endpoints_for(Chain chain, const std::optional<std::filesystem::path>& key_file) {
  std::vector<Endpoint> out;
  if (chain == kEthereum) {
    // Set to text (even empty): that node alone. Bytes that are not UTF-8 count as unset.
    const char* url = std::getenv("ETH_RPC_URL");
    if (url && vesk_core::is_valid_utf8(url)) {
      out.push_back({url, true, {}});
      return out;
    }
  }
  if (key_file) {
    std::ifstream f(*key_file, std::ios::binary);
    if (f) {
      // A key is a short token: a file of more than 4 KiB holds none.
      std::string content(kMaxKeyFile + 1, '\0');
      f.read(content.data(), std::streamsize(content.size()));
      content.resize(std::size_t(f.gcount()));
      std::string key(vesk_core::trim_unicode_whitespace(content));
      if (!key.empty() && content.size() <= kMaxKeyFile && vesk_core::is_valid_utf8(content)) {
        std::string base(chain == kEthereum ? kProviderEthereum : kProviderPolygon);
        out.push_back({base + path_segment(key), false, key});
      }
    }
  }
  if (chain == kEthereum) {
    for (auto u : kEthereumPublic) out.push_back({std::string(u), false, {}});
  } else {
    for (auto u : kPolygonPublic) out.push_back({std::string(u), false, {}});
  }
  return out;
}

vesk_core::Result<std::string, std::string> balance_call_data(std::string_view address) {
  if (address.size() >= 2 && address.substr(0, 2) == "0x") address.remove_prefix(2);
  if (address.size() != 40 || !std::all_of(address.begin(), address.end(), is_hex))
    return Err(std::string(kBadAddressText));
  std::string data = "0x70a08231";
  data.append(24, '0');
  for (char c : address) data.push_back(lower(c));
  return data;
}

std::string balance_call_body(std::string_view data, Chain chain) {
  std::string out = R"({"id":1,"jsonrpc":"2.0","method":"eth_call","params":[{"data":)";
  append_json_string(out, data);
  out += R"(,"to":)";
  append_json_string(out, chain.contract());
  out += R"(},"latest"]})";
  return out;
}

std::string chain_id_body() { return R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})"; }

vesk_core::Result<u128, std::string> read_balance_answer(std::string_view body) {
  auto text = result_text(body);
  if (!text.ok()) return Err(std::move(text.error()));
  std::string_view r = *text;
  if (r.size() != 66 || r.substr(0, 2) != "0x" || !std::all_of(r.begin() + 2, r.end(), is_hex))
    return Err(std::string(kNotOneWordText));
  r.remove_prefix(2);
  if (!std::all_of(r.begin(), r.begin() + 32, [](char c) { return c == '0'; }))
    return Err(std::string("balance overflows u128 or isn't hex: number too large to fit in target type"));
  u128 v = 0;
  for (char c : r.substr(32)) v = (v << 4) | hex_value(c);
  return v;
}

vesk_core::Result<uint64_t, std::string> read_chain_id_answer(std::string_view body) {
  auto text = result_text(body);
  if (!text.ok()) return Err(std::move(text.error()));
  std::string_view r = *text;
  if (r.size() < 3 || r.substr(0, 2) != "0x" || !std::all_of(r.begin() + 2, r.end(), is_hex))
    return Err(std::string("RPC result is not a chain id"));
  r.remove_prefix(2);
  while (r.size() > 1 && r.front() == '0') r.remove_prefix(1);
  if (r.size() > 16) return Err(std::string("RPC result is not a chain id"));
  uint64_t v = 0;
  for (char c : r) v = (v << 4) | hex_value(c);
  return v;
}

std::string url_origin(std::string_view url) {
  std::string_view scheme;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    scheme = url.substr(0, at + 3);
    url.remove_prefix(at + 3);
  }
  std::string_view authority = url.substr(0, std::min(url.find_first_of("/?#"), url.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(scheme) + std::string(authority);
}

std::string hide_secrets(std::string text, const std::vector<Endpoint>& endpoints) {
  for (const auto& ep : endpoints) {
    std::string origin = url_origin(ep.url);
    if (ep.url != origin) replace_all(text, ep.url, origin);
  }
  // Whatever else of a URL may carry a key: its user information and all after the host.
  for (const auto& ep : endpoints) {
    std::string_view u = ep.url;
    if (auto at = u.find("://"); at != std::string_view::npos) u.remove_prefix(at + 3);
    std::size_t end = std::min(u.find_first_of("/?#"), u.size());
    std::string_view authority = u.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) replace_all(text, authority.substr(0, at + 1), "");
    std::string_view rest = u.substr(end);
    if (rest.size() > 1) replace_all(text, rest, "");
    if (!ep.secret.empty()) {
      replace_all(text, ep.secret, kHidden);
      replace_all(text, path_segment(ep.secret), kHidden);
    }
  }
  return text;
}

vesk_core::Result<u128, std::string> usdc_balance_raw_with(std::string_view address, Chain chain,
                                                           const std::vector<Endpoint>& endpoints,
                                                           ReadLimits limits) {
  auto data = balance_call_data(address);
  if (!data.ok()) return Err(std::move(data.error()));
  const std::string call = balance_call_body(*data, chain);
  const auto overall_end = Clock::now() + limits.overall;
  auto left_until = [](Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  };
  // Less than this left of the read is no time for another endpoint: a request timed out on
  // the read's limit can end a moment before it (the client rounds its own clock), and what
  // remains would only let a fast endpoint see a request the read has no time to finish.
  constexpr std::chrono::milliseconds kLeastRequest{20};

  std::string last_error;
  for (const auto& ep : endpoints) {
    // Each request may take the per-endpoint limit, or what is left of the read's when that is
    // less; with the whole limit, this thread's kept client (built with it) serves it.
    auto budget = [&]() -> std::optional<std::chrono::milliseconds> {
      const auto left = left_until(overall_end);
      if (left < kLeastRequest) return std::nullopt;
      return std::min(left, limits.per_endpoint);
    };
    auto attempt = [&]() -> vesk_core::Result<u128, std::string> {
      if (!chain_known(ep.url, chain.chain_id())) {
        auto t = budget();
        if (!t) return Err(std::string("request failed: the read's time ran out"));
        auto body = post_json(ep, chain_id_body(), *t, *t == limits.per_endpoint);
        if (!body.ok()) return Err(std::move(body.error()));
        auto id = read_chain_id_answer(*body);
        if (!id.ok()) return Err(std::move(id.error()));
        if (*id != chain.chain_id())
          return Err("endpoint serves chain " + std::to_string(*id) + ", not " + std::string(chain.name()));
        remember_chain(ep.url, *id);
      }
      auto t = budget();
      if (!t) return Err(std::string("request failed: the read's time ran out"));
      auto body = post_json(ep, call, *t, *t == limits.per_endpoint);
      if (!body.ok()) return Err(std::move(body.error()));
      return read_balance_answer(*body);
    };
    auto got = attempt();
    if (got.ok()) return *got;
    last_error = url_origin(ep.url) + ": " + got.error();
    if (left_until(overall_end) < kLeastRequest) break;
  }
  return Err(hide_secrets("every configured RPC endpoint failed; last error: " + last_error, endpoints));
}

vesk_core::Result<u128, std::string> usdc_balance_raw(std::string_view address, Chain chain) {
  return usdc_balance_raw_with(address, chain, endpoints_for(chain, provider_key_path()));
}

std::string format_balance(u128 raw) {
  std::string frac = u128_decimal(raw % 1'000'000);
  return u128_decimal(raw / 1'000'000) + "." + std::string(6 - frac.size(), '0') + frac;
}

std::string success_json(u128 raw, Chain chain) {
  JsonObject o;
  o.str("balance", format_balance(raw)).str("balance_raw", u128_decimal(raw)).str("chain", chain.name());
  o.u64("decimals", 6).boolean("ok", true).str("symbol", "USDC");
  return o.done();
}

std::string failure_json(std::string_view error) {
  JsonObject o;
  o.str("error", error).boolean("ok", false);
  return o.done();
}

void forget_chain_ids_for_tests() {
  auto& ids = chain_ids();
  std::lock_guard lock(ids.mu);
  ids.by_url.clear();
}

}  // namespace ormek_api::eth
