// The DNS tip anchor: a TXT record ("v=ormek1; t=tip; h=...; d=...; s=...; k=...; b=...;
// e=...") in which the chain's operators publish the current tip (or the genesis) signed
// with SQIsign. The dashboard decodes it and verifies the signature with its configured
// anchor key; fetching the record and the freshness checks are the caller's. Pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_dns_anchor {

struct DnsAnchor {
  std::string record_type;  // "tip" or "genesis"
  uint64_t height = 0;
  std::string digest;     // 64 characters
  std::string signature;  // base64
  std::string key_id;     // 16 characters
  std::optional<std::string> block_hash;
  std::optional<uint64_t> epoch;
};

// Signed message: block hash (32) || digest (32) || height le64 || epoch le64.
inline constexpr size_t kSignedMessageBytes = 80;

struct AnchorError {
  enum class Kind {
    MissingField, UnknownVersion, UnknownRecordType, InvalidHeight, BadDigestLength, SignatureTooShort,
    BadKeyIdLength, BadBlockHashLength, InvalidEpoch, NotSigned, BadSignatureBase64, SqiSignError
  };
  Kind kind;
  std::string text;    // the key, the offending value, or the verifier's message
  size_t length = 0;   // for the length variants
  // The message shown to the user.
  std::string to_string() const;
};

// Parses the record text (quotes already trimmed by the caller); checks in the order
// v, t, h, d, s, k, then b and e when present.
vesk_core::Result<DnsAnchor, AnchorError> decode(std::string_view text);
// The 80-byte signed message; errors as verify_signed_anchor's steps 1-3.
vesk_core::Result<vesk_core::Bytes, AnchorError> signed_message(const DnsAnchor& anchor);
// true: valid for `public_key`; false: well formed but does not verify.
vesk_core::Result<bool, AnchorError> verify_signed_anchor(const DnsAnchor& anchor, vesk_core::ByteSpan public_key);
// Standard base64 with canonical padding; nothing on any deviation.
std::optional<vesk_core::Bytes> decode_base64(std::string_view text);

}  // namespace ormek_dns_anchor
