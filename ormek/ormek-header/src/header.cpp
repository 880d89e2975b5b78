/*
 * Produces a block header's text forms and hashes and runs its validity checks. Full, canonical
 * and signing texts come from header_text; hashing uses the canonical one and signature checking
 * the signing one. verify_at_height runs precheck first and goes on to the producer signature only
 * for Ed25519Hot. Thread-local state holds the activation overrides, which the checks read, and
 * the last producer key that decoded.
 */
#include "ormek_header/header.hpp"

#include <algorithm>
#include <cstring>

#include "header_text.hpp"
#include "ormek_header/header_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_header {

// An override acts only on the thread that set it; other threads keep kNoOverride, which means
// active from height 0.
thread_local uint64_t SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE = kNoOverride;
thread_local uint64_t V7_POOL_ACTIVATION_OVERRIDE = kNoOverride;

namespace {

// Each piece starts with its comma, so cutting it leaves the neighbouring members correctly
// separated. The match is byte for byte and expects compact JSON without spaces.
constexpr std::string_view kTopologyNull = ",\"topology_commitment\":null";
constexpr std::string_view kShieldedNull = ",\"shielded_pool_root\":null";
constexpr std::string_view kEmptyExtensions = ",\"extensions\":[]";

void erase_first(Bytes& text, std::string_view piece) {
  const void* at = memmem(text.data(), text.size(), piece.data(), piece.size());
  if (!at) return;
  // The match becomes an iterator before erasing, since erase works on iterators and moves the
  // bytes after it. A missing piece leaves the text unchanged.
  const auto it = text.begin() + (static_cast<const uint8_t*>(at) - text.data());
  text.erase(it, it + std::ptrdiff_t(piece.size()));
}

void cut_in_place(Bytes& text, bool topology_absent, bool shielded_absent) {
  if (topology_absent) erase_first(text, kTopologyNull);
  if (shielded_absent) erase_first(text, kShieldedNull);
  // The size is taken after the cuts above, which may have shortened the text. Empty extensions
  // are removed only directly before the final brace: the piece is 16 bytes, so in a 100-byte text
  // bytes 83 to 98 are compared and the brace at 99 stays. The test n > k keeps the offset from
  // wrapping.
  const size_t n = text.size();
  const size_t k = kEmptyExtensions.size();
  if (n > k && text[n - 1] == '}' && std::memcmp(text.data() + n - 1 - k, kEmptyExtensions.data(), k) == 0)
    text.erase(text.end() - std::ptrdiff_t(k) - 1, text.end() - 1);
}

struct LastVerifyingKey {
  // Tells an unused cache from one holding a key, so the default key value never counts as already
  // checked.
  bool set = false;
  Hash32 key{};
};
thread_local LastVerifyingKey LAST_VK;

}  // namespace

Bytes canonical_json_for_hashing(ByteSpan json, bool topology_absent, bool shielded_absent) {
  Bytes text(json.begin(), json.end());
  cut_in_place(text, topology_absent, shielded_absent);
  return text;
}

namespace {

// header_text hands back a view, so the methods that return bytes copy it; hash() reads the view
// directly and needs no copy.
Bytes owned(ByteSpan s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Bytes OrmekBlockHeaderV0::json_text() const { return owned(header_text::text(*this, header_text::Form::Full)); }

Bytes OrmekBlockHeaderV0::canonical_json() const {
  return owned(header_text::text(*this, header_text::Form::Canonical));
}

Hash32 OrmekBlockHeaderV0::hash() const {
  return vesk_blake3::hash(header_text::text(*this, header_text::Form::Canonical));
}

// out must have room for headers.size() hashes, in header order. 40 headers are handled as groups
// of 16, 16 and 8. The texts array is reused, so each group is hashed before the next is rendered.
void hash_headers(std::span<const OrmekBlockHeaderV0> headers, Hash32* out) {
  constexpr size_t kGroup = 16;  // the widest kernel's lanes
  ByteSpan texts[kGroup];
  for (size_t i = 0; i < headers.size(); i += kGroup) {
    const auto group = headers.subspan(i, std::min(kGroup, headers.size() - i));
    header_text::canonical_texts(group, texts);
    vesk_blake3::hash_each(std::span<const ByteSpan>(texts, group.size()), out + i);
  }
}

Bytes OrmekBlockHeaderV0::signing_bytes() const {
  return owned(header_text::text(*this, header_text::Form::Signing));
}

// The order matters: parent hash first, then nonce. The parent hash has a fixed size, so the two
// parts need no separator.
Hash32 vdf_input_from(const Hash32& parent_hash, ByteSpan nonce) {
  vesk_blake3::Hasher h;
  h.update(parent_hash);
  h.update(nonce);
  return h.finalize();
}

namespace {

// The checks of precheck; `vdf()` gives the VDF input the header must carry, asked for
// only once every other check has passed.
template <class Vdf>
std::optional<HeaderError> precheck_of(const OrmekBlockHeaderV0& h, Vdf&& vdf) {
  // The order of the checks decides which error a header with several faults reports. An extension
  // comes before even a wrong version, and only the first one's kind is named.
  if (!h.extensions.empty()) return HeaderError::unknown_extension(h.extensions.front().kind);
  if (h.version != kHeaderVersion) return HeaderError::wrong_version(kHeaderVersion, h.version);
  if (h.network_id != kNetworkG3) return HeaderError::wrong_network(kNetworkG3, h.network_id);
  const uint64_t activation = shielded_pool_root_activation_height();
  // The root must be absent below the activation height and present from it on: with activation
  // 100, height 99 must lack it and height 100 must carry it. At activation 0 the premature case
  // cannot occur.
  if (h.height < activation && h.shielded_pool_root)
    return HeaderError::shielded_pool_root_premature(h.height, activation);
  if (h.height >= activation && !h.shielded_pool_root) return HeaderError::shielded_pool_root_missing(h.height, activation);
  if (h.producer_sig.bytes.size() != sig_length(h.sig_scheme))
    return HeaderError::sig_length_mismatch(h.sig_scheme, sig_length(h.sig_scheme), h.producer_sig.bytes.size());
  if (h.nonce_sqisign.bytes.size() != kNonceLength)
    return HeaderError::nonce_length_mismatch(kNonceLength, h.nonce_sqisign.bytes.size());
  if (h.vdf_input != vdf()) return HeaderError::vdf_input_mismatch();
  return std::nullopt;
}

}  // namespace

std::optional<HeaderError> OrmekBlockHeaderV0::precheck() const {
  return precheck_of(*this, [&] { return vdf_input_from(parent_hash, nonce_sqisign.bytes); });
}

// The caller must supply the value vdf_input_from gives for this header's parent hash and nonce;
// it is compared with vdf_input but not recomputed.
std::optional<HeaderError> OrmekBlockHeaderV0::precheck_with(const Hash32& computed_vdf_input) const {
  return precheck_of(*this, [&] { return computed_vdf_input; });
}

std::optional<HeaderError> OrmekBlockHeaderV0::verify_producer_sig() const {
  const size_t want = sig_length(sig_scheme);
  if (producer_sig.bytes.size() != want) return HeaderError::sig_length_mismatch(sig_scheme, want, producer_sig.bytes.size());
  if (sig_scheme != SigScheme::Ed25519Hot) return HeaderError::producer_pubkey_unavailable(sig_scheme);
  // The per-thread cache remembers the last producer key that decoded, so a run of blocks
  // from one producer checks the point once.
  if (!(LAST_VK.set && LAST_VK.key == producer)) {
    // A key that fails is not stored, so the earlier cached key stays. The cache covers only the
    // point check; each signature is still verified below.
    if (!vesk_sqisign::ed25519::is_valid_point(producer)) return HeaderError::producer_sig_invalid();
    LAST_VK.set = true;
    LAST_VK.key = producer;
  }
  vesk_sqisign::ed25519::Signature sig;
  // The length check at the top must come before this copy, which reads a fixed number of bytes
  // from the signature.
  std::memcpy(sig.data(), producer_sig.bytes.data(), sig.size());
  const Bytes msg = signing_bytes();
  if (!vesk_sqisign::ed25519::verify_plain(producer, msg, sig)) return HeaderError::producer_sig_invalid();
  return std::nullopt;
}

// The height argument is unused; precheck works from the header's own height. Schemes other than
// Ed25519Hot skip verify_producer_sig, which would answer ProducerPubkeyUnavailable, so an empty
// result for them covers precheck alone.
std::optional<HeaderError> OrmekBlockHeaderV0::verify_at_height(uint64_t /*height*/) const {
  if (auto e = precheck()) return e;
  if (sig_scheme == SigScheme::Ed25519Hot) return verify_producer_sig();
  return std::nullopt;
}

uint64_t shielded_pool_root_activation_height() noexcept {
  return SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE == kNoOverride ? 0 : SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE;
}

bool shielded_pool_root_required(uint64_t height) noexcept {
  // Agrees with comparing against shielded_pool_root_activation_height(), where no override means
  // 0. The sentinel is tested first so that it is never used as a height.
  return SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE == kNoOverride || height >= SHIELDED_POOL_ROOT_ACTIVATION_OVERRIDE;
}

bool v7_pool_active(uint64_t height) noexcept {
  return V7_POOL_ACTIVATION_OVERRIDE == kNoOverride || height >= V7_POOL_ACTIVATION_OVERRIDE;
}

bool g3_family(const NetworkId& id) noexcept { return id == kNetworkG3 || id == kNetworkR3; }

SkeletonRecord SkeletonRecord::from_header(const OrmekBlockHeaderV0& h) { return {h.hash(), h.parent_hash, h.height}; }

namespace header_json {

void write(const OrmekBlockHeaderV0& h, Bytes& out) { vesk_codec::write_json(out, h); }

bool read(vesk_codec::JsonReader& r, OrmekBlockHeaderV0& out) { return vesk_codec::read_json(r, out); }

vesk_core::Result<OrmekBlockHeaderV0, HeaderJsonError> read_document(ByteSpan text) {
  return vesk_codec::from_json<OrmekBlockHeaderV0>(text);
}

}  // namespace header_json

}  // namespace ormek_header
