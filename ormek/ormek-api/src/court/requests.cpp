// Challenge texts, the wallet signature rule, Article names, the gate and the seen set.
#include <algorithm>
#include <charconv>

#include "ormek_api/court_acts.hpp"
#include "vesk_codec/error.hpp"
#include "vesk_core/text.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_api::court {

namespace {

// The largest 64-bit value has 20 digits, so to_chars always fits in the buffer and its error code
// needs no check.
void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Returns -1 for anything that is not a hex digit; callers must test for that before shifting the
// value.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds only A to Z, whatever the locale; all other bytes, those of multi-byte characters
// included, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}


}  // namespace

// The wallet signs these exact bytes, so a change to a label, a line break or the order of lines
// makes existing signers fail. The kind stands in the first line, which keeps a signature for one
// act from passing as another.
std::string act_challenge(std::string_view kind, const Hash32& wallet, std::string_view subject, uint64_t nonce) {
  std::string out;
  // The sum follows the pieces below: 12 for the prefix, 3 and 8 for the version and wallet label,
  // 64 hex digits, 9 and 7 for the other labels and 20 for the longest nonce. It only saves
  // reallocations.
  out.reserve(12 + kind.size() + 3 + 8 + 64 + 9 + subject.size() + 7 + 20);
  out += "ormek-court/";
  out += kind;
  out += "/v1\nwallet:";
  out += hex_lower(wallet);
  out += "\nsubject:";
  out += subject;
  out += "\nnonce:";
  append_u64(out, nonce);
  return out;
}

// Both heights are part of the signed text, so a signature covers this one range and no wider one.
std::string self_challenge(const Hash32& wallet, uint64_t from_height, uint64_t to_height, uint64_t nonce) {
  std::string out;
  out.reserve(30 + 8 + 64 + 6 + 20 + 4 + 20 + 7 + 20);
  out += "ormek-court/self-disclosure/v1\nwallet:";
  out += hex_lower(wallet);
  out += "\nfrom:";
  append_u64(out, from_height);
  out += "\nto:";
  append_u64(out, to_height);
  out += "\nnonce:";
  append_u64(out, nonce);
  return out;
}

// The root goes in as the text received, without changing its case, so the signer must have signed
// the same spelling.
std::string revoke_challenge(std::string_view packet_root_text, uint64_t nonce) {
  std::string out = "ormek-court/revoke/v1\npacket:";
  out += packet_root_text;
  out += "\nnonce:";
  append_u64(out, nonce);
  return out;
}

// Malformed input simply gives false. One leading 0x is dropped, then exactly 128 hex digits must
// remain for the 64 signature bytes.
bool verify_wallet_sig(const Hash32& wallet, std::string_view message, std::string_view signature) noexcept {
  if (signature.size() >= 2 && signature[0] == '0' && signature[1] == 'x') signature.remove_prefix(2);
  if (signature.size() != 128) return false;
  vesk_sqisign::ed25519::Signature sig{};
  for (size_t i = 0; i < 64; ++i) {
    int hi = hex_digit(signature[2 * i]), lo = hex_digit(signature[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For the digits 7 and f this is 7 * 16 + 15 = 127.
    sig[i] = uint8_t(hi << 4 | lo);
  }
  vesk_sqisign::ed25519::PublicKey pk{};
  // The wallet id is itself the public key, so no key has to be looked up.
  std::copy(wallet.begin(), wallet.end(), pk.begin());
  // verify_plain decodes the key itself and refuses one that is not a curve point.
  return vesk_sqisign::ed25519::verify_plain(
      pk, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(message.data()), message.size()), sig);
}

std::optional<ormek_court::Article> article_by_name(std::string_view name) {
  name = vesk_core::trim_unicode_whitespace(name);
  for (ormek_court::Article a : ormek_court::kArticles)
    if (ascii_iequal(name, ormek_court::article_numeral(a)) || ascii_iequal(name, ormek_court::article_name(a)))
      return a;
  return std::nullopt;
}

std::string quote_text(std::string_view text) {
  std::string out;
  vesk_codec::append_debug_str(out, text);
  return out;
}

// ---- the gate

CourtGate::CourtGate(uint64_t per_peer, uint64_t node_wide)
    : per_peer_max_(per_peer), node_max_(node_wide), per_peer_(per_peer, 60), node_(node_wide, 60) {}

// An empty result means admitted; otherwise it holds the refusal text. The peer's own limit comes
// first, so a request refused there returns before the node-wide limiter is asked.
std::optional<std::string> CourtGate::admit(std::string_view peer, uint64_t now_secs) {
  switch (per_peer_.check(peer, now_secs)) {
    case dezuro::RateLimiter::Verdict::allowed:
      break;
    case dezuro::RateLimiter::Verdict::over_limit:
      return "rate limited \xE2\x80\x94 " + std::to_string(per_peer_max_) + " court requests per minute";
    case dezuro::RateLimiter::Verdict::table_full:
      return std::string("rate limited \xE2\x80\x94 too many peers this minute, try again later");
  }
  // All peers share the one key, which makes this limit count for the whole node.
  if (!node_.allow("node", now_secs))
    return "rate limited \xE2\x80\x94 " + std::to_string(node_max_) + " court requests per minute";
  return std::nullopt;
}

// ---- accepted self-disclosure challenges

std::optional<std::string> SeenChallenges::accept(const Hash32& digest, uint64_t from_height, uint64_t archive_from) {
  // Held across both the lookup and the insert, so of two identical challenges arriving together
  // only one is accepted.
  std::lock_guard lock(mu_);
  // Ranges that begin below the archive can no longer pass the coverage check.
  while (!by_from_.empty() && by_from_.begin()->first < archive_from) {
    // The digests are listed in the map node, so they must leave seen_ before that node is erased.
    // With archive_from 500, ranges from 480 and 499 go and one from 500 stays.
    for (const Hash32& d : by_from_.begin()->second) seen_.erase(d);
    by_from_.erase(by_from_.begin());
  }
  if (seen_.contains(digest)) return std::string(
      "this signed self-disclosure was already used \xE2\x80\x94 fetch a fresh challenge");
  // A full set refuses newcomers and evicts nothing, because a forgotten digest could be used a
  // second time.
  if (seen_.size() >= cap_) return std::string("too many recent self-disclosures, try again later");
  // Both containers must get the digest: seen_ answers the lookup, by_from_ finds it again when
  // its range falls below the archive.
  seen_.insert(digest);
  by_from_[from_height].push_back(digest);
  return std::nullopt;
}

size_t SeenChallenges::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace ormek_api::court
