// Court act tests: wallets signed by OpenSSL (an Ed25519 independent of ours), one court
// seal key per binary, bridges with a named bench, requests as the server hands them in.
#pragma once

#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ormek_api/court.hpp"
#include "ormek_api/court_acts.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_court/records.hpp"
#include "vesk_core/hex.hpp"

namespace court_test {

using ormek_api::Hash32;
using namespace ormek_api::court;

// An Ed25519 wallet whose signatures OpenSSL makes.
struct Wallet {
  Hash32 seed{};
  Hash32 pub{};

  static Wallet from_byte(uint8_t b) {
    Wallet w;
    w.seed.fill(b);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, w.seed.data(), 32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, w.pub.data(), &n);
    EVP_PKEY_free(k);
    return w;
  }
  std::string hex() const { return ormek_api::hex_lower(pub); }
  std::string sign(std::string_view msg) const {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
    return vesk_core::hex_encode(vesk_core::ByteSpan(sig, 64));
  }
};

// The court seal key, made once (SQIsign keygen is slow).
inline const ormek_court::CourtKeys& court_keys() {
  static const ormek_court::CourtKeys keys = ormek_court::CourtKeys::from_seed(CourtBridge::derived_seed());
  return keys;
}

// Sets (or clears, for nullptr) a variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A bridge over the derived seal with `bench` as its seat list.
inline std::shared_ptr<CourtBridge> bridge_with(const std::string& bench) {
  EnvVar seat("ORMEK_COURT_BENCH", bench.c_str());
  EnvVar seed("ORMEK_COURT_SEAL_SEED", nullptr);
  EnvVar seed_file("ORMEK_COURT_SEAL_SEED_FILE", nullptr);
  EnvVar honours("ORMEK_COURT_HONOURS", nullptr);
  BridgeOptions o;
  o.keys = [](const Hash32&) { return court_keys(); };
  o.warnings = nullptr;
  o.default_public_base = "http://node.test//";
  return CourtBridge::create(std::move(o));
}

// Archives `events` at `height` under their own root.
inline void archive(CourtBridge& b, uint64_t height, std::vector<ormek_events::OrmekEvent> events = {}) {
  const Hash32 root = ormek_court::BlockEvents::seal(height, events).root;
  b.record_block(height, root, std::move(events));
}

inline vesk_http::Request post(std::string body, std::string peer = "10.0.0.1") {
  vesk_http::Request r;
  r.method = "POST";
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.peer = std::move(peer);
  return r;
}
inline vesk_http::Request get(std::string query, std::vector<std::pair<std::string, std::string>> params = {}) {
  vesk_http::Request r;
  r.method = "GET";
  r.query = std::move(query);
  r.params = std::move(params);
  return r;
}

// The envelope's error text, or "" for a success.
inline std::string error_of(const vesk_http::Response& r) {
  const std::string& b = r.body;
  auto at = b.find("\"error\":\"");
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + 9; i < b.size() && b[i] != '"'; ++i) {
    if (b[i] == '\\' && i + 1 < b.size()) {
      out += b[++i];
      continue;
    }
    out += b[i];
  }
  return out;
}
// The envelope's data text (everything between "data": and ,"ts").
inline std::string data_of(const vesk_http::Response& r) {
  auto at = r.body.find("\"data\":");
  auto end = r.body.rfind(",\"ts\":");
  if (at == std::string::npos || end == std::string::npos) return "";
  return r.body.substr(at + 7, end - at - 7);
}

// Runs a route coroutine to its end.
template <class F>
vesk_http::Response run(F&& make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::forward<F>(make)(), boost::asio::use_future);
  io.run();
  return fut.get();
}

}  // namespace court_test
