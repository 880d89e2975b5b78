/*
 * Packs block headers into binary pages and unpacks them again, in the current layout and in a
 * legacy layout of 22 fields. A page is a count followed by that many headers back to back. The
 * public functions share two templates, encode_page and decode_page, which differ per layout only
 * in the wire type. The legacy route adds a struct copy on each side, so the field description,
 * from_header and to_header have to stay in agreement.
 */
#include "ormek_header/pages.hpp"

#include "ormek_header/header_codec.hpp"

namespace ormek_header {

// The fields run in the same order as the initializers in from_header. The list ends at
// topology_commitment, so a legacy page has no place for shielded_pool_root or extensions.
constexpr auto vesk_codec_describe(vesk_codec::Tag<OrmekBlockHeaderV0Legacy>) {
  using namespace vesk_codec;
  using H = OrmekBlockHeaderV0Legacy;
  return record<H>("OrmekBlockHeaderV0Legacy",
                   field<&H::version, U16>("version"),
                   field<&H::network_id, vesk_codec::Bytes<8>>("network_id"),
                   field<&H::height, U64>("height"),
                   field<&H::parent_hash, vesk_codec::Bytes<32>>("parent_hash"),
                   field<&H::merge_parents, List<vesk_codec::Bytes<32>>>("merge_parents"),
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
                   field<&H::tx_count, U32>("tx_count"),
                   field<&H::veskc_artifact_proof, Nested>("veskc_artifact_proof"),
                   field<&H::sig_scheme, Nested>("sig_scheme"),
                   field<&H::producer, vesk_codec::Bytes<32>>("producer"),
                   field<&H::producer_sig, BytesNewtype<SignatureBytes>>("producer_sig"),
                   field<&H::topology_commitment, Optional<vesk_codec::Bytes<32>>>("topology_commitment"));
}
// Catches a field added to or dropped from the description; two entries that swap places still
// pass.
static_assert(vesk_codec::field_count<OrmekBlockHeaderV0Legacy>() == 22);

namespace {

// Bounds the memory reserved up front in decode_page, measured in in-memory header size rather
// than page bytes.
constexpr size_t kMaxReserveBytes = size_t{1} << 20;

// Walks the headers twice, first into a counter and then into the real sink. Both passes must make
// the same calls in the same order, or the reserved size no longer matches what is written. An
// empty list gives a page holding just the count.
template <class Wire>
Bytes encode_page(const std::vector<Wire>& headers) {
  vesk_codec::CompactCounter counter;
  counter.u64(headers.size());
  for (const auto& h : headers) vesk_codec::Nested::compact_write(counter, h);
  Bytes out;
  out.reserve(counter.size());
  {
    // One sink for the whole page: the output is allocated once, at its exact size.
    vesk_codec::Sink sink(out);
    vesk_codec::CompactWriter w(sink);
    w.u64(headers.size());
    for (const auto& h : headers) vesk_codec::Nested::compact_write(w, h);
  }
  return out;
}

// All or nothing: one header that fails to read discards those already decoded. The caller's
// convert turns each wire struct into the current header type.
template <class Wire, class Convert>
std::optional<std::vector<OrmekBlockHeaderV0>> decode_page(ByteSpan page, Convert convert) {
  if (page.size() < kPageCountSize) return std::nullopt;
  // The size check above must come first, because this load reads the count straight from the
  // start of the page.
  const uint64_t n = vesk_core::load_le64(page.data());
  std::vector<OrmekBlockHeaderV0> out;
  const size_t cap = kMaxReserveBytes / sizeof(OrmekBlockHeaderV0);
  // The count is whatever the page claims, so it is not trusted for allocation. A claim of 2^40
  // headers reserves no more than cap entries, and the vector grows later only as headers really
  // decode.
  out.reserve(n < cap ? size_t(n) : cap);
  vesk_codec::CompactReader r(page.subspan(kPageCountSize));
  for (uint64_t i = 0; i < n; ++i) {
    // A fresh struct for each round keeps lists and optionals of the previous header from leaking
    // into this one.
    Wire w{};
    if (!vesk_codec::Nested::compact_read(r, w)) return std::nullopt;
    out.push_back(convert(std::move(w)));
  }
  return out;
}

}  // namespace

// The initializers are positional, so they must follow the member order of the struct. Neighbours
// of one type, such as wallet_state_root and dex_state_root, could be swapped without a compile
// error.
OrmekBlockHeaderV0Legacy OrmekBlockHeaderV0Legacy::from_header(const OrmekBlockHeaderV0& h) {
  return {h.version,           h.network_id,        h.height,
          h.parent_hash,       h.merge_parents,     h.timestamp_ms,
          h.nonce_sqisign,     h.vdf_input,         h.vdf_proof,
          h.difficulty,        h.wallet_state_root, h.dex_state_root,
          h.event_log_root,    h.contract_state_root, h.state_transition_proof,
          h.txs_merkle_root,   h.tx_count,          h.veskc_artifact_proof,
          h.sig_scheme,        h.producer,          h.producer_sig,
          h.topology_commitment};
}

// Members the legacy struct lacks keep the values a new OrmekBlockHeaderV0 starts with, so a trip
// through the legacy form loses shielded_pool_root and extensions.
OrmekBlockHeaderV0 OrmekBlockHeaderV0Legacy::to_header() const {
  OrmekBlockHeaderV0 h;
  h.version = version;
  h.network_id = network_id;
  h.height = height;
  h.parent_hash = parent_hash;
  h.merge_parents = merge_parents;
  h.timestamp_ms = timestamp_ms;
  h.nonce_sqisign = nonce_sqisign;
  h.vdf_input = vdf_input;
  h.vdf_proof = vdf_proof;
  h.difficulty = difficulty;
  h.wallet_state_root = wallet_state_root;
  h.dex_state_root = dex_state_root;
  h.event_log_root = event_log_root;
  h.contract_state_root = contract_state_root;
  h.state_transition_proof = state_transition_proof;
  h.txs_merkle_root = txs_merkle_root;
  h.tx_count = tx_count;
  h.veskc_artifact_proof = veskc_artifact_proof;
  h.sig_scheme = sig_scheme;
  h.producer = producer;
  h.producer_sig = producer_sig;
  h.topology_commitment = topology_commitment;
  return h;
}

Bytes encode_v1_header_page(const std::vector<OrmekBlockHeaderV0>& headers) {
  return encode_page(headers);
}

// encode_page needs a vector of the wire type, so a full legacy copy of the list exists while the
// page is built.
Bytes encode_legacy_header_page(const std::vector<OrmekBlockHeaderV0>& headers) {
  std::vector<OrmekBlockHeaderV0Legacy> legacy;
  legacy.reserve(headers.size());
  for (const auto& h : headers) legacy.push_back(OrmekBlockHeaderV0Legacy::from_header(h));
  return encode_page(legacy);
}

std::optional<std::vector<OrmekBlockHeaderV0>> decode_v1_header_page(ByteSpan page) {
  // The lambda returns by value; the explicit move hands over the header's vectors instead of
  // copying them.
  return decode_page<OrmekBlockHeaderV0>(page, [](OrmekBlockHeaderV0&& h) { return std::move(h); });
}

std::optional<std::vector<OrmekBlockHeaderV0>> decode_legacy_header_page(ByteSpan page) {
  return decode_page<OrmekBlockHeaderV0Legacy>(page, [](OrmekBlockHeaderV0Legacy&& h) { return h.to_header(); });
}

}  // namespace ormek_header
