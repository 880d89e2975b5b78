// Release hosts on 127.0.0.1 for the tests: a test signing key (libsodium, independent of
// the code under test), files served per base, and settings pointing the code at them.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ormek_top_host/release_settings.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::testing {

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  explicit TestKey(unsigned char fill) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (auto& b : seed) b = fill;
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  // The key whose seed is `seed_text` (at most 32 bytes, zeros after it): the test builds'
  // release key has the seed "test-only release key of ormek-t".
  explicit TestKey(std::string_view seed_text) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {};
    for (size_t i = 0; i < seed_text.size() && i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seed_text[i]);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string pk_hex() const { return vesk_core::hex_encode(vesk_core::ByteSpan(pk, sizeof pk)); }
  std::string sign_hex(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    return vesk_core::hex_encode(vesk_core::ByteSpan(sig, sizeof sig));
  }
};

// The key the test builds pin as their release key.
inline const TestKey& test_build_key() {
  static const TestKey k(std::string_view("test-only release key of ormek-t"));
  return k;
}

// Puts `text` as `name` on a release host (ReleaseHost or TlsReleaseHost), with its detached
// signature by `by` as "`name`.sig2".
template <class Host>
void put_signed(Host& host, const std::string& name, const std::string& text, const TestKey& by) {
  host.put(name, text);
  host.put(name + ".sig2", by.sign_hex(text));
}

// One release host: path (without the query) -> answer; anything else 404.
class ReleaseHost {
 public:
  ReleaseHost()
      : server_([this](const Seen& s) {
          const std::string path = s.target.substr(0, s.target.find('?'));
          std::lock_guard l(mu_);
          auto it = files_.find(path);
          if (it == files_.end()) return Scripted{404, "text/plain", "not found"};
          return it->second;
        }) {}
  std::string base() const { return server_.base() + "/downloads"; }
  void put(const std::string& name, std::string body, int status = 200) {
    std::lock_guard l(mu_);
    files_["/downloads/" + name] = Scripted{status, "application/octet-stream", std::move(body)};
  }
  void remove(const std::string& name) {
    std::lock_guard l(mu_);
    files_.erase("/downloads/" + name);
  }
  size_t asked(const std::string& name) {
    size_t n = 0;
    for (const auto& s : server_.seen())
      if (s.target.substr(0, s.target.find('?')) == "/downloads/" + name) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Scripted> files_;
  StandIn server_;
};

inline build::ReleaseSettings test_settings(const std::string& b0, const std::string& b1, const std::string& b2,
                                            const std::string& key_hex) {
  build::ReleaseSettings s;
  s.bases = {b0, b1, b2};
  s.pinned_key_hex = key_hex;
  s.platform = "linux-x64";
  s.version = "10.8.4";
  s.vesk_rev = "full:abcdef0123" + std::string(54, '0');
  s.download_host = "https://dl.example";
  return s;
}

}  // namespace ormek_top::testing
