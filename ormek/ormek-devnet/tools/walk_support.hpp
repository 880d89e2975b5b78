// What the devnet walk programs share: a client over the nodes' APIs with checks that
// print a line each, polling on every API node, keys and signatures, request bodies, the
// master's signed transactions and the program's arguments.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ormek_api/json_text.hpp"
#include "ormek_devnet/keys.hpp"
#include "ormek_devnet/netns.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_devnet::walk {

namespace fs = std::filesystem;
using vesk_codec::JsonValue;
using Clock = std::chrono::steady_clock;
using u128 = unsigned __int128;

inline constexpr std::string_view kUsdsToken = "d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5";
inline constexpr std::string_view kNativeToken = "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr uint64_t kCoin = 10'000'000'000ULL;  // base units per coin

inline std::string hex(vesk_core::ByteSpan b) { return vesk_core::hex_encode(b); }

inline std::string dec(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), char('0' + unsigned(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

inline JsonValue json_of(const std::string& text) {
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  return doc.ok() ? *doc : JsonValue();
}

inline const JsonValue& member(const JsonValue& v, const std::string& key) {
  static const JsonValue none;
  auto it = v.members.find(key);
  return it == v.members.end() ? none : it->second;
}

// A decimal text (a JSON string or number) as u128; 0 when it is neither.
inline u128 amount_of(const JsonValue& v) {
  u128 out = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + u128(c - '0');
  }
  return out;
}

struct Key {
  std::string name;
  vesk_sqisign::ed25519::KeyPair kp;
  std::string pub() const { return hex(kp.public_key); }
  std::string sign(const std::string& text) const {
    return hex(vesk_sqisign::ed25519::sign(kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
};

inline uint64_t fresh_nonce() {
  static uint64_t last = 0;
  const uint64_t now = uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  last = std::max(last + 1, now);
  return last;
}

struct Reply {
  uint16_t status = 0;
  std::string body;
  JsonValue doc;
  bool ok() const { return status == 200 && member(doc, "ok").boolean; }
};

// One request the walk sent and must see refused (or answered "already applied") again.
struct Sent {
  std::string path, body, what;
};

struct Walk {
  fs::path dir;
  std::vector<uint16_t> apis;
  vesk_http_client::Client http;
  int failures = 0;
  Clock::time_point t0 = Clock::now();
  std::vector<Sent> sent;

  void step(const std::string& what) {
    std::printf("[%6.1fs] %s\n", std::chrono::duration<double>(Clock::now() - t0).count(), what.c_str());
    std::fflush(stdout);
  }
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      std::printf("  FAILED: %s\n", what.c_str());
      std::fflush(stdout);
    }
    return ok;
  }
  Reply call(uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
    Reply r;
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
    auto a = method == "GET" ? http.get(url) : http.post(url, body, "application/json");
    if (!a.ok()) {
      r.body = a.error();
      return r;
    }
    r.status = a->status;
    r.body = std::move(a->body);
    r.doc = json_of(r.body);
    return r;
  }
  Reply post(const std::string& path, const std::string& body, const std::string& what) {
    Reply r = call(apis[0], "POST", path, body);
    if (check(r.ok(), what + ": " + r.body)) sent.push_back({path, body, what});
    return r;
  }
  template <class Pred>
  bool poll_until(std::chrono::seconds limit, Pred pred) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  u128 balance(uint16_t port, const std::string& wallet, std::string_view token) {
    auto r = call(port, "GET", fmt::format("/v1/balance?wallet={}&token={}", wallet, token));
    return amount_of(member(member(r.doc, "data"), "balance"));
  }
  // Waits until every API node's `read` gives a value `pred` takes.
  bool everywhere(const std::string& what, const std::function<bool(uint16_t)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    return check(poll_until(limit,
                            [&] {
                              for (uint16_t p : apis)
                                if (!pred(p)) return false;
                              return true;
                            }),
                 what + " on every API node");
  }
  Reply get(uint16_t port, const std::string& path) { return call(port, "GET", path); }
  JsonValue data_of(const Reply& r) { return member(r.doc, "data"); }
};

inline std::string body(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Values are given as JSON texts already (quoted strings or bare numbers).
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",";
    ormek_api::append_json_string(out, fields[i].first);
    out += ":" + fields[i].second;
  }
  return out + "}";
}
inline std::string q(const std::string& s) {
  std::string out;
  ormek_api::append_json_string(out, s);
  return out;
}

// A devnet key file's key (the master's, a relayer's), or none with the reason on stderr.
inline std::optional<Key> load_key(const fs::path& file, std::string name) {
  auto seed = ormek_devnet::load_key_file(file);
  if (!seed.ok()) {
    std::fprintf(stderr, "%s\n", seed.error().c_str());
    return std::nullopt;
  }
  Key k{std::move(name), vesk_sqisign::ed25519::keypair_from_seed(*seed)};
  vesk_core::secure_wipe(*seed);
  return k;
}

// Node 0's reward key: the wallet its mined coin goes to, read from its data directory.
inline std::optional<Key> producer_key(const fs::path& dir) {
  std::ifstream in(dir / "node-0" / "ormek-data" / "snap" / "dezuro" / "producer-signing.seed");
  std::string text;
  in >> text;
  auto seed = vesk_core::hex_decode(text);
  if (!seed.ok() || seed->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> s{};
  std::copy(seed->begin(), seed->end(), s.begin());
  return Key{"wallet", vesk_sqisign::ed25519::keypair_from_seed(s)};
}

// A fresh Ed25519 key: its public key is the wallet id a flat request names.
inline Key fresh_key(std::mt19937_64& rng, std::string name) {
  std::array<uint8_t, 32> seed{};
  for (auto& b : seed) b = uint8_t(rng());
  Key k{std::move(name), vesk_sqisign::ed25519::keypair_from_seed(seed)};
  vesk_core::secure_wipe(seed);
  return k;
}

// The master's signed form of `tx` (the master's key pays it).
inline std::optional<std::string> master_signed(Walk& w, const ormek_tx::OrmekTx& tx, const std::string& what) {
  auto seed = ormek_devnet::load_key_file(ormek_devnet::wallet_key_file(w.dir, "master"));
  if (!w.check(seed.ok(), "the master's key: " + (seed.ok() ? std::string() : seed.error()))) return std::nullopt;
  const auto enc = ormek_tx::OrmekTx::encode(tx);
  auto stx = ormek_devnet::sign_tx_json(*seed, std::string(enc.begin(), enc.end()));
  vesk_core::secure_wipe(*seed);
  if (!w.check(stx.ok(), what + " signs: " + (stx.ok() ? std::string() : stx.error()))) return std::nullopt;
  return *stx;
}

// A master transaction through the mempool.
inline void master_tx(Walk& w, const ormek_tx::OrmekTx& tx, const std::string& what) {
  auto stx = master_signed(w, tx, what);
  if (!stx) return;
  auto r = w.call(w.apis[0], "POST", "/v1/transactions", *stx);
  w.check(r.status == 200 && member(r.doc, "ok").boolean, what + " is taken: " + r.body);
}

// The coin's price in USD (1e-8 units) for a walk that only needs one: a fresh price already
// set on node 0 is kept (another walk, or the price feeder, may have set it), else the
// master pushes $2.00 and every API node shows it fresh. 0 when none came.
inline u128 fresh_price(Walk& w) {
  const auto status = [&](uint16_t p) { return member(w.call(p, "GET", "/v1/usds/status").doc, "data"); };
  if (const auto d = status(w.apis[0]); member(d, "price_fresh").boolean && amount_of(member(d, "price")) > 0) {
    const u128 price = amount_of(member(d, "price"));
    w.check(true, "a fresh price is already set: " + dec(price));
    return price;
  }
  const auto master = load_key(ormek_devnet::wallet_key_file(w.dir, "master"), "master");
  if (!w.check(master.has_value(), "the master's key")) return 0;
  ormek_tx::OraclePush push;
  auto mw = vesk_core::hex_decode(ormek_devnet::wallet_id_hex(master->kp.seed));
  if (!w.check(mw.ok() && mw->size() == 32, "the master wallet id")) return 0;
  std::copy(mw->begin(), mw->end(), push.authority.begin());
  push.price_usd_e8 = 200'000'000;
  master_tx(w, ormek_tx::OrmekTx(push), "the price push");
  const bool fresh = w.everywhere("the price 200000000, fresh", [&](uint16_t p) {
    const auto d = status(p);
    return member(d, "price").text == "200000000" && member(d, "price_fresh").boolean;
  });
  return fresh ? u128(200'000'000) : 0;
}

// A whole decimal number from `lo` to `hi`, else nothing: a port or a count typed wrong is
// refused, never cut to another value or thrown out of main.
inline std::optional<uint32_t> whole_in(std::string_view text, uint32_t lo, uint32_t hi) {
  const auto v = vesk_core::parse_unsigned(text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return uint32_t(*v);
}

// The walk program: its arguments, the client, the phase, the closing line.
inline int run_walk(int argc, char** argv, int (*first)(Walk&), int (*replay)(Walk&)) {
  fs::path dir;
  std::optional<uint32_t> base;
  std::optional<uint32_t> nodes = 3;
  std::string phase = "first";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has = i + 1 < argc;
    if (arg == "--devnet" && has) dir = argv[++i];
    else if (arg == "--api-base" && has) base = whole_in(argv[++i], 1, 65535);
    else if (arg == "--nodes" && has) nodes = whole_in(argv[++i], 1, uint32_t(netns::kMaxNodes));
    else if (arg == "--phase" && has) phase = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]\n", argv[0]);
      return 2;
    }
  }
  // Node i answers on PORT + i: every one of them a port.
  if (dir.empty() || !base || !nodes || *base + *nodes - 1 > 65535 || (phase != "first" && phase != "replay")) {
    std::fprintf(stderr, "usage: %s --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]\n", argv[0]);
    return 2;
  }
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(30);
  auto client = vesk_http_client::Client::create(o);
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 2;
  }
  Walk w{dir, {}, std::move(*client), 0, Clock::now(), {}};
  for (uint32_t i = 0; i < *nodes; ++i) w.apis.push_back(uint16_t(*base + i));
  // Every check below waits minutes for the chain: a devnet that is not running is said at
  // once instead (a few seconds' grace for one still starting).
  for (uint16_t port : w.apis)
    if (!w.poll_until(std::chrono::seconds(10), [&] { return w.get(port, "/v1/health").status == 200; })) {
      std::fprintf(stderr,
                   "the devnet's API at http://127.0.0.1:%u does not answer: start the devnet first (scripts/run), "
                   "or give its first API port with --api-base and its size with --nodes\n",
                   unsigned(port));
      return 2;
    }
  const int rc = phase == "first" ? first(w) : replay(w);
  if (rc == 0) std::printf("walk done: every check held\n");
  else if (w.failures > 0) std::printf("walk done: %d check(s) failed\n", w.failures);
  else std::printf("walk done: it stopped before its checks (the reason is above)\n");
  return rc;
}

}  // namespace ormek_devnet::walk
