// ormek-top-operator: the operators' host over one node, on 127.0.0.1, for the dashboard
// state's devnet test. It proxies the node's /v1/* and serves what the node itself does
// not: the status document (/api/v1/status), the public feed (/ormek-status.json, its tip
// hash the BLAKE3 fingerprint of the node's height and roots), recent blocks, and the
// ledger's /tip and /header?height= read from the node's chain.log, the integrity monitor
// file (/downloads/ormek-integrity.json: the newest block hashes of node 0, as "epsilon",
// and of every further node named on the command line) and a DNS-over-HTTPS resolver
// (/dns-query, /resolve) whose TXT answer carries node 0's tip height. POST /_fault with a body of
// "stall", "lie", "lie-monitor", "break", "esc", "big", "map64" or "clear" turns a fault on (or
// all off): "lie-monitor" alters every hash of the first further node in the monitor file;
// "esc" puts ESC, bidi and newline bytes into the producer, a node name of the monitor
// file and the names of the topology answer; "big" makes the status documents and the
// topology 64 MiB; "map64" answers the topology with 64 made-up peers at node 0's height
// (the network map's drawing benchmark).
// Usage: ormek-top-operator <node API port> <node data dir> [<name>=<data dir> ...];
// prints its port on stdout and serves until its standard input closes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_header/header_codec.hpp"
#include "ormek_tip_proof/tip_proof.hpp"
#include "ormek_top_base/base.hpp"
#include "stand_in.hpp"

namespace {

using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;

std::atomic<bool> g_stall{false}, g_lie{false}, g_lie_monitor{false}, g_esc{false}, g_big{false}, g_map64{false};
// The height whose header is served altered (0: none). Fixed when the fault is set, so the
// walks that follow meet the same break however far the chain has grown since.
std::atomic<uint64_t> g_break_at{0};
uint16_t g_node = 0;
std::string g_data_dir;
// The monitor file's further nodes: (name, data dir), in command-line order.
std::vector<std::pair<std::string, std::string>> g_monitored;
// Heights per node in the monitor file: the newest ones, like the published file's window.
constexpr size_t kMonitorWindow = 64;
// Node names with an escape sequence, a right-to-left override and a line break: the
// monitor file's extra node (written as JSON text) and the topology's own and peer names.
constexpr const char* kHostileMonitorNode = "evil\\u001b[2J\\u202e\\nnode";
constexpr const char* kHostileSelf = "evil\x1b[2J\u202e\nself";
constexpr const char* kHostilePeer = "evil\x1b[31m\u202e\npeer";

std::optional<std::string> node_get(const std::string& target, int* status = nullptr) {
  auto r = ormek_top_base::http_get("http://127.0.0.1:" + std::to_string(g_node) + target, std::chrono::seconds(5));
  if (!r) return std::nullopt;
  if (status) *status = std::atoi(r->substr(r->find(' ') + 1, 3).c_str());
  const auto head = r->find("\r\n\r\n");
  return head == std::string::npos ? std::string() : r->substr(head + 4);
}

std::map<uint64_t, ormek_header::OrmekBlockHeaderV0> chain(const std::string& data_dir = g_data_dir) {
  std::map<uint64_t, ormek_header::OrmekBlockHeaderV0> out;
  (void)ormek_chain_log::chain_log::ChainLog::replay(
      data_dir, [&](ormek_chain_log::block::Block&& b) { out[b.height()] = std::move(b.header); });
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One root of the node's integrity answer (64 hex digits) as the feed's array of 32 numbers;
// a missing or malformed root reads as zeros.
std::string roots_numbers(const boost::json::object& roots, const char* key, std::array<uint8_t, 32>& out) {
  const auto* v = roots.if_contains(key);
  std::string hex = v && v->is_string() ? std::string(v->get_string()) : std::string();
  out.fill(0);
  if (hex.size() == 64) {
    for (size_t i = 0; i < 32; ++i) {
      const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        out.fill(0);
        break;
      }
      out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
  }
  std::string arr = "[";
  for (size_t i = 0; i < 32; ++i) arr += (i ? "," : "") + std::to_string(out[i]);
  return arr + "]";
}

// The feed's status and tip (JSON members) from the node's integrity answer.
std::optional<std::pair<std::string, std::string>> status_and_tip() {
  auto body = node_get("/v1/integrity");
  if (!body) return std::nullopt;
  boost::json::error_code ec;
  auto doc = boost::json::parse(*body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& o = doc.as_object();
  const auto* h = o.if_contains("applied_height");
  const auto* roots = o.if_contains("roots");
  if (!h || !h->is_number() || !roots || !roots->is_object()) return std::nullopt;
  boost::json::error_code nec;
  const uint64_t height = h->to_number<uint64_t>(nec);
  if (nec) return std::nullopt;
  ormek_tip_proof::StateRoots r{};
  const auto& ro = roots->as_object();
  std::string rj = "{\"wallet_state_root\":" + roots_numbers(ro, "wallet_state_root", r.wallet_state_root) +
                   ",\"dex_state_root\":" + roots_numbers(ro, "dex_state_root", r.dex_state_root) +
                   ",\"event_log_root\":" + roots_numbers(ro, "event_log_root", r.event_log_root) +
                   ",\"contract_state_root\":" + roots_numbers(ro, "contract_state_root", r.contract_state_root) + "}";
  const auto fp = ormek_tip_proof::TipProof::new_blake3(height, r).fingerprint();
  static constexpr char d[] = "0123456789abcdef";
  std::string hash;
  for (uint8_t b : fp) hash += {d[b >> 4], d[b & 15]};
  if (g_lie) hash[0] = hash[0] == 'a' ? 'b' : 'a';
  const auto* supply = o.if_contains("native_supply");
  const std::string supply_text = supply && supply->is_string() ? std::string(supply->get_string()) : "0";
  const std::string network = g_esc ? "ormek\\u001b[2J\\u202e-g3" : "ormek-g3";
  std::string status = "{\"height\":" + std::to_string(height) + ",\"peers\":2,\"supply\":\"" + supply_text +
                       "\",\"network_id\":\"" + network + "\",\"blocks_per_sec\":1.0}";
  std::string tip = "{\"height\":" + std::to_string(height) + ",\"hash\":\"" + hash + "\",\"roots\":" + rj + "}";
  return std::make_pair(status, tip);
}

std::string hex_of(std::span<const uint8_t> bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {d[b >> 4], d[b & 15]};
  return out;
}

// The newest 14 blocks of the chain log: the node's recent-blocks answer, or (feed) the
// feed's own rows with the published block hash.
std::string recent_blocks(bool feed) {
  const auto c = chain();
  std::string out = "[";
  size_t n = 0;
  for (auto it = c.rbegin(); it != c.rend() && n < 14; ++it, ++n) {
    std::string proposer = hex_of(it->second.producer);
    if (g_esc) proposer = "\\u001b[31m\\u202e" + proposer;
    out += (n ? "," : "") + std::string("{\"height\":") + std::to_string(it->first);
    if (feed) {
      out += ",\"hash\":\"" + hex_of(it->second.hash()) + "\",\"producer\":\"" + proposer +
             "\",\"txs\":" + std::to_string(it->second.tx_count) + ",\"tip_ms\":" +
             std::to_string(it->second.timestamp_ms) + "}";
    } else {
      out += ",\"proposer\":\"" + proposer + "\",\"tx_count\":" + std::to_string(it->second.tx_count) + "}";
    }
  }
  return out + "]";
}

// One node's entry of the monitor file: [[height, "hash"], ...], oldest first; `lie` flips
// the first digit of every hash.
std::string spine_hashes_of(const std::string& data_dir, bool lie = false) {
  const auto c = chain(data_dir);
  auto it = c.end();
  for (size_t n = 0; n < kMonitorWindow && it != c.begin(); ++n) --it;
  std::string out = "[";
  for (bool first = true; it != c.end(); ++it, first = false) {
    std::string hash = hex_of(it->second.hash());
    if (lie) hash[0] = hash[0] == 'a' ? 'b' : 'a';
    out += (first ? "[" : ",[") + std::to_string(it->first) + ",\"" + hash + "\"]";
  }
  return out + "]";
}

std::string monitor_file() {
  std::string out = "{\"spine_hashes\":{\"epsilon\":" + spine_hashes_of(g_data_dir);
  for (size_t i = 0; i < g_monitored.size(); ++i)
    out += ",\"" + g_monitored[i].first + "\":" + spine_hashes_of(g_monitored[i].second, i == 0 && g_lie_monitor);
  // The extra node publishes node 0's honest hashes under a hostile name.
  if (g_esc) out += ",\"" + std::string(kHostileMonitorNode) + "\":" + spine_hashes_of(g_data_dir);
  return out + "}}";
}

// The node's topology answer with hostile names: its own ("local_view"."node" and
// "self_node_id") and every peer view's; the answer unchanged when it is not JSON.
std::string hostile_topology(const std::string& body) {
  boost::json::error_code ec;
  auto doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return body;
  auto* data = doc.as_object().if_contains("data");
  boost::json::object& d = data && data->is_object() ? data->as_object() : doc.as_object();
  d["self_node_id"] = kHostileSelf;
  if (auto* lv = d.if_contains("local_view"); lv && lv->is_object()) lv->as_object()["node"] = kHostileSelf;
  if (auto* views = d.if_contains("peer_views"); views && views->is_object())
    for (auto& [id, view] : views->as_object())
      if (view.is_object()) view.as_object()["node"] = kHostilePeer;
  return boost::json::serialize(doc);
}

// A topology answer of 64 peers around node 0's tip: every third one on loopback, every fifth
// with another state root, every seventh far behind.
std::string topology_of_64() {
  const auto c = chain();
  const uint64_t tip = c.empty() ? 0 : c.rbegin()->first;
  std::string peers, views;
  for (int i = 0; i < 64; ++i) {
    const std::string id = "12D3KooWpeer" + std::to_string(i);
    const std::string addr =
        i % 3 ? "/ip4/10.0.0." + std::to_string(i) + "/tcp/9501" : "/ip4/127.0.0.1/tcp/" + std::to_string(9000 + i);
    peers += (i ? "," : "") + std::string("{\"peer_id\":\"") + id + "\",\"multiaddr\":\"" + addr + "\"}";
    views += (i ? ",\"" : "\"") + id + "\":{\"state_root_matches_local\":" + (i % 5 ? "true" : "false") +
             ",\"height\":" + std::to_string(i % 7 ? tip : tip / 2) + ",\"node\":\"ormek-node-" + std::to_string(i) +
             "\"}";
  }
  return "{\"data\":{\"local_view\":{\"height\":" + std::to_string(tip) +
         ",\"ts_ms\":1,\"node\":\"epsilon\"},\"peers\":[" + peers + "],\"peer_views\":{" + views + "}}}";
}

// The value of `key` in the query of `target`, or empty.
std::string query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  size_t at = q + 1;
  while (at <= target.size()) {
    const auto end = std::min(target.find('&', at), target.size());
    const auto eq = target.find('=', at);
    if (eq != std::string::npos && eq < end && target.compare(at, eq - at, key) == 0) return target.substr(eq + 1, end - eq - 1);
    at = end + 1;
  }
  return {};
}

// A resolver's JSON answer: TXT records with the heights of node 0's last 16 blocks, like the
// operators' published tip anchor (unsigned here). A dashboard reads its tip and asks each
// resolver in turn while the devnet mines two blocks a second, so an answer of the newest height
// alone would miss a dashboard one poll behind; public resolvers lag the same way by their TTL.
Scripted dns_answer(const std::string& target) {
  std::string name;
  for (char c : query_value(target, "name"))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') name.push_back(c);
  if (name.empty() || query_value(target, "type") != "TXT") return {400, "application/dns-json", "{\"Status\":1}"};
  const auto c = chain();
  std::string answers;
  int kept = 0;
  for (auto it = c.rbegin(); it != c.rend() && kept < 16; ++it, ++kept) {
    if (!answers.empty()) answers += ',';
    answers += "{\"name\":\"" + name + "\",\"type\":16,\"TTL\":60,\"data\":\"\\\"v=ormek1; t=tip; h=" +
               std::to_string(it->first) + "\\\"\"}";
  }
  if (answers.empty())
    answers = "{\"name\":\"" + name + "\",\"type\":16,\"TTL\":60,\"data\":\"\\\"v=ormek1; t=tip; h=0\\\"\"}";
  return {200, "application/dns-json",
          "{\"Status\":0,\"Question\":[{\"name\":\"" + name + "\",\"type\":16}],\"Answer\":[" + answers + "]}"};
}

Scripted handle(const Seen& s) {
  if (s.method == "POST" && s.target == "/_fault") {
    const std::string& f = s.body;
    if (f == "clear") {
      g_stall = g_lie = g_lie_monitor = g_esc = g_big = g_map64 = false;
      g_break_at = 0;
    } else if (f == "stall") g_stall = true;
    else if (f == "lie") g_lie = true;
    else if (f == "lie-monitor") g_lie_monitor = true;
    else if (f == "break") {
      // The header just below the current tip changes, so the tip's parent link breaks;
      // the answer names the height whose link is broken.
      const auto c = chain();
      if (c.size() < 2) return {409, "text/plain", "chain too short"};
      g_break_at = c.rbegin()->first - 1;
      return {200, "text/plain", std::to_string(c.rbegin()->first)};
    } else if (f == "esc") g_esc = true;
    else if (f == "big") g_big = true;
    else if (f == "map64") g_map64 = true;
    else return {400, "text/plain", "unknown fault"};
    return {200, "text/plain", "ok"};
  }
  // Past every client's time-out (the panels' 8 s the longest).
  if (g_stall) std::this_thread::sleep_for(std::chrono::seconds(9));
  const std::string& t = s.target;
  if (t == "/ormek-status.json" || t == "/api/v1/status") {
    if (g_big) return {200, "application/json", "{\"pad\":\"" + std::string(64u << 20, 'x') + "\"}"};
    auto st = status_and_tip();
    if (!st) return {503, "application/json", "{\"error\":\"node unreachable\"}"};
    if (t == "/ormek-status.json") return {200, "application/json", "{\"status\":" + st->first + ",\"tip\":" + st->second + ",\"blocks\":" + recent_blocks(true) + "}"};
    return {200, "application/json", "{\"network\":\"ormek-g3\",\"height\":" +
                                          std::to_string(boost::json::parse(st->first).at("height").to_number<uint64_t>()) +
                                          ",\"peers\":2,\"tip\":" + st->second + "}"};
  }
  if (t == "/downloads/ormek-integrity.json") return {200, "application/json", monitor_file()};
  if (t.rfind("/dns-query?", 0) == 0 || t.rfind("/resolve?", 0) == 0) return dns_answer(t);
  if (t.rfind("/v1/blocks/recent", 0) == 0) return {200, "application/json", "{\"blocks\":" + recent_blocks(false) + "}"};
  if (t == "/tip") {
    const auto c = chain();
    return {200, "application/json", "{\"header_tip\":" + std::to_string(c.empty() ? 0 : c.rbegin()->first) +
                                          ",\"header_floor\":1}"};
  }
  if (t.rfind("/header?height=", 0) == 0) {
    const uint64_t h = std::strtoull(t.c_str() + 15, nullptr, 10);
    auto c = chain();
    auto it = c.find(h);
    if (it == c.end()) return {200, "application/json", "{\"found\":false}"};
    if (h != 0 && h == g_break_at) it->second.timestamp_ms += 1;
    vesk_core::Bytes out;
    ormek_header::header_json::write(it->second, out);
    return {200, "application/json", std::string(out.begin(), out.end())};
  }
  if (t.rfind("/v1/", 0) == 0) {
    const bool topology = t == "/v1/network/topology";
    if (topology && g_big) return {200, "application/json", "{\"pad\":\"" + std::string(64u << 20, 'x') + "\"}"};
    if (topology && g_map64) return {200, "application/json", topology_of_64()};
    int status = 502;
    auto body = node_get(t, &status);
    if (!body) return {502, "application/json", "{\"error\":\"node unreachable\"}"};
    return {status, "application/json", topology && g_esc ? hostile_topology(*body) : *body};
  }
  return {404, "application/json", "{\"error\":\"no route\"}"};
}

}  // namespace

int main(int argc, char** argv) {
  bool usage = argc < 3;
  for (int i = 3; i < argc && !usage; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    usage = eq == 0 || eq == std::string::npos || eq + 1 == arg.size();
    for (size_t k = 0; k < eq && !usage; ++k)
      usage = !(std::isalnum(static_cast<unsigned char>(arg[k])) || arg[k] == '-' || arg[k] == '_');
    if (!usage) g_monitored.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (usage) {
    std::fprintf(stderr, "usage: ormek-top-operator <node API port> <node data dir> [<name>=<data dir> ...]\n");
    return 2;
  }
  g_node = static_cast<uint16_t>(std::atoi(argv[1]));
  g_data_dir = argv[2];
  ormek_top::testing::StandIn server(handle);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
