// Public keys in their protobuf form, peer ids (multihashes), and node identities.
#include <sodium.h>

#include <algorithm>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/codec.hpp"
#include "vesk_p2p/identity.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ---------------------------------------------------------------- keys and peer ids

Bytes encode_public_key(const PublicKeyProto& key) {
  // These exact bytes feed PeerId::from_public_key, which embeds or hashes them as they are.
  // Writing the fields in another order would give the same key a different peer id.
  ProtoWriter w;
  w.varint(1, uint64_t(key.type));
  w.bytes(2, key.data);
  return w.take();
}

Bytes encode_ed25519_public_key(const std::array<uint8_t, 32>& key) {
  return encode_public_key({KeyType::Ed25519, Bytes(key.begin(), key.end())});
}

Result<PublicKeyProto, std::string> decode_public_key(ByteSpan encoded) {
  ProtoReader r(encoded);
  PublicKeyProto k;
  bool have_type = false, have_data = false;
  while (r.next()) {
    if (r.field() == 1 && r.is_varint()) {
      // The range is checked before the cast, so a value of 4 or more never becomes a KeyType.
      if (r.as_varint() > 3) return Err(std::string("unknown key type"));
      k.type = KeyType(r.as_varint());
      have_type = true;
    } else if (r.field() == 2 && r.is_bytes()) {
      k.data.assign(r.as_bytes().begin(), r.as_bytes().end());
      have_data = true;
    }
  }
  if (!r.ok() || !have_type || !have_data) return Err(std::string("malformed public key"));
  // The length can only be judged after the loop, because the data field may arrive before the
  // type field.
  if (k.type == KeyType::Ed25519 && k.data.size() != 32)
    return Err(std::string("Ed25519 public key must be 32 bytes"));
  return k;
}

namespace {
constexpr uint8_t kIdentityCode = 0x00;
constexpr uint8_t kSha256Code = 0x12;
// An encoded Ed25519 key takes 2 bytes for the type and 2 + 32 for the data, 36 in all, so it fits
// and is carried whole inside the peer id.
constexpr size_t kMaxInlineKeyLength = 42;
}  // namespace

Result<PeerId, std::string> PeerId::from_bytes(ByteSpan mh) {
  auto code = read_uvarint(mh);
  if (code.status != VarintStatus::Ok) return Err(std::string("invalid multihash"));
  auto len = read_uvarint(mh.subspan(code.length));
  if (len.status != VarintStatus::Ok) return Err(std::string("invalid multihash"));
  // Both varints were read from `mh`, so this cannot go below zero. For a 34-byte sha2-256
  // multihash it gives 34 - 1 - 1 = 32. Requiring the declared length to equal it refuses trailing
  // bytes as well as truncated input.
  size_t body = mh.size() - code.length - len.length;
  if (len.value != body) return Err(std::string("invalid multihash length"));
  if (code.value == kIdentityCode) {
    if (body > kMaxInlineKeyLength) return Err(std::string("identity multihash too long"));
  } else if (code.value == kSha256Code) {
    if (body != 32) return Err(std::string("invalid sha2-256 multihash"));
  } else {
    return Err(std::string("unsupported multihash code"));
  }
  // Minimal varints: a 1-byte code and length and at most a 42-byte body.
  if (mh.size() > kMaxPeerIdBytes) return Err(std::string("invalid multihash length"));
  PeerId p;
  p.assign(mh);
  return p;
}

Result<PeerId, std::string> PeerId::parse(std::string_view text) {
  if (text.empty()) return Err(std::string("empty peer id"));
  if (text.size() > kMaxPeerIdText) return Err(std::string("invalid peer id: too long"));
  // The prefix cannot clash with the base58 form: there, identity ids begin with '1' and sha2-256
  // ids with "Qm".
  if (text[0] == 'b') {  // CIDv1, base32: 0x01, libp2p-key 0x72, multihash
    auto raw = base32_decode(text.substr(1));
    // The size test comes first because the two index reads depend on it.
    if (!raw || raw->size() < 3 || (*raw)[0] != 0x01 || (*raw)[1] != 0x72)
      return Err(std::string("invalid peer id"));
    return from_bytes(ByteSpan(*raw).subspan(2));
  }
  auto raw = base58_decode(text);
  if (!raw) return Err(std::string("invalid base58 peer id"));
  return from_bytes(*raw);
}

PeerId PeerId::from_public_key(ByteSpan encoded_key) {
  Bytes mh;
  if (encoded_key.size() <= kMaxInlineKeyLength) {
    mh.push_back(kIdentityCode);
    put_uvarint(mh, encoded_key.size());
    vesk_core::append(mh, encoded_key);
  } else {
    // Long keys (RSA, ECDSA) are named by the sha2-256 of their encoding.
    mh.push_back(kSha256Code);
    mh.push_back(32);
    // One code byte, one length byte and a 32-byte digest make 34; the digest is written at offset
    // 2.
    mh.resize(34);
    crypto_hash_sha256(mh.data() + 2, encoded_key.data(), encoded_key.size());
  }
  PeerId p;
  p.assign(mh);
  return p;
}

PeerId PeerId::random() {
  // The random bytes take the place of a public key, so nobody holds a matching secret key. This
  // suits uses that need only an id.
  return from_ed25519(vesk_core::os_random_array<32>());
}

std::optional<Bytes> PeerId::embedded_public_key() const {
  ByteSpan mh = bytes();
  // A sha2-256 id holds just a digest, from which the key cannot be recovered, so it yields
  // nullopt. The size test guards both the index and the subspan below.
  if (mh.size() < 2 || mh[0] != kIdentityCode) return std::nullopt;
  auto len = read_uvarint(mh.subspan(1));
  if (len.status != VarintStatus::Ok) return std::nullopt;
  return Bytes(mh.begin() + 1 + len.length, mh.end());
}

vesk_sqisign::ed25519::KeyPair keypair_from_seed(ByteSpan seed) {
  // Hashing first lets a seed of any length produce a secret of fixed size, and the same seed
  // leads to the same key pair and peer id.
  auto secret = vesk_blake3::hash(seed);
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(secret);
  // The intermediate secret is wiped once the pair is derived; the returned pair still has to be
  // protected by the caller.
  vesk_core::secure_wipe(secret);
  return kp;
}

std::string peer_id_string(ByteSpan seed) {
  return PeerId::from_ed25519(keypair_from_seed(seed).public_key).to_base58();
}

}  // namespace vesk_p2p
