// Note encryption: the fixed-size note plaintexts of both pool generations, their sealing
// to a recipient's X25519 key as a view-tagged envelope text, the one-byte ownership
// pre-check, trial opening, note memos, the encryption identity of a wallet seed and the
// text form of a v1 shielded address.
//
// Plaintext layouts (integers little-endian):
//   v1  538 bytes: "ORMEKNT2" | value u64 | blinding u64 | memo len u16 | memo 512
//   v1   24 bytes: "ORMEKNT1" | value u64 | blinding u64   (opened, never written)
//   v7  562 bytes: "ORMEKNT7" | value u64 | blinding 4 x u64 | memo len u16 | memo 512
// Tagged envelope text: {"v":1,"suite":"...","eph_pk":"..","ct":"..",["kem_ct":"..",]"vt":"xx"}
//
// Everything is a pure function of its inputs except sealing, which draws a fresh
// ephemeral key from the OS. Thread-safe. Plaintext buffers are wiped before release.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_shield/field.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace ormek_shield::note_cipher {

using vesk_swarm_secret::SealedEnvelope;
using vesk_swarm_secret::SecretIdentity;

inline constexpr size_t kMemoBytes = 512;
inline constexpr size_t kPlaintextV1Len = 538;
inline constexpr size_t kPlaintextLegacyLen = 24;
inline constexpr size_t kPlaintextV7Len = 562;
inline constexpr std::string_view kMagicV1 = "ORMEKNT2";
inline constexpr std::string_view kMagicLegacy = "ORMEKNT1";
inline constexpr std::string_view kMagicV7 = "ORMEKNT7";
inline constexpr std::string_view kEncKeyDomain = "ormek-shielded-enc-key-v1";

struct CipherError {
  enum class Kind { NoteModel, BadPublicKey, MalformedPlaintext, NotForUs, BadAddress, MemoTooLong, MemoRefused };
  Kind kind = Kind::MalformedPlaintext;
  note_v1::NoteError note{note_v1::NoteError::Kind::NonCanonical};  // NoteModel
  std::string text;  // BadPublicKey, BadAddress, MemoRefused
  size_t len = 0;    // MemoTooLong
  size_t limit = 0;  // MemoTooLong

  static CipherError of(Kind k) { CipherError e; e.kind = k; return e; }
  // "bad encryption public key: {}", "malformed note plaintext", "ciphertext is not for
  // us", "bad address encoding: {}", "memo is {} bytes; the limit is {}", "memo refused:
  // {}", or the note error's own text.
  std::string message() const;
  friend bool operator==(const CipherError&, const CipherError&) = default;
};

template <class T>
using CipherResult = vesk_core::Result<T, CipherError>;

// A memo as carried inside a plaintext: `len` meaningful bytes (at most 512) of the
// vesk_memo encoding. A memo read from a plaintext keeps all 512 bytes as sent.
struct Memo {
  std::array<uint8_t, kMemoBytes> bytes{};
  uint16_t len = 0;

  // MemoTooLong for a text (or encoding) above 512 bytes, MemoRefused for a hazardous
  // character; the empty text gives the empty memo.
  static CipherResult<Memo> from_text(std::string_view text);
  // Safe text for people; never fails (an undecodable memo shows as empty).
  std::string display_text() const;
  friend bool operator==(const Memo&, const Memo&) = default;
};

struct NotePlaintext {
  uint64_t value = 0;
  Felt blinding;
  Memo memo;

  static CipherResult<NotePlaintext> with_memo(NotePlaintext plaintext, std::string_view text);
};

struct NotePlaintextV7 {
  note_v7::Digest4 blinding;
  uint64_t value = 0;
  Memo memo;
};

// One envelope text as fetched from the node.
using NoteCiphertext = std::string;

// The published address of a v1 account.
struct ShieldedAddress {
  std::string pk_shield_hex;  // 64 lower-case hex digits: the v1 wire form of the owner key
  std::string pk_enc_hex;     // the X25519 note-encryption key text, as handed in

  // Validates nothing.
  static ShieldedAddress make(Felt owner_pk, std::string_view enc_key_hex);
};

// What the cheap pre-filter reads of an envelope.
struct TagView {
  std::array<uint8_t, 32> eph_pk;
  std::optional<uint8_t> vt;
};

// The seed's X25519 note-encryption identity: secret = BLAKE3("ormek-shielded-enc-key-v1"
// | seed), public key from the clamped secret.
SecretIdentity enc_identity_from_seed(const std::array<uint8_t, 32>& seed);

// Seals a plaintext and writes the tagged envelope text. BadPublicKey for a key that
// does not parse or is a low-order point.
CipherResult<std::string> seal_note(const NotePlaintext& plaintext, const ShieldedAddress& to);
CipherResult<std::string> seal_note_v7(const NotePlaintextV7& plaintext, std::string_view enc_key_hex);
CipherResult<std::string> seal_tagged(vesk_core::ByteSpan plaintext, const std::array<uint8_t, 32>& recipient_pk);

// The ephemeral key and view tag of an envelope text (object or array form); nothing
// when the text is not such JSON or a value has the wrong type or length.
std::optional<TagView> tag_view(std::string_view text);
// False only when the view's tag rules the identity out (no view or no tag: true).
bool may_be_ours(const std::optional<TagView>& view, const SecretIdentity& identity);
// A tag is present and the whole text reads as an envelope. Nothing is decrypted.
bool is_tagged_envelope(std::string_view text);
// The envelope reader: object (any key order, unknown keys skipped, duplicates refused,
// `kem_ct` optional) or array (v, suite, eph_pk, ct[, kem_ct]). No value is checked
// beyond its JSON type.
std::optional<SealedEnvelope> read_envelope(std::string_view text);

// NotForUs (tag, reader or AEAD refusal), MalformedPlaintext (length, magic, memo
// length), NoteModel for a v1 blinding word of p or more.
CipherResult<NotePlaintext> try_open_note(std::string_view ciphertext, const SecretIdentity& identity);
// As above; every plaintext fault of v7, a non-canonical blinding word included, is
// MalformedPlaintext.
CipherResult<NotePlaintextV7> try_open_note_v7(std::string_view ciphertext, const SecretIdentity& identity);

}  // namespace ormek_shield::note_cipher
