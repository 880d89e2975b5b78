// The request bodies of the shielded submission routes, and the reader of the proof
// upload frame that the "/bin" routes take instead of a JSON body.
//
// Frame layout: "ORP1" (4 bytes), L (u32 little-endian), L bytes of JSON metadata (an
// object: the request's members without `proof`), then the proof, raw, at least 1 byte.
//
// Decoding follows the API's JSON body rules: members by exact name in any order,
// unknown members skipped, a repeated member refused, amounts as decimal strings (a
// JSON number refused), or the members by position in an array. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/result.hpp"

namespace ormek_api::shielded {

using u128 = unsigned __int128;

struct RegisterRequest {
  std::string wallet, pk_shield, pk_encrypt;
  u128 fee = 0;
  std::string sig;
  std::optional<std::string> pk_sqi, sqi_pop;
  uint64_t req_nonce = 0;
  bool operator==(const RegisterRequest&) const = default;
};

struct ShieldRequest {
  std::string from;
  u128 amount = 0;
  std::string cm;
  u128 fee = 0;
  std::string sig;
  uint64_t req_nonce = 0;
  std::optional<std::string> note_ciphertext, blinding, pk_shield;
  bool operator==(const ShieldRequest&) const = default;
};

struct ShieldedSendRequest {
  std::string anchor, nullifier;
  std::vector<std::string> extra_nullifiers;
  std::vector<std::string> cm_outs;
  u128 fee = 0;
  std::string proof;  // hex on the JSON route; empty from an upload frame
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const ShieldedSendRequest&) const = default;
};

struct UnshieldRequest {
  std::string to;
  u128 amount = 0;
  std::string anchor, nullifier;
  std::vector<std::string> cm_outs;
  std::string proof;  // hex on the JSON route; empty from an upload frame
  u128 fee = 0;
  std::vector<std::optional<std::string>> note_ciphertexts;
  bool operator==(const UnshieldRequest&) const = default;
};

namespace request_codec {
using vesk_codec::AmountU128;
using vesk_codec::List;
using vesk_codec::Optional;
using vesk_codec::Presence;
using vesk_codec::Text;
using vesk_codec::U64;
using OptText = Optional<Text>;
}  // namespace request_codec

#define ORMEK_SHIELDED_FIELD(T, m, C, ...) vesk_codec::field<&T::m, C>(#m __VA_OPT__(, ) __VA_ARGS__)

constexpr auto vesk_codec_describe(vesk_codec::Tag<RegisterRequest>) {
  using T = RegisterRequest;
  using namespace request_codec;
  return vesk_codec::record<T>(
      "RegisterRequest", ORMEK_SHIELDED_FIELD(T, wallet, Text), ORMEK_SHIELDED_FIELD(T, pk_shield, Text),
      ORMEK_SHIELDED_FIELD(T, pk_encrypt, Text), ORMEK_SHIELDED_FIELD(T, fee, AmountU128, Presence::Defaulted),
      ORMEK_SHIELDED_FIELD(T, sig, Text), ORMEK_SHIELDED_FIELD(T, pk_sqi, OptText, Presence::OptionalNamed),
      ORMEK_SHIELDED_FIELD(T, sqi_pop, OptText, Presence::OptionalNamed), ORMEK_SHIELDED_FIELD(T, req_nonce, U64));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldRequest>) {
  using T = ShieldRequest;
  using namespace request_codec;
  return vesk_codec::record<T>(
      "ShieldRequest", ORMEK_SHIELDED_FIELD(T, from, Text), ORMEK_SHIELDED_FIELD(T, amount, AmountU128),
      ORMEK_SHIELDED_FIELD(T, cm, Text), ORMEK_SHIELDED_FIELD(T, fee, AmountU128, Presence::Defaulted),
      ORMEK_SHIELDED_FIELD(T, sig, Text), ORMEK_SHIELDED_FIELD(T, req_nonce, U64),
      ORMEK_SHIELDED_FIELD(T, note_ciphertext, OptText, Presence::OptionalNamed),
      ORMEK_SHIELDED_FIELD(T, blinding, OptText, Presence::OptionalNamed),
      ORMEK_SHIELDED_FIELD(T, pk_shield, OptText, Presence::OptionalNamed));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<ShieldedSendRequest>) {
  using T = ShieldedSendRequest;
  using namespace request_codec;
  return vesk_codec::record<T>(
      "ShieldedSendRequest", ORMEK_SHIELDED_FIELD(T, anchor, Text), ORMEK_SHIELDED_FIELD(T, nullifier, Text),
      ORMEK_SHIELDED_FIELD(T, extra_nullifiers, List<Text>, Presence::Defaulted),
      ORMEK_SHIELDED_FIELD(T, cm_outs, List<Text>), ORMEK_SHIELDED_FIELD(T, fee, AmountU128),
      ORMEK_SHIELDED_FIELD(T, proof, Text),
      ORMEK_SHIELDED_FIELD(T, note_ciphertexts, List<OptText>, Presence::Defaulted));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<UnshieldRequest>) {
  using T = UnshieldRequest;
  using namespace request_codec;
  return vesk_codec::record<T>(
      "UnshieldRequest", ORMEK_SHIELDED_FIELD(T, to, Text), ORMEK_SHIELDED_FIELD(T, amount, AmountU128),
      ORMEK_SHIELDED_FIELD(T, anchor, Text), ORMEK_SHIELDED_FIELD(T, nullifier, Text),
      ORMEK_SHIELDED_FIELD(T, cm_outs, List<Text>), ORMEK_SHIELDED_FIELD(T, proof, Text),
      ORMEK_SHIELDED_FIELD(T, fee, AmountU128, Presence::Defaulted),
      ORMEK_SHIELDED_FIELD(T, note_ciphertexts, List<OptText>, Presence::Defaulted));
}

#undef ORMEK_SHIELDED_FIELD

inline constexpr std::string_view kUploadMagic = "ORP1";
inline constexpr size_t kUploadHeaderBytes = 8;

// The proof text of a JSON route: every leading "0x" dropped, then hex of either case
// (empty allowed). None when it is not hex.
std::optional<std::vector<uint8_t>> proof_from_hex(std::string_view text);

// Reads an upload frame whose metadata decodes as T; on failure one of the reader's six
// client texts. The proof bytes are copied out of `body`.
template <class T>
vesk_core::Result<std::pair<T, std::vector<uint8_t>>, std::string> split_proof_upload(std::span<const uint8_t> body);

// The metadata checks the reader shares between request types: the metadata object with
// `proof` added as "", as JSON text, and the proof's offset; or the client text.
vesk_core::Result<std::pair<std::string, size_t>, std::string> upload_metadata(std::span<const uint8_t> body);

// The metadata with `"proof":""` spliced in before its closing brace, and the proof's
// offset; none when the frame's header fails or the text cannot end an object.
std::optional<std::pair<std::string, size_t>> upload_metadata_spliced(std::span<const uint8_t> body);

template <class T>
vesk_core::Result<std::pair<T, std::vector<uint8_t>>, std::string> split_proof_upload(std::span<const uint8_t> body) {
  // The request is read straight from the sent text with the empty proof spliced in. The
  // typed reader refuses what the generic reading would refuse or rewrite (bad JSON, a
  // proof member, a repeated field), so any failure goes the generic way, which words it.
  if (auto spliced = upload_metadata_spliced(body)) {
    if (auto request = vesk_codec::from_json<T>(std::string_view(spliced->first)); request.ok()) {
      std::vector<uint8_t> proof(body.begin() + std::ptrdiff_t(spliced->second), body.end());
      return std::make_pair(std::move(*request), std::move(proof));
    }
  }
  auto meta = upload_metadata(body);
  if (!meta.ok()) return vesk_core::Err(std::move(meta).error());
  auto request = vesk_codec::from_json<T>(std::string_view(meta->first));
  if (!request.ok()) return vesk_core::Err(std::string("upload metadata is missing or has malformed fields"));
  std::vector<uint8_t> proof(body.begin() + std::ptrdiff_t(meta->second), body.end());
  return std::make_pair(std::move(*request), std::move(proof));
}

}  // namespace ormek_api::shielded
