// The canonical texts, the strict signature check, request keys and nonce maps.
#include "ormek_api/signed_requests.hpp"

#include <algorithm>
#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::signed_requests {

std::string dec(u128 v) {
  char buf[40];
  size_t n = 0;
  do {
    buf[n++] = char('0' + unsigned(v % 10));
    v /= 10;
  } while (v != 0);
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

Message::Message(std::string_view action) {
  s_.reserve(160);
  s_.append(kPrefix);
  s_.append(action);
}

Message& Message::text(std::string_view field) & {
  s_.push_back('|');
  s_.append(field);
  return *this;
}

Message& Message::num(u128 field) & {
  s_.push_back('|');
  s_.append(dec(field));
  return *this;
}

std::string Message::finish(uint64_t req_nonce) && {
  s_.append("|nonce=");
  s_.append(dec(req_nonce));
  return std::move(s_);
}

SigCheck verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig) {
  if (sig.size() >= 2 && sig[0] == '0' && sig[1] == 'x') sig.remove_prefix(2);
  if (sig.size() != 128) return SigCheck::BadSig;
  auto bytes = vesk_core::hex_decode_array<64>(sig);
  if (!bytes.ok()) return SigCheck::BadSig;
  const vesk_core::ByteSpan msg(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  return vesk_sqisign::ed25519::verify_strict(wallet, msg, *bytes) ? SigCheck::Ok : SigCheck::SigMismatch;
}

namespace {
Hash32 key_of(std::string_view text, const uint8_t* part) {
  vesk_blake3::Hasher h;
  h.update(vesk_core::as_bytes(kKeyContext));
  h.update(vesk_core::as_bytes(text));
  if (part) h.update(vesk_core::ByteSpan(part, 4));
  return h.finalize();
}
}  // namespace

Hash32 request_key(std::string_view verified_text) { return key_of(verified_text, nullptr); }

Hash32 request_key(std::string_view verified_text, uint32_t part) {
  const uint8_t le[4] = {uint8_t(part), uint8_t(part >> 8), uint8_t(part >> 16), uint8_t(part >> 24)};
  return key_of(verified_text, le);
}

size_t NonceMap::KeyHash::operator()(const Hash32& h) const noexcept {
  size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

bool NonceMap::check_and_record(const Hash32& wallet, uint64_t req_nonce) {
  return check_and_record(wallet, req_nonce, nullptr);
}

bool NonceMap::check_and_record(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t>* previous) {
  vesk_core::MutexLock l(mu_);
  auto it = map_.find(wallet);
  if (it != map_.end()) {
    if (req_nonce <= it->second.last) return false;
    if (previous) *previous = it->second.last;
    it->second.last = req_nonce;
    order_.splice(order_.begin(), order_, it->second.at);
    return true;
  }
  if (req_nonce == 0) return false;
  if (previous) previous->reset();
  if (map_.size() >= cap_) {
    map_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(wallet);
  map_.emplace(wallet, Slot{req_nonce, order_.begin()});
  return true;
}

void NonceMap::give_back(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t> previous) {
  vesk_core::MutexLock l(mu_);
  auto it = map_.find(wallet);
  if (it == map_.end() || it->second.last != req_nonce) return;  // a later request moved on
  if (previous) {
    it->second.last = *previous;
    return;
  }
  order_.erase(it->second.at);
  map_.erase(it);
}

std::optional<uint64_t> NonceMap::last(const Hash32& wallet) const {
  vesk_core::MutexLock l(mu_);
  auto it = map_.find(wallet);
  if (it == map_.end()) return std::nullopt;
  return it->second.last;
}

size_t NonceMap::size() const {
  vesk_core::MutexLock l(mu_);
  return map_.size();
}

}  // namespace ormek_api::signed_requests
