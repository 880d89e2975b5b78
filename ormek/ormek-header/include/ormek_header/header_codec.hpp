// Wire shapes of the header and its sub-records for the codec kernel: one declaration
// gives the JSON object, the named and positional MessagePack forms and the compact page
// form. Include this where headers are encoded or decoded inside larger documents.
#pragma once

#include "ormek_header/header.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_header {

// A record of one byte string, written as the byte string alone (SqiSignature,
// SignatureBytes).
template <class W>
struct BytesNewtype {
  using C = vesk_codec::ByteVec;
  static void json_write(vesk_codec::JsonWriter& w, const W& v) { C::json_write(w, v.bytes); }
  static bool json_read(vesk_codec::JsonReader& r, W& v) { return C::json_read(r, v.bytes); }
  static void mp_write(vesk_codec::MpWriter& w, const W& v) { C::mp_write(w, v.bytes); }
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, W& v) { return C::mp_read(r, h, v.bytes); }
  static bool buf_read(vesk_codec::BufCtx& c, vesk_codec::BufRef b, W& v) { return C::buf_read(c, b, v.bytes); }
  template <class S>
  static void compact_write(S& w, const W& v) { C::compact_write(w, v.bytes); }
  static bool compact_read(vesk_codec::CompactReader& r, W& v) { return C::compact_read(r, v.bytes); }
  static void debug(vesk_codec::DebugWriter& w, const W& v) { C::debug(w, v.bytes); }
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<SigScheme>) {
  return vesk_codec::unit_enum<SigScheme>("SigScheme", "SqiSign5", "Dilithium5", "Ed25519Hot", "HybridSqiEd25519");
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<WesolowskiProof>) {
  using namespace vesk_codec;
  return record<WesolowskiProof>("WesolowskiProof", field<&WesolowskiProof::y, ByteVec>("y"),
                                 field<&WesolowskiProof::pi, ByteVec>("pi"), field<&WesolowskiProof::t, U64>("t"));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<StarkProof>) {
  using namespace vesk_codec;
  return record<StarkProof>("StarkProof", field<&StarkProof::bytes, ByteVec>("bytes"),
                            field<&StarkProof::public_inputs_hash, vesk_codec::Bytes<32>>("public_inputs_hash"));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<ProofBundle>) {
  using namespace vesk_codec;
  return record<ProofBundle>("ProofBundle", field<&ProofBundle::artifact_blake3, vesk_codec::Bytes<32>>("artifact_blake3"),
                             field<&ProofBundle::sqisign_sig, ByteVec>("sqisign_sig"),
                             field<&ProofBundle::sqisign_pubkey, ByteVec>("sqisign_pubkey"),
                             field<&ProofBundle::settle_tx, Optional<vesk_codec::Bytes<32>>>("settle_tx", Presence::OptionalNamed));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<HeaderExtension>) {
  using namespace vesk_codec;
  return record<HeaderExtension>("HeaderExtension", field<&HeaderExtension::kind, U16>("kind"),
                                 field<&HeaderExtension::data, ByteVec>("data"));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekBlockHeaderV0>) {
  using namespace vesk_codec;
  using H = OrmekBlockHeaderV0;
  return record<H>("OrmekBlockHeaderV0",
                   field<&H::version, U16>("version"),
                   field<&H::network_id, vesk_codec::Bytes<8>>("network_id"),
                   field<&H::height, U64>("height"),
                   field<&H::parent_hash, vesk_codec::Bytes<32>>("parent_hash"),
                   field<&H::merge_parents, List<vesk_codec::Bytes<32>>>("merge_parents", Presence::Defaulted),
                   field<&H::timestamp_ms, U64>("timestamp_ms"),
                   field<&H::nonce_sqisign, BytesNewtype<SqiSignature>>("nonce_sqisign"),
                   field<&H::vdf_input, vesk_codec::Bytes<32>>("vdf_input"),
                   field<&H::vdf_proof, Nested>("vdf_proof"),
                   field<&H::difficulty, U64>("difficulty"),
                   field<&H::wallet_state_root, vesk_codec::Bytes<32>>("wallet_state_root"),
                   field<&H::dex_state_root, vesk_codec::Bytes<32>>("dex_state_root"),
                   field<&H::event_log_root, vesk_codec::Bytes<32>>("event_log_root"),
                   field<&H::contract_state_root, vesk_codec::Bytes<32>>("contract_state_root"),
                   field<&H::state_transition_proof, Nested>("state_transition_proof"),
                   field<&H::txs_merkle_root, vesk_codec::Bytes<32>>("txs_merkle_root"),
                   field<&H::tx_count, U32>("tx_count", Presence::Defaulted),
                   field<&H::veskc_artifact_proof, Nested>("veskc_artifact_proof"),
                   field<&H::sig_scheme, Nested>("sig_scheme"),
                   field<&H::producer, vesk_codec::Bytes<32>>("producer"),
                   field<&H::producer_sig, BytesNewtype<SignatureBytes>>("producer_sig"),
                   field<&H::topology_commitment, Optional<vesk_codec::Bytes<32>>>("topology_commitment", Presence::Defaulted),
                   field<&H::shielded_pool_root, Optional<vesk_codec::Bytes<32>>>("shielded_pool_root", Presence::Defaulted),
                   field<&H::extensions, List<Nested>>("extensions", Presence::Defaulted));
}
static_assert(vesk_codec::field_count<OrmekBlockHeaderV0>() == 24);

// The JSON form of a header inside a larger document.
namespace header_json {
using HeaderJsonError = vesk_codec::Error;
// Appends the compact header object to `out`. Cannot fail.
void write(const OrmekBlockHeaderV0& h, Bytes& out);
// Reads one header at the reader's position (whitespace before it skipped); false with
// the error stored in the reader.
bool read(vesk_codec::JsonReader& r, OrmekBlockHeaderV0& out);
// Reads a whole document holding one header.
vesk_core::Result<OrmekBlockHeaderV0, HeaderJsonError> read_document(ByteSpan text);
}  // namespace header_json

}  // namespace ormek_header
