// Wallet-signed requests: what every queue of the asset and nation routes shares. A
// wallet signs a canonical text ("ormek-rpc/v1|action|f1|...|fn|nonce=N") with its
// Ed25519 key; the server rebuilds the text from the fields as sent, verifies it strictly
// and takes the nonce only when it is above the last one the same queue took for that
// wallet. The request key names one signed request for the applied registry, so a
// request lands once on any node and after any restart.
//
// Threading: verify_sig and the text builders are pure; a NonceMap has one mutex, held
// for one lookup and one write and never together with another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vesk_core/bytes.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::signed_requests {

using Hash32 = vesk_core::Hash32;
using u128 = unsigned __int128;

inline constexpr std::string_view kPrefix = "ormek-rpc/v1|";
inline constexpr std::string_view kKeyContext = "ORMEK/request-key/v1";
// Wallets a nonce map remembers; the least recently used is forgotten first (a
// forgotten wallet may start again from any nonce: the request key still refuses a
// request that landed).
inline constexpr size_t kMaxNonceWallets = size_t(1) << 20;

// The refusal texts every queue shares (the mismatch text differs per queue).
inline constexpr std::string_view kBadSigText = "sig must be 128 hex chars (64 bytes)";
inline constexpr std::string_view kStaleNonceText = "req_nonce must be greater than the last accepted nonce for this wallet";
inline constexpr std::string_view kMismatchSending = "signature does not match the sending wallet";
inline constexpr std::string_view kMismatchClaimed = "signature does not match the claimed wallet";

// Decimal digits of an unsigned integer: no sign, no leading zeros, "0" for zero.
std::string dec(u128 v);

// Builds "ormek-rpc/v1|" action ("|" field)* "|nonce=" nonce. Text fields go in exactly
// as the request sent them.
class Message {
 public:
  explicit Message(std::string_view action);
  Message& text(std::string_view field) &;
  Message& num(u128 field) &;
  // On a temporary the chain stays one, so Message(a).text(f).num(n).finish(k) builds.
  Message&& text(std::string_view field) && { return std::move(text(field)); }
  Message&& num(u128 field) && { return std::move(num(field)); }
  std::string finish(uint64_t req_nonce) &&;

 private:
  std::string s_;
};

enum class SigCheck : uint8_t { Ok, BadSig, SigMismatch };

// One leading "0x" (lower-case x) dropped, then exactly 128 hex digits of either case
// (else BadSig); then strict Ed25519 (RFC 8032 with canonical S, and a key or R of small
// order refused) over `message` under `wallet` (else SigMismatch). Pure.
SigCheck verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig);

// BLAKE3("ORMEK/request-key/v1" ‖ the verified text [‖ part as u32 LE]).
Hash32 request_key(std::string_view verified_text);
Hash32 request_key(std::string_view verified_text, uint32_t part);

// The last accepted request nonce of each wallet, bounded (LRU).
class NonceMap {
 public:
  explicit NonceMap(size_t cap = kMaxNonceWallets) : cap_(cap ? cap : 1) {}
  NonceMap(const NonceMap&) = delete;
  NonceMap& operator=(const NonceMap&) = delete;

  // True (and recorded) when req_nonce is above the wallet's last one (0 when none).
  bool check_and_record(const Hash32& wallet, uint64_t req_nonce);
  // The same, giving the wallet's last nonce before this one (none when it had none), so
  // a request that fails after its nonce was recorded can give the nonce back.
  bool check_and_record(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t>* previous);
  // Gives `req_nonce` back: the wallet's last nonce becomes `previous` again (the wallet is
  // forgotten when none), but only while `req_nonce` is still its last one.
  void give_back(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t> previous);
  std::optional<uint64_t> last(const Hash32& wallet) const;
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const Hash32& h) const noexcept;
  };
  using Order = std::list<Hash32>;
  struct Slot {
    uint64_t last = 0;
    Order::iterator at;
  };
  size_t cap_;
  mutable vesk_core::Mutex mu_;
  Order order_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<Hash32, Slot, KeyHash> map_ GUARDED_BY(mu_);
};

}  // namespace ormek_api::signed_requests
