#include "ormek_tip_proof/tip_proof.hpp"

#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_tip_proof {

namespace {

using vesk_core::Err;

// Fixed part of the signing bytes around the network id: 2 + 4 before, 8 + 4 × 32 after.
constexpr size_t kFixedSigningBytes = 142;

void put_le(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The statement for `network_id`, written straight into `out` (resized to fit).
void write_signing_bytes(vesk_core::Bytes& out, uint16_t version, vesk_core::ByteSpan network_id, uint64_t height,
                         const StateRoots& r) {
  const size_t n = network_id.size();
  out.resize(kFixedSigningBytes + n);
  uint8_t* p = out.data();
  put_le(p, version, 2);
  put_le(p + 2, uint32_t(n), 4);
  if (n) std::memcpy(p + 6, network_id.data(), n);
  p += 6 + n;
  put_le(p, height, 8);
  std::memcpy(p + 8, r.wallet_state_root.data(), 32);
  std::memcpy(p + 40, r.dex_state_root.data(), 32);
  std::memcpy(p + 72, r.event_log_root.data(), 32);
  std::memcpy(p + 104, r.contract_state_root.data(), 32);
}

vesk_core::Bytes network_bytes() { return vesk_core::Bytes(NETWORK_ID.begin(), NETWORK_ID.end()); }

TipProofError error_of(TipProofError::Kind kind) {
  TipProofError e;
  e.kind = kind;
  return e;
}

}  // namespace

vesk_core::Bytes TipProof::signing_bytes() const {
  vesk_core::Bytes out;
  write_signing_bytes(out, version, network_id, height, roots);
  return out;
}

std::array<uint8_t, 32> TipProof::fingerprint() const { return vesk_blake3::hash(signing_bytes()); }

TipProof TipProof::new_blake3(uint64_t height, const StateRoots& roots) {
  TipProof p;
  p.network_id = network_bytes();
  p.height = height;
  p.roots = roots;
  p.flavor = TipProofFlavor::Blake3Fingerprint;
  auto digest = p.fingerprint();
  p.signature.assign(digest.begin(), digest.end());
  return p;
}

vesk_core::Result<TipProof, TipProofError> TipProof::new_sqisign(uint64_t height, const StateRoots& roots,
                                                                 vesk_core::ByteSpan secret_key,
                                                                 vesk_core::ByteSpan public_key) {
  TipProof p;
  p.network_id = network_bytes();
  p.height = height;
  p.roots = roots;
  p.flavor = TipProofFlavor::SqiSignBlob;
  auto sig = vesk_sqisign::sign(p.signing_bytes(), secret_key, public_key);
  if (!sig.ok()) {
    TipProofError e = error_of(TipProofError::Kind::SqiSignBackend);
    e.backend = std::move(sig).error();
    return Err(std::move(e));
  }
  p.signature = std::move(sig).value();
  return p;
}

vesk_core::Result<void, TipProofError> TipProof::verify(vesk_core::ByteSpan expected_network_id) const {
  using K = TipProofError::Kind;
  if (version != 0) {
    TipProofError e = error_of(K::WrongVersion);
    e.expected = 0;
    e.got = version;
    return Err(std::move(e));
  }
  if (network_id.size() != expected_network_id.size() ||
      !std::equal(network_id.begin(), network_id.end(), expected_network_id.begin())) {
    TipProofError e = error_of(K::WrongNetworkId);
    e.expected_id.assign(expected_network_id.begin(), expected_network_id.end());
    e.got_id = network_id;
    return Err(std::move(e));
  }
  if (flavor != TipProofFlavor::Blake3Fingerprint) {
    TipProofError e = error_of(K::NotImplemented);
    e.flavor = flavor;
    return Err(std::move(e));
  }
  if (signature.size() != 32) {
    TipProofError e = error_of(K::SigLengthMismatch);
    e.flavor = TipProofFlavor::Blake3Fingerprint;
    e.expected = 32;
    e.got = signature.size();
    return Err(std::move(e));
  }
  // The fingerprint is public data: a plain comparison is enough.
  auto digest = fingerprint();
  if (std::memcmp(digest.data(), signature.data(), 32) != 0) return Err(error_of(K::Blake3Mismatch));
  return {};
}

vesk_core::Bytes TipProof::encode_json() const { return vesk_codec::to_json(*this); }

vesk_core::Result<TipProof, std::string> TipProof::decode_json(vesk_core::ByteSpan json) {
  if (json.size() > MAX_JSON_BYTES)
    return Err("tip proof of " + std::to_string(json.size()) + " bytes exceeds the limit of " +
               std::to_string(MAX_JSON_BYTES));
  auto r = vesk_codec::from_json<TipProof>(json);
  if (!r.ok()) return Err(std::move(r).error().message);
  TipProof p = std::move(r).value();
  if (p.network_id.size() > MAX_BYTE_LIST)
    return Err("network_id of " + std::to_string(p.network_id.size()) + " bytes exceeds the limit of " +
               std::to_string(MAX_BYTE_LIST));
  if (p.signature.size() > MAX_BYTE_LIST)
    return Err("signature of " + std::to_string(p.signature.size()) + " bytes exceeds the limit of " +
               std::to_string(MAX_BYTE_LIST));
  return p;
}

}  // namespace ormek_tip_proof
