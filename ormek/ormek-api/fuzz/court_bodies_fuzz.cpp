// Any bytes as one of the court's eight POST bodies (first byte: which), through its
// route on a court with a small archive, or (first byte 8 and up) as a signature text
// checked against OpenSSL. Bodies: no crash, and the answer is a plain-text rejection
// (400, 413, 415, 422) or a 200 envelope. Signatures: verify_wallet_sig agrees with
// OpenSSL's Ed25519 over the text read by the rule (optional "0x", 128 hex digits); half
// the inputs start from a genuine signature so the accepting side is reached too.
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/court_acts.hpp"
#include "ormek_court/records.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_api::court;
using ormek_api::Hash32;

[[noreturn]] void fail(const char* why, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", why, int(text.size()), text.data());
  std::abort();
}

struct Fixture {
  EVP_PKEY* key = nullptr;
  Hash32 pub{};
  std::shared_ptr<CourtBridge> bridge;
  std::unique_ptr<CourtActs> acts;

  Fixture() {
    Hash32 seed;
    seed.fill(0x42);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(key, pub.data(), &n);
    setenv("ORMEK_COURT_ADMIN_TOKEN", "t", 1);
    BridgeOptions o;
    static const ormek_court::CourtKeys keys = ormek_court::CourtKeys::from_seed(CourtBridge::derived_seed());
    o.keys = [](const Hash32&) { return keys; };
    o.warnings = nullptr;
    bridge = CourtBridge::create(std::move(o));
    for (uint64_t h = 3; h <= 5; ++h) {
      std::vector<ormek_events::OrmekEvent> events;
      ormek_events::Send s;
      s.from = pub;
      s.amount = h;
      events.push_back(s);
      bridge->record_block(h, ormek_court::BlockEvents::seal(h, events).root, events);
    }
    acts = std::make_unique<CourtActs>(bridge, ~uint64_t{0}, ~uint64_t{0});
  }
  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return vesk_core::hex_encode(vesk_core::ByteSpan(sig, 64));
  }
  bool openssl_verifies(std::string_view msg, std::string_view sig_text) const {
    if (sig_text.starts_with("0x")) sig_text.remove_prefix(2);
    if (sig_text.size() != 128) return false;
    auto raw = vesk_core::hex_decode(sig_text);
    if (!raw.ok() || raw->size() != 64) return false;
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
              EVP_DigestVerify(ctx, raw->data(), 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
  }
};

void check_answer(const vesk_http::Response& r, std::string_view body) {
  if (r.status == 200) {
    if (!r.body.starts_with("{\"ok\":")) fail("200 without an envelope", body);
  } else if (r.status != 400 && r.status != 413 && r.status != 415 && r.status != 422) {
    fail("unexpected status", body);
  }
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

// The court's keys take seconds to make under the sanitizers: made here, before the fuzzer
// times a unit, so the first input is not a timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& fx = fixture();
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick < 8) {
    vesk_http::Request r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Authorization", "Bearer t");
    r.body = std::string(rest);
    r.peer = "127.0.0.1";
    vesk_http::Response out;
    switch (pick) {
      case 0: out = fx.acts->file_case(r); break;
      case 1: out = fx.acts->hear(r); break;
      case 2: out = fx.acts->rule(r); break;
      case 3: out = fx.acts->appeal(r); break;
      case 4: out = fx.acts->decide_appeal(r); break;
      case 5: {
        Prepared p = fx.acts->prepare_self(r);
        if (auto* a = std::get_if<vesk_http::Response>(&p)) out = std::move(*a);
        else out.status = 200, out.body = "{\"ok\":true}";
        break;
      }
      case 6: {
        Prepared p = fx.acts->prepare_order(r);
        if (auto* a = std::get_if<vesk_http::Response>(&p)) out = std::move(*a);
        else out.status = 200, out.body = "{\"ok\":true}";
        break;
      }
      default: out = fx.acts->revoke(r); break;
    }
    check_answer(out, rest);
    return 0;
  }
  // Signature texts: the message is fixed per nonce byte; the text either the input or a
  // genuine signature with the input's bytes written over its start.
  const std::string msg = act_challenge("hear", fx.pub, "s", pick);
  std::string text(rest);
  if (pick & 1) {
    std::string genuine = fx.sign(msg);
    if (pick & 2) genuine = "0x" + genuine;
    text = std::string(rest.substr(0, std::min<size_t>(rest.size(), 4))) + genuine.substr(std::min<size_t>(rest.size(), 4));
  }
  const bool ours = verify_wallet_sig(fx.pub, msg, text);
  if (ours != fx.openssl_verifies(msg, text)) fail("signature verdict differs from OpenSSL", text);
  return 0;
}
