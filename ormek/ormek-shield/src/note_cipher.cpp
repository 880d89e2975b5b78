/*
 * Seals note openings into JSON envelope text for a recipient's encryption key, and opens such
 * text again. Both sealing paths lay out a fixed-length plaintext behind an 8-byte magic and hand
 * it to seal_tagged, which adds a one-byte view tag to the envelope. Both opening paths go through
 * open_text, which tries the cheap tag test before decrypting; magic, length and field ranges are
 * judged afterwards. Failures up to and including decryption read as NotForUs, later ones as
 * MalformedPlaintext or NoteModel. The plaintext layouts must stay in step between each sealer and
 * its opener.
 */
#include "ormek_shield/note_cipher.hpp"

#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_memo/memo.hpp"
#include "vesk_swarm_secret/sealing_codec.hpp"

namespace ormek_shield::note_cipher {

namespace {

// The fields the pre-filter reads; every other key of the object is skipped unread, so
// the long `ct` is passed over without being decoded or copied.
struct TagFields {
  std::string eph_pk;
  std::optional<std::string> vt;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<TagFields>) {
  using namespace vesk_codec;
  return record<TagFields>("TagFields", field<&TagFields::eph_pk, Text>("eph_pk"),
                           field<&TagFields::vt, Optional<Text>>("vt", Presence::Defaulted));
}

// The envelope as the reader takes it: like SealedEnvelope's own shape, except that an
// array may also end before `kem_ct`.
struct EnvelopeFields {
  uint8_t v = 0;
  std::string suite, eph_pk, ct;
  std::optional<std::string> kem_ct;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<EnvelopeFields>) {
  using namespace vesk_codec;
  return record<EnvelopeFields>(
      "SealedEnvelope", field<&EnvelopeFields::v, U8>("v"), field<&EnvelopeFields::suite, Text>("suite"),
      field<&EnvelopeFields::eph_pk, Text>("eph_pk"), field<&EnvelopeFields::ct, Text>("ct"),
      field<&EnvelopeFields::kem_ct, Optional<Text>>("kem_ct", Presence::Defaulted));
}

// Wipes a plaintext buffer however the function that owns it is left.
struct WipeOnExit {
  // Held by reference, so the buffer must be declared before the guard: destructors run in reverse
  // order, and the wipe then still finds the buffer alive.
  vesk_core::Bytes& b;
  ~WipeOnExit() { vesk_core::secure_wipe(b); }
};

// Needs 514 writable bytes: a two-byte length, then the whole 512-byte array rather than its used
// part, so the plaintext length does not depend on the memo's length.
void put_memo(uint8_t* at, const Memo& memo) {
  vesk_core::store_le16(at, memo.len);
  std::memcpy(at + 2, memo.bytes.data(), kMemoBytes);
}

// Reads a memo as sent (all 512 bytes kept); false when its length is above 512.
bool get_memo(const uint8_t* at, Memo& memo) {
  memo.len = vesk_core::load_le16(at);
  // On false `memo.len` already holds the refused length, so the caller must drop the memo; both
  // openers do so by returning an error.
  if (memo.len > kMemoBytes) return false;
  std::memcpy(memo.bytes.data(), at + 2, kMemoBytes);
  return true;
}

CipherError bad_public_key(const vesk_swarm_secret::SecretError& e) {
  CipherError out = CipherError::of(CipherError::Kind::BadPublicKey);
  out.text = e.to_string();
  return out;
}

// Decrypts an envelope text for `identity`: pre-check first when the text has a tag.
CipherResult<vesk_core::Bytes> open_text(std::string_view text, const SecretIdentity& identity) {
  if (!may_be_ours(tag_view(text), identity)) return vesk_core::Err(CipherError::of(CipherError::Kind::NotForUs));
  auto env = read_envelope(text);
  if (!env) return vesk_core::Err(CipherError::of(CipherError::Kind::NotForUs));
  auto opened = vesk_swarm_secret::open(*env, identity);
  // A damaged envelope and one sealed to somebody else give the same error, so a caller scanning
  // many texts can skip either alike.
  if (!opened.ok()) return vesk_core::Err(CipherError::of(CipherError::Kind::NotForUs));
  return std::move(opened).value();
}

}  // namespace

std::string CipherError::message() const {
  switch (kind) {
    case Kind::NoteModel: return note.message();
    case Kind::BadPublicKey: return "bad encryption public key: " + text;
    case Kind::MalformedPlaintext: return "malformed note plaintext";
    case Kind::NotForUs: return "ciphertext is not for us";
    case Kind::BadAddress: return "bad address encoding: " + text;
    case Kind::MemoTooLong: return "memo is " + std::to_string(len) + " bytes; the limit is " + std::to_string(limit);
    case Kind::MemoRefused: return "memo refused: " + text;
  }
  return {};
}

CipherResult<Memo> Memo::from_text(std::string_view text) {
  auto m = vesk_memo::Memo::text(text);
  if (!m.ok()) {
    const auto& e = m.error();
    if (e.kind == vesk_memo::MemoError::Kind::TooLong) {
      CipherError out = CipherError::of(CipherError::Kind::MemoTooLong);
      // Here the length is that of the text as given, while the later check reports the encoded
      // length.
      out.len = text.size();
      out.limit = kMemoBytes;
      return vesk_core::Err(std::move(out));
    }
    CipherError out = CipherError::of(CipherError::Kind::MemoRefused);
    out.text = e.to_string();
    return vesk_core::Err(std::move(out));
  }
  vesk_core::Bytes enc = m->encode();
  // The encoding may be longer than the text it carries, so its size is checked again; this also
  // keeps the copy below inside the fixed array.
  if (enc.size() > kMemoBytes) {
    CipherError out = CipherError::of(CipherError::Kind::MemoTooLong);
    out.len = enc.size();
    out.limit = kMemoBytes;
    return vesk_core::Err(std::move(out));
  }
  Memo memo;
  if (!enc.empty()) std::memcpy(memo.bytes.data(), enc.data(), enc.size());
  memo.len = uint16_t(enc.size());
  return memo;
}

std::string Memo::display_text() const {
  // `len` is a plain field that may hold more than the array does, so it is clamped before it sets
  // the length of the span.
  const size_t n = len <= kMemoBytes ? len : kMemoBytes;
  auto m = vesk_memo::Memo::decode(vesk_core::ByteSpan(bytes.data(), n));
  if (!m.ok()) return {};
  return m->display();
}

CipherResult<NotePlaintext> NotePlaintext::with_memo(NotePlaintext plaintext, std::string_view text) {
  plaintext.memo = VESK_TRY(Memo::from_text(text));
  return plaintext;
}

// The encryption key text is stored unchecked; seal_note parses it and reports a bad one as
// BadPublicKey.
ShieldedAddress ShieldedAddress::make(Felt owner_pk, std::string_view enc_key_hex) {
  const auto wire = note_v1::to_wire(owner_pk);
  return ShieldedAddress{vesk_core::hex_encode(wire), std::string(enc_key_hex)};
}

SecretIdentity enc_identity_from_seed(const std::array<uint8_t, 32>& seed) {
  // The domain prefix keeps this digest apart from a plain hash of the same seed. Buffer and
  // digest are both wiped after use, since either one is enough to rebuild the secret key.
  std::array<uint8_t, kEncKeyDomain.size() + 32> buf{};
  std::memcpy(buf.data(), kEncKeyDomain.data(), kEncKeyDomain.size());
  std::memcpy(buf.data() + kEncKeyDomain.size(), seed.data(), 32);
  vesk_core::Hash32 d = vesk_blake3::hash(buf);
  vesk_core::secure_wipe(buf);
  SecretIdentity id = SecretIdentity::from_sk_bytes(d);
  vesk_core::secure_wipe(d);
  return id;
}

CipherResult<std::string> seal_tagged(vesk_core::ByteSpan plaintext, const std::array<uint8_t, 32>& recipient_pk) {
  auto sealed = vesk_swarm_secret::seal_with_view_tag(plaintext, recipient_pk);
  if (!sealed.ok()) return vesk_core::Err(bad_public_key(sealed.error()));
  std::string text = vesk_codec::to_json_string(sealed->envelope);
  // The tag is spliced in as text, which works only if the envelope ends as a JSON object: the
  // closing brace is removed, the new key appended and the brace put back.
  if (text.empty() || text.back() != '}') return vesk_core::Err(CipherError::of(CipherError::Kind::MalformedPlaintext));
  static constexpr char kHex[] = "0123456789abcdef";
  const uint8_t t = sealed->view_tag;
  text.pop_back();
  text += ",\"vt\":\"";
  // High nibble first, always two digits: a tag of 0xa3 gives 10 and 3, written "a3", and a tag of
  // 5 gives "05".
  text += kHex[t >> 4];
  text += kHex[t & 15];
  text += "\"}";
  return text;
}

CipherResult<std::string> seal_note(const NotePlaintext& plaintext, const ShieldedAddress& to) {
  auto key = vesk_swarm_secret::parse_pubkey_hex(to.pk_enc_hex);
  if (!key.ok()) return vesk_core::Err(bad_public_key(key.error()));
  // Layout: magic at 0, value at 8, blinding at 16, memo length at 24, memo bytes from 26 to 538.
  // try_open_note reads the same offsets.
  vesk_core::Bytes buf(kPlaintextV1Len, 0);
  WipeOnExit wipe{buf};
  std::memcpy(buf.data(), kMagicV1.data(), 8);
  vesk_core::store_le64(buf.data() + 8, plaintext.value);
  vesk_core::store_le64(buf.data() + 16, plaintext.blinding.value());
  put_memo(buf.data() + 24, plaintext.memo);
  return seal_tagged(buf, *key);
}

CipherResult<std::string> seal_note_v7(const NotePlaintextV7& plaintext, std::string_view enc_key_hex) {
  auto key = vesk_swarm_secret::parse_pubkey_hex(enc_key_hex);
  if (!key.ok()) return vesk_core::Err(bad_public_key(key.error()));
  // Layout: magic at 0, value at 8, four blinding limbs at 16, memo length at 48, memo bytes from
  // 50 to 562. The memo starts 24 bytes later than in v1 because the blinding takes 32 bytes
  // instead of 8.
  vesk_core::Bytes buf(kPlaintextV7Len, 0);
  WipeOnExit wipe{buf};
  std::memcpy(buf.data(), kMagicV7.data(), 8);
  vesk_core::store_le64(buf.data() + 8, plaintext.value);
  auto wire = plaintext.blinding.to_wire();
  std::memcpy(buf.data() + 16, wire.data(), 32);
  // This copy of the blinding lies outside `buf`, so the guard does not reach it.
  vesk_core::secure_wipe(wire);
  put_memo(buf.data() + 48, plaintext.memo);
  return seal_tagged(buf, *key);
}

// Gives nothing when the JSON, the ephemeral key or a present tag cannot be read; an envelope that
// merely lacks a tag still gives a view, with `vt` empty.
std::optional<TagView> tag_view(std::string_view text) {
  auto fields = vesk_codec::from_json<TagFields>(text);
  if (!fields.ok()) return std::nullopt;
  TagView view{};
  if (!vesk_core::hex_decode_into(fields->eph_pk, view.eph_pk).ok()) return std::nullopt;
  if (fields->vt) {
    std::array<uint8_t, 1> tag{};
    if (!vesk_core::hex_decode_into(*fields->vt, tag).ok()) return std::nullopt;
    view.vt = tag[0];
  }
  return view;
}

bool may_be_ours(const std::optional<TagView>& view, const SecretIdentity& identity) {
  // Without a usable tag the answer must be "maybe", or untagged envelopes would never reach
  // decryption.
  if (!view || !view->vt) return true;
  // One byte can match by chance, for about one foreign envelope in 256, so true only means that
  // decryption is worth trying.
  return vesk_swarm_secret::view_tag(identity, view->eph_pk) == *view->vt;
}

// Checks the shape only; version, suite and the contents of the text fields are passed on as they
// stand.
std::optional<SealedEnvelope> read_envelope(std::string_view text) {
  auto f = vesk_codec::from_json<EnvelopeFields>(text);
  if (!f.ok()) return std::nullopt;
  SealedEnvelope env;
  env.v = f->v;
  env.suite = std::move(f->suite);
  env.eph_pk = std::move(f->eph_pk);
  env.ct = std::move(f->ct);
  env.kem_ct = std::move(f->kem_ct);
  return env;
}

// Needs no key and decrypts nothing: the text must have a readable tag and also parse as a full
// envelope.
bool is_tagged_envelope(std::string_view text) {
  auto view = tag_view(text);
  if (!view || !view->vt) return false;
  return read_envelope(text).has_value();
}

CipherResult<NotePlaintext> try_open_note(std::string_view ciphertext, const SecretIdentity& identity) {
  vesk_core::Bytes pt = VESK_TRY(open_text(ciphertext, identity));
  WipeOnExit wipe{pt};
  auto has_magic = [&](std::string_view magic) { return std::memcmp(pt.data(), magic.data(), 8) == 0; };
  NotePlaintext out;
  // The length is compared before the magic, so has_magic never reads past a short plaintext. The
  // legacy form ends without a memo.
  if (pt.size() == kPlaintextLegacyLen && has_magic(kMagicLegacy)) {
    // memo stays empty
  } else if (pt.size() == kPlaintextV1Len && has_magic(kMagicV1)) {
    if (!get_memo(pt.data() + 24, out.memo)) return vesk_core::Err(CipherError::of(CipherError::Kind::MalformedPlaintext));
  } else {
    return vesk_core::Err(CipherError::of(CipherError::Kind::MalformedPlaintext));
  }
  // Both accepted layouts keep value and blinding at the same offsets, so one read serves them.
  const uint64_t blinding = vesk_core::load_le64(pt.data() + 16);
  // Refused rather than reduced: from_canonical takes a value below the modulus.
  if (blinding >= kModulus) {
    CipherError e = CipherError::of(CipherError::Kind::NoteModel);
    e.note = note_v1::NoteError::non_canonical(blinding);
    return vesk_core::Err(std::move(e));
  }
  out.value = vesk_core::load_le64(pt.data() + 8);
  out.blinding = Felt::from_canonical(blinding);
  return out;
}

CipherResult<NotePlaintextV7> try_open_note_v7(std::string_view ciphertext, const SecretIdentity& identity) {
  vesk_core::Bytes pt = VESK_TRY(open_text(ciphertext, identity));
  WipeOnExit wipe{pt};
  const auto malformed = [] { return vesk_core::Err(CipherError::of(CipherError::Kind::MalformedPlaintext)); };
  if (pt.size() != kPlaintextV7Len || std::memcmp(pt.data(), kMagicV7.data(), 8) != 0) return malformed();
  // Checks each of the four limbs against the modulus; which limb failed is not passed on, unlike
  // the v1 opener, which returns the offending value.
  auto blinding = note_v7::Digest4::from_wire(std::span<const uint8_t, 32>(pt.data() + 16, 32));
  if (!blinding.ok()) return malformed();
  NotePlaintextV7 out;
  if (!get_memo(pt.data() + 48, out.memo)) return malformed();
  out.blinding = *blinding;
  out.value = vesk_core::load_le64(pt.data() + 8);
  return out;
}

}  // namespace ormek_shield::note_cipher
