// Peer identity: Ed25519 keys in the libp2p PublicKey protobuf, peer ids (identity
// multihash of the encoded key when it is at most 42 bytes, else sha2-256), their
// base58btc text. Pure values; thread-safe.
#pragma once

#include <array>
#include <algorithm>
#include <compare>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_p2p/codec.hpp"

namespace vesk_p2p {

// Longest peer id: an identity multihash (code, length) of a 42-byte encoded key.
inline constexpr size_t kMaxPeerIdBytes = 44;
// Longest text form accepted by PeerId::parse (base58 of 44 bytes is at most 61
// characters; base32 CIDs are longer): decoding costs the square of the length.
inline constexpr size_t kMaxPeerIdText = 128;

// The libp2p KeyType enum.
enum class KeyType : uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

struct PublicKeyProto {
  KeyType type = KeyType::Ed25519;
  Bytes data;
};
// Deterministic encoding: field 1 (type) then field 2 (data).
Bytes encode_public_key(const PublicKeyProto& key);
Bytes encode_ed25519_public_key(const std::array<uint8_t, 32>& key);
vesk_core::Result<PublicKeyProto, std::string> decode_public_key(ByteSpan encoded);

// A peer id: the multihash bytes, held inline (at most kMaxPeerIdBytes), so that a
// copy, as every event and table entry naming a peer makes, costs no allocation (and
// no free on the thread that drops it). Ordered and hashable for maps.
class PeerId {
 public:
  PeerId() = default;
  // From multihash bytes; checks it is identity (<= 42 byte digest) or sha2-256.
  static vesk_core::Result<PeerId, std::string> from_bytes(ByteSpan multihash);
  // From base58btc text ("12D3Koo...", "Qm...") or a CIDv1 in base32 ("bafz...").
  static vesk_core::Result<PeerId, std::string> parse(std::string_view text);
  // From an encoded PublicKey protobuf: identity multihash up to 42 bytes, else
  // sha2-256 of the encoded key.
  static PeerId from_public_key(ByteSpan encoded_key);
  static PeerId from_ed25519(const std::array<uint8_t, 32>& key) {
    return from_public_key(encode_ed25519_public_key(key));
  }
  // A random id (identity multihash of a random Ed25519-shaped key), for messages
  // without an author.
  static PeerId random();

  // The multihash bytes; the view lives as long as this PeerId.
  ByteSpan bytes() const { return ByteSpan(mh_.data(), len_); }
  // The same bytes, copied.
  Bytes to_bytes() const { return Bytes(mh_.data(), mh_.data() + len_); }
  std::string to_base58() const { return base58_encode(bytes()); }
  bool empty() const { return len_ == 0; }
  // For identity multihashes: the embedded encoded public key.
  std::optional<Bytes> embedded_public_key() const;

  std::strong_ordering operator<=>(const PeerId& o) const {
    size_t n = std::min(len_, o.len_);
    int c = n ? std::memcmp(mh_.data(), o.mh_.data(), n) : 0;
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return len_ <=> o.len_;
  }
  bool operator==(const PeerId& o) const {
    return len_ == o.len_ && (len_ == 0 || std::memcmp(mh_.data(), o.mh_.data(), len_) == 0);
  }

 private:
  void assign(ByteSpan b) {
    std::memcpy(mh_.data(), b.data(), b.size());
    len_ = static_cast<uint8_t>(b.size());
  }
  std::array<uint8_t, kMaxPeerIdBytes> mh_{};
  uint8_t len_ = 0;
};

struct PeerIdHash {
  size_t operator()(const PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(vesk_core::as_chars(p.bytes()));
  }
};

}  // namespace vesk_p2p

template <>
struct std::hash<vesk_p2p::PeerId> : vesk_p2p::PeerIdHash {};

#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {

// The node key: the Ed25519 secret seed is the BLAKE3 hash of `seed` (any length),
// so the same seed always gives the same key pair.
vesk_sqisign::ed25519::KeyPair keypair_from_seed(ByteSpan seed);
// The base58 peer id of keypair_from_seed(seed).
std::string peer_id_string(ByteSpan seed);

}  // namespace vesk_p2p
