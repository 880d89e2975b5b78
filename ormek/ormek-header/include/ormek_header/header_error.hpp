// SigScheme and HeaderError: the result of every header check. to_string() is the display
// text the system shows; debug_string() the field-by-field form of operator lines.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ormek_header {

enum class SigScheme : uint8_t { SqiSign5 = 0, Dilithium5 = 1, Ed25519Hot = 2, HybridSqiEd25519 = 3 };

inline constexpr std::array<std::string_view, 4> kSigSchemeNames = {"SqiSign5", "Dilithium5", "Ed25519Hot",
                                                                    "HybridSqiEd25519"};
constexpr std::string_view sig_scheme_name(SigScheme s) noexcept { return kSigSchemeNames[size_t(s)]; }

struct HeaderError {
  enum class Kind : uint8_t {
    WrongVersion = 0,
    UnknownExtension = 1,
    WrongNetwork = 2,
    SigLengthMismatch = 3,
    VdfInputMismatch = 4,
    ShieldedPoolRootMissing = 5,
    ShieldedPoolRootPremature = 6,
    NonceLengthMismatch = 7,
    ProducerSigInvalid = 8,
    ProducerPubkeyUnavailable = 9,
  };
  Kind kind = Kind::ProducerSigInvalid;
  // Fields by variant: WrongVersion {expected, got}; UnknownExtension {kind_u16 in
  // expected}; WrongNetwork {net_expected, net_got}; SigLengthMismatch {scheme, expected,
  // got}; ShieldedPoolRoot* {height, activation}; NonceLengthMismatch {expected, got};
  // ProducerPubkeyUnavailable {scheme}.
  uint64_t expected = 0;
  uint64_t got = 0;
  std::array<uint8_t, 8> net_expected{};
  std::array<uint8_t, 8> net_got{};
  SigScheme scheme = SigScheme::SqiSign5;
  uint64_t height = 0;
  uint64_t activation = 0;

  static HeaderError wrong_version(uint16_t expected, uint16_t got);
  static HeaderError unknown_extension(uint16_t kind);
  static HeaderError wrong_network(const std::array<uint8_t, 8>& expected, const std::array<uint8_t, 8>& got);
  static HeaderError sig_length_mismatch(SigScheme scheme, size_t expected, size_t got);
  static HeaderError vdf_input_mismatch();
  static HeaderError shielded_pool_root_missing(uint64_t height, uint64_t activation);
  static HeaderError shielded_pool_root_premature(uint64_t height, uint64_t activation);
  static HeaderError nonce_length_mismatch(size_t expected, size_t got);
  static HeaderError producer_sig_invalid();
  static HeaderError producer_pubkey_unavailable(SigScheme scheme);

  // The display text, e.g. "wrong header version: expected 0, got 3".
  std::string to_string() const;
  // The debug form, e.g. "WrongVersion { expected: 0, got: 3 }".
  std::string debug_string() const;

  bool operator==(const HeaderError&) const = default;
};

}  // namespace ormek_header
