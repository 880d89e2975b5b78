// Court test support: the court variables cleared around a test, bridges made without
// the slow key derivation (or with one real key pair per binary), blocks whose header
// root comes from the chain's own root rule, and JSON of an answer's envelope.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "ormek_api/court.hpp"
#include "ormek_events/event.hpp"
#include "ormek_state/roots.hpp"

namespace ormek_api::court::test {

inline constexpr const char* kCourtVars[] = {
    "ORMEK_COURT_SEAL_SEED_FILE", "ORMEK_COURT_SEAL_SEED",      "ORMEK_COURT_BENCH", "ORMEK_COURT_HONOURS",
    "ORMEK_COURT_ARCHIVE_BLOCKS", "ORMEK_COURT_PUBLIC_BASE",     "ORMEK_NODE_ID",     "ORMEK_COURT_ADMIN_TOKEN",
};

// Clears the court's variables for the test's life.
struct CourtEnv {
  CourtEnv() { clear(); }
  ~CourtEnv() { clear(); }
  static void clear() {
    for (const char* n : kCourtVars) ::unsetenv(n);
  }
  void set(const char* n, const std::string& v) { ::setenv(n, v.c_str(), 1); }
};

// The real seal pair of the derived seed, made once per binary (signing tests only).
inline const ormek_court::CourtKeys& real_keys() {
  static const ormek_court::CourtKeys keys = ormek_court::CourtKeys::from_seed(CourtBridge::derived_seed());
  return keys;
}

// A bridge from the current environment; `sign` gives it the real key pair, otherwise an
// empty one (nothing can be sealed). Warnings go to `warnings` when given, else nowhere.
inline std::shared_ptr<CourtBridge> make_bridge(bool sign = false, std::FILE* warnings = nullptr,
                                                std::string base = "http://127.0.0.1:8645") {
  BridgeOptions o;
  o.default_public_base = std::move(base);
  o.warnings = warnings;
  if (sign) o.keys = [](const Hash32&) { return real_keys(); };
  else o.keys = [](const Hash32&) { return ormek_court::CourtKeys{}; };
  return CourtBridge::create(std::move(o));
}

inline Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline ormek_events::OrmekEvent send_event(const Hash32& from, const Hash32& to, unsigned amount) {
  ormek_events::Send s;
  s.from = from;
  s.to = to;
  s.amount = amount;
  s.fee = 1;
  return ormek_events::OrmekEvent(s);
}

// The header root the chain commits to for these events (its own root rule).
inline Hash32 header_root(const std::vector<ormek_events::OrmekEvent>& events) {
  std::vector<Hash32> leaves;
  for (const auto& e : events) leaves.push_back(ormek_events::OrmekEvent::leaf_hash(e));
  return ormek_state::event_log_merkle_root(leaves);
}

// Records a block of `n` sends at `height` under its genuine root.
inline bool record(CourtBridge& b, uint64_t height, unsigned n = 1, const Hash32& from = filled(0xA1)) {
  std::vector<ormek_events::OrmekEvent> events;
  for (unsigned i = 0; i < n; ++i) events.push_back(send_event(from, filled(0xB2), 10 + i));
  const Hash32 root = header_root(events);
  return b.record_block(height, root, std::move(events));
}

// What a captured warning stream holds.
struct Captured {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  ~Captured() {
    if (f) std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// The whole body (an answer sent in shared pieces joined).
inline std::string body_of(vesk_http::Response r) {
  r.join_shared();
  return std::move(r.body);
}
inline boost::json::value body_json(const vesk_http::Response& r) { return boost::json::parse(body_of(r)); }
inline boost::json::value data_of(const vesk_http::Response& r) {
  auto v = body_json(r);
  return v.as_object().contains("data") ? v.at("data") : boost::json::value();
}
inline std::string error_of(const vesk_http::Response& r) {
  auto v = body_json(r);
  return v.as_object().contains("error") ? std::string(v.at("error").as_string()) : std::string();
}

inline vesk_http::Request get(std::string query, std::string root = {}) {
  vesk_http::Request r;
  r.method = "GET";
  r.query = std::move(query);
  if (!root.empty()) r.params.push_back({"root", std::move(root)});
  return r;
}

}  // namespace ormek_api::court::test
