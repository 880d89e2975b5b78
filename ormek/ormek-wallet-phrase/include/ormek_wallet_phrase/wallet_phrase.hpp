// Wallet recovery phrases: turns what a person types to open a wallet (BIP-39 words,
// an older pass phrase, a raw 64-digit hex key, optionally a password) into 32-byte
// wallet secrets. Four schemes, all of which must keep giving the same secrets:
//   HexKey (0)  64 hex digits, optional "0x"/"0X"       -> the 32 bytes they spell
//   V1     (1)  at most 11 words, or "v1:" + phrase    -> SHA3-256 of the phrase
//   V2     (2)  12+ words, "v2:" + phrase, "mm2:..."  -> Argon2id (16 MiB, 1 lane)
//   V3     (3)  BIP-39 words (+ password), "v3:" words -> Argon2id (64 MiB, 4 lanes) of
//                                                         the BIP-39 seed
// Texts and passwords are UTF-8. All functions are pure and thread-safe; the word list
// is built once, on first use, behind a thread-safe one-time initialiser.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_wallet_phrase {

// Fixed-size secret bytes, wiped on release.
template <size_t N>
struct WipedArray {
  std::array<uint8_t, N> bytes{};
  WipedArray() = default;
  WipedArray(const WipedArray&) = default;
  WipedArray& operator=(const WipedArray&) = default;
  ~WipedArray() { vesk_core::secure_wipe(bytes); }
  bool operator==(const WipedArray&) const = default;
};
using Secret32 = WipedArray<32>;
using Seed64 = WipedArray<64>;

// Entropy of a BIP-39 phrase: 16, 20, 24, 28 or 32 bytes. Wiped on release.
struct Entropy {
  std::array<uint8_t, 32> bytes{};
  size_t size = 0;
  Entropy() = default;
  Entropy(const Entropy&) = default;
  Entropy& operator=(const Entropy&) = default;
  ~Entropy() { vesk_core::secure_wipe(bytes); }
  vesk_core::ByteSpan span() const noexcept { return {bytes.data(), size}; }
};

enum class Kind : uint8_t { HexKey = 0, V1 = 1, V2 = 2, V3 = 3 };

// One possible wallet secret.
struct Candidate {
  Kind kind = Kind::HexKey;
  Secret32 secret;
};

// Why an input gives no secret. to_string() is the text shown to the user.
struct PhraseError {
  enum class Kind { Empty, WrongWordCount, NotAWord, ChecksumMismatch, PasswordNeedsV3, KeyStretching };
  Kind kind = Kind::Empty;
  size_t count = 0;                          // WrongWordCount: the number of words
  std::string word;                          // NotAWord: the word, lower-cased
  size_t position = 0;                       // NotAWord: counted from 1
  std::shared_ptr<const PhraseError> inner;  // PasswordNeedsV3
  std::string message;                       // KeyStretching: Argon2's own text

  std::string to_string() const;
};

template <class T>
using PhraseResult = vesk_core::Result<T, PhraseError>;

inline constexpr std::string_view V2_SALT = "dn4-lark-sopho-m3q8w";
inline constexpr std::string_view V3_SALT = "pq7-tide-rumba-k9x2z";
inline constexpr uint32_t V2_MEMORY_KIB = 16384;
inline constexpr uint32_t V3_MEMORY_KIB = 65536;

// The words of a text: split at runs of Unicode white space, each piece lower-cased
// with the full Unicode mapping; punctuation stays part of its word. (Internal.)
std::vector<std::string> canonical_words(std::string_view text);

namespace english {
// The published BIP-39 English word list as one text: 2048 words in their published
// (byte) order, each ended by a line feed; 13,116 bytes.
extern const std::string_view W;
}  // namespace english

// english::W split into its words, once, on first use (thread-safe).
const std::vector<std::string_view>& english_words();

// The word list new wallet phrases are drawn from, as its JSON array text (2159 words: the
// English list with a few words swapped, then this chain's own). Its words are plain
// lower-case ASCII between double quotes.
std::string_view ormek_wordlist_json() noexcept;

PhraseResult<Entropy> bip39_entropy(std::string_view text);
// The BIP-39 words of the entropy (its size one of the five), single spaces between;
// bip39_entropy of them gives the entropy back.
std::string bip39_words(const Entropy& entropy);
// PBKDF2-HMAC-SHA512 (2048 rounds) of the NFKD of the canonical words joined by single
// spaces, salted with "mnemonic" + NFKD(password).
PhraseResult<Seed64> bip39_seed(std::string_view text, std::string_view password);
PhraseResult<Secret32> derive_v3(std::string_view text, std::string_view password);
// SHA3-256 of the text's bytes, unchanged.
Secret32 derive_v1(std::string_view text);
// The one candidate of the older schemes (HexKey, V1 or V2).
PhraseResult<Candidate> legacy(std::string_view text);
// Argon2id, version 0x13, 3 passes, no secret, no associated data, 32-byte output.
// (Internal.)
PhraseResult<Secret32> argon2id(vesk_core::ByteSpan input, std::string_view salt, uint32_t memory_kib,
                                uint32_t lanes);
// The candidates to offer for an imported input, in order of preference. A password
// counts as present only when it is not empty.
PhraseResult<std::vector<Candidate>> candidates(std::string_view text, std::string_view password);

}  // namespace ormek_wallet_phrase
