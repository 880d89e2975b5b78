// Wallet secrets: derive_secret and its schemes, the word list, new phrases, addresses.
#include "ormek_top_wallet/wallet_phrase.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ormek_oauth/oauth.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "files/wallet_text.hpp"

namespace ormek_top::wallet_phrase {


std::string wallet_dir_in(const std::string& home) { return home + "/.vesk"; }
std::string key_path_in(const std::string& home) { return home + "/.vesk/" + std::string(kKeyFile); }
std::string phrase_path_in(const std::string& home) { return home + "/.vesk/" + std::string(kPhraseFile); }

// A prefix is matched without regard to ASCII case and decides before the words are counted. "v1:"
// and "v2:" are cut off and the rest trimmed, but "mm2:" selects V2 and stays part of the text.
// With no prefix, 11 words give V1 and 12 give V2. The text is not trimmed first, so a leading
// space hides a prefix.
PhraseScheme scheme_for(std::string_view t) {
  using K = PhraseScheme::Kind;
  if (text::starts_with_ascii_ci(t, "v1:")) return {K::V1, std::string(vesk_core::trim_unicode_whitespace(t.substr(3)))};
  if (text::starts_with_ascii_ci(t, "v2:")) return {K::V2, std::string(vesk_core::trim_unicode_whitespace(t.substr(3)))};
  if (text::starts_with_ascii_ci(t, "mm2:")) return {K::V2, std::string(t)};
  return {text::split_words(t).size() >= 12 ? K::V2 : K::V1, std::string(t)};
}

// No value means the prefix is absent. "v3:" with nothing after it gives an empty string instead,
// so derive_secret still takes the V3 path for it.
std::optional<std::string> v3_words(std::string_view text) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(text);
  if (!text::starts_with_ascii_ci(t, "v3:")) return std::nullopt;
  return std::string(vesk_core::trim_unicode_whitespace(t.substr(3)));
}

// V3 is tried first and its failure is final: text marked "v3:" never falls through to the older
// schemes.
Result<Secret> derive_secret(std::string_view input) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(input);
  if (auto words = v3_words(t)) {
    auto v3 = ormek_wallet_phrase::derive_v3(*words, "");
    // Wiped before the result is examined, so the error return leaves no copy of the words here
    // either.
    vesk_core::secure_wipe(words->data(), words->size());
    if (!v3.ok()) return vesk_core::Err(v3.error().to_string());
    return *v3;
  }
  // The older schemes (hex key, V1, V2) have one owner, the phrase library; only the texts
  // of its two failures differ here.
  auto older = ormek_wallet_phrase::legacy(t);
  if (!older.ok()) {
    const auto& e = older.error();
    if (e.kind == ormek_wallet_phrase::PhraseError::Kind::KeyStretching) return vesk_core::Err("argon2: " + e.message);
    return vesk_core::Err(std::string("the recovery phrase is empty"));
  }
  return older->secret;
}

// Parsed once, on the first call, and shared afterwards. A caller never sees an empty list, which
// generate_phrase needs because it divides by the size.
const std::vector<std::string>& wordlist() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(ormek_wallet_phrase::ormek_wordlist_json(), ec);
    const bool ok = !ec && v.is_array();
    if (ok) {
      for (const auto& item : v.as_array()) {
        if (!item.is_string()) {
          // One entry that is not a string discards the whole list, so a shortened list is never
          // used.
          w.clear();
          break;
        }
        w.emplace_back(item.as_string());
      }
    }
    if (w.empty()) {
      std::fputs("embedded wordlist.json is valid\n", stderr);
      std::abort();
    }
    return w;
  }();
  return words;
}

std::string generate_phrase() {
  const auto& list = wordlist();
  const uint64_t n = list.size();
  // The largest multiple of n that fits in 32 bits. Draws at or above it are thrown away, since
  // they would make the first words likelier. With n = 1000 the remainder is 296, so draws from
  // 4294967000 up are redrawn.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  std::vector<size_t> picked;
  while (picked.size() < 12) {
    // Each 32-byte block gives eight little-endian draws, so twelve words take at least two
    // blocks.
    auto bytes = ormek_oauth::rand32();
    for (size_t k = 0; k < 8 && picked.size() < 12; ++k) {
      const uint32_t v = uint32_t(bytes[4 * k]) | uint32_t(bytes[4 * k + 1]) << 8 | uint32_t(bytes[4 * k + 2]) << 16 |
                         uint32_t(bytes[4 * k + 3]) << 24;
      if (v < limit) picked.push_back(size_t(v % n));
    }
    vesk_core::secure_wipe(bytes);
  }
  std::string out;
  for (size_t i = 0; i < picked.size(); ++i) {
    if (i) out += ' ';
    out += list[picked[i]];
  }
  // The indices spell the phrase as surely as the words do. The returned string is the caller's to
  // wipe.
  vesk_core::secure_wipe(picked.data(), picked.size() * sizeof(size_t));
  return out;
}

// The secret serves as an Ed25519 seed, and the address is the public key in hex, so the same
// secret gives the same address every time.
std::string address_of(const Secret& secret) {
  const auto pair = vesk_sqisign::ed25519::keypair_from_seed(secret.bytes);
  return vesk_core::hex_encode(pair.public_key);
}

void adopt_windows_home() {}

}  // namespace ormek_top::wallet_phrase
