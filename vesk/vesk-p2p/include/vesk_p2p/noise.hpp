// Noise_XX_25519_ChaChaPoly_SHA256 (the Noise framework's XX pattern) and the libp2p
// handshake payload that binds the Noise static key to the peer's identity key.
// A handshake object belongs to one connection; it is not thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_p2p/identity.hpp"

namespace vesk_p2p::noise {

inline constexpr char kProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
// Largest Noise transport message (ciphertext incl. 16-byte tag) and its plaintext.
inline constexpr size_t kMaxMessage = 65535;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxPlaintext = kMaxMessage - kTagSize;
// Signed together with the Noise static public key by the identity key.
inline constexpr char kStaticKeyPrefix[] = "noise-libp2p-static-key:";

using Key32 = std::array<uint8_t, 32>;

struct DhKeyPair {
  Key32 secret{};
  Key32 public_key{};
  ~DhKeyPair() { vesk_core::secure_wipe(secret); }
  static DhKeyPair generate();
  static DhKeyPair from_secret(const Key32& secret);
};

// One direction of transport encryption: ChaCha20-Poly1305 (IETF) with a 64-bit
// little-endian counter nonce.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& k) : k_(k), has_key_(true) {}
  ~CipherState() { vesk_core::secure_wipe(k_); }
  CipherState(const CipherState&) = default;
  CipherState& operator=(const CipherState&) = default;
  bool has_key() const { return has_key_; }
  // Appends ciphertext||tag (or the plaintext when no key is set) to `out`.
  void encrypt(ByteSpan ad, ByteSpan plaintext, Bytes& out);
  // Appends the plaintext to `out`; false when authentication fails.
  bool decrypt(ByteSpan ad, ByteSpan ciphertext, Bytes& out);
  uint64_t nonce() const { return n_; }

 private:
  Key32 k_{};
  bool has_key_ = false;
  uint64_t n_ = 0;
};

// The XX handshake: initiator writes messages 1 and 3, the responder message 2.
class Handshake {
 public:
  // `ephemeral` is for known-answer tests; normally generated.
  Handshake(bool initiator, const DhKeyPair& static_key, ByteSpan prologue = {},
            std::optional<Key32> ephemeral_secret = std::nullopt);
  ~Handshake();

  // Produces the next handshake message carrying `payload`.
  Bytes write_message(ByteSpan payload);
  // Consumes the peer's next message and returns its payload, or nullopt when it is
  // malformed or fails to authenticate.
  std::optional<Bytes> read_message(ByteSpan message);

  bool finished() const { return step_ >= 3; }
  bool is_initiator() const { return initiator_; }
  const Key32& remote_static() const { return rs_; }
  const Key32& handshake_hash() const { return h_; }
  // After the third message: (send, receive) transport ciphers.
  std::pair<CipherState, CipherState> split() const;

 private:
  void mix_hash(ByteSpan data);
  void mix_key(ByteSpan ikm);
  bool dh(const Key32& secret, const Key32& pub, Key32& out);
  void encrypt_and_hash(ByteSpan pt, Bytes& out);
  bool decrypt_and_hash(ByteSpan ct, Bytes& out);

  bool initiator_;
  int step_ = 0;
  Key32 ck_{}, h_{};
  CipherState cs_;
  DhKeyPair s_, e_;
  Key32 rs_{}, re_{};
  std::optional<Key32> fixed_e_;
};

// The libp2p handshake payload: the identity key and its signature over
// kStaticKeyPrefix || noise static public key.
Bytes make_payload(ByteSpan encoded_identity_key, ByteSpan signature);
struct VerifiedPayload {
  PeerId peer;
  std::array<uint8_t, 32> ed25519_key{};
};
// Checks the payload against the remote Noise static key. Errors name the reason.
vesk_core::Result<VerifiedPayload, std::string> verify_payload(ByteSpan payload,
                                                               const Key32& remote_static);

}  // namespace vesk_p2p::noise
