#include "vesk_sqisign/hybrid.hpp"

#include <algorithm>

#include "vesk_blake3/blake3.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace vesk_sqisign::hybrid {
namespace {

using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Err;

constexpr std::string_view kBindingLabel = "vesk-ormek/hybrid-provenance/v1";

bool verify_leg(const SchemeSignature& leg, const vesk_core::Hash32& binding) {
  switch (leg.scheme) {
    case SchemeId::SQIsign: {
      // A bundle is a block's producer signature, and the block id covers its bytes: of
      // a signature's equally valid encodings only the canonical one passes.
      if (!vesk_sqisign::is_canonical_signature(leg.signature)) return false;
      auto r = vesk_sqisign::verify(binding, leg.signature, leg.public_key);
      return r.ok() && *r;
    }
    case SchemeId::Dilithium5:
      return false;
    case SchemeId::Ed25519: {
      if (leg.public_key.size() != 32 || leg.signature.size() != 64) return false;
      ed25519::PublicKey pk;
      ed25519::Signature sig;
      std::copy(leg.public_key.begin(), leg.public_key.end(), pk.begin());
      std::copy(leg.signature.begin(), leg.signature.end(), sig.begin());
      if (!ed25519::is_valid_point(pk)) return false;
      return ed25519::verify_strict(pk, binding, sig);
    }
  }
  return false;
}

void put_le16(Bytes& out, size_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

}  // namespace

const char* scheme_name(SchemeId id) noexcept {
  switch (id) {
    case SchemeId::SQIsign: return "SQIsign";
    case SchemeId::Dilithium5: return "Dilithium5";
    case SchemeId::Ed25519: return "Ed25519";
  }
  return "Unknown";
}

std::string schemes_display(std::span<const SchemeId> ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += scheme_name(ids[i]);
  }
  return s + "]";
}

vesk_core::Hash32 build_binding(uint8_t version, std::span<const KeyEntry> keys, ByteSpan message) {
  std::vector<KeyEntry> sorted(keys.begin(), keys.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KeyEntry& a, const KeyEntry& b) { return a.first < b.first; });
  vesk_blake3::Hasher h;
  h.update(kBindingLabel);
  const uint8_t head[2] = {version, uint8_t(sorted.size())};
  h.update(ByteSpan(head, 2));
  for (const auto& [id, pk] : sorted) {
    const uint8_t entry[3] = {uint8_t(id), uint8_t(pk.size()), uint8_t(pk.size() >> 8)};
    h.update(ByteSpan(entry, 3));
    h.update(pk);
  }
  uint8_t len[4];
  vesk_core::store_le32(len, uint32_t(message.size()));
  h.update(ByteSpan(len, 4));
  h.update(message);
  return h.finalize();
}

vesk_core::Result<HybridSignature, std::string> hybrid_sign(ByteSpan message, const HybridKeys& keys,
                                                            std::span<const SchemeId> schemes) {
  if (schemes.empty()) return Err(std::string("hybrid_sign: at least one scheme required"));
  std::vector<KeyEntry> entries;
  std::vector<const KeyMaterial*> materials;
  for (SchemeId id : schemes) {
    auto it = keys.find(id);
    if (it == keys.end()) return Err("hybrid_sign: no key for " + std::string(scheme_name(id)));
    entries.emplace_back(id, ByteSpan(it->second.public_key));
    materials.push_back(&it->second);
  }
  const vesk_core::Hash32 binding = build_binding(HYBRID_VERSION, entries, message);

  HybridSignature bundle;
  bundle.version = HYBRID_VERSION;
  for (size_t i = 0; i < schemes.size(); ++i) {
    const KeyMaterial& km = *materials[i];
    SchemeSignature leg;
    leg.scheme = schemes[i];
    leg.public_key = km.public_key;
    switch (schemes[i]) {
      case SchemeId::SQIsign: {
        auto sig = vesk_sqisign::sign(binding, km.secret, km.public_key);
        if (!sig.ok()) return Err(std::move(sig).error());
        leg.signature = std::move(*sig);
        break;
      }
      case SchemeId::Dilithium5:
        return Err(std::string("Dilithium5 signing: lattice leg integration pending"));
      case SchemeId::Ed25519: {
        if (km.secret.size() != 32) {
          return Err("ed25519: sk must be 32 bytes, got " + std::to_string(km.secret.size()));
        }
        ed25519::Seed seed;
        std::copy(km.secret.data(), km.secret.data() + 32, seed.begin());
        ed25519::KeyPair kp = ed25519::keypair_from_seed(seed);
        vesk_core::secure_wipe(seed);
        ed25519::Signature sig = ed25519::sign(kp, binding);
        leg.signature.assign(sig.begin(), sig.end());
        break;
      }
    }
    bundle.legs.push_back(std::move(leg));
  }
  return bundle;
}

HybridResult refused(std::vector<SchemeSignature> legs, std::string reason) {
  HybridResult r;
  r.ok = false;
  for (const auto& leg : legs) r.failed.push_back(leg.scheme);
  r.legs = std::move(legs);
  r.reason = std::move(reason);
  return r;
}

HybridResult hybrid_verify(ByteSpan message, const HybridSignature& bundle, std::span<const SchemeId> required) {
  std::vector<SchemeSignature> legs = bundle.legs;
  std::vector<SchemeId> want(required.begin(), required.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  if (want.empty()) return refused(std::move(legs), "hybrid_verify: required scheme-set is empty");

  std::vector<SchemeId> present;
  for (const auto& leg : legs) present.push_back(leg.scheme);
  std::sort(present.begin(), present.end());
  if (std::adjacent_find(present.begin(), present.end()) != present.end()) {
    return refused(std::move(legs), "hybrid_verify: duplicate scheme leg in bundle");
  }
  if (present != want) {
    return refused(std::move(legs), "hybrid_verify: present set " + schemes_display(present) +
                                        " != required " + schemes_display(want));
  }

  std::vector<KeyEntry> entries;
  for (const auto& leg : legs) entries.emplace_back(leg.scheme, ByteSpan(leg.public_key));
  const vesk_core::Hash32 binding = build_binding(bundle.version, entries, message);

  HybridResult r;
  for (auto& leg : legs) {
    leg.verified = verify_leg(leg, binding);
    (leg.verified ? r.passed : r.failed).push_back(leg.scheme);
  }
  r.ok = r.failed.empty();
  r.legs = std::move(legs);
  return r;
}

Bytes serialize_hybrid(const HybridSignature& bundle) {
  Bytes out;
  out.push_back(bundle.version);
  out.push_back(uint8_t(bundle.legs.size()));
  for (const auto& leg : bundle.legs) {
    out.push_back(uint8_t(leg.scheme));
    put_le16(out, leg.signature.size());
    vesk_core::append(out, leg.signature);
    put_le16(out, leg.public_key.size());
    vesk_core::append(out, leg.public_key);
  }
  return out;
}

vesk_core::Result<HybridSignature, std::string> deserialize_hybrid(ByteSpan bytes) {
  if (bytes.size() < 2) return Err(std::string("hybrid sig too short"));
  HybridSignature bundle;
  bundle.version = bytes[0];
  const size_t count = bytes[1];
  const size_t n = bytes.size();
  size_t p = 2;
  for (size_t i = 0; i < count; ++i) {
    if (p + 3 > n) return Err(std::string("truncated hybrid sig (header)"));
    const uint8_t scheme = bytes[p];
    if (scheme == 0 || scheme > 3) return Err("unknown scheme id: " + std::to_string(scheme));
    const size_t sig_len = vesk_core::load_le16(&bytes[p + 1]);
    if (p + 3 + sig_len + 2 > n) return Err(std::string("truncated signature"));
    const size_t pk_len = vesk_core::load_le16(&bytes[p + 3 + sig_len]);
    if (p + 5 + sig_len + pk_len > n) return Err(std::string("truncated public key"));
    SchemeSignature leg;
    leg.scheme = SchemeId(scheme);
    leg.signature.assign(bytes.begin() + ptrdiff_t(p + 3), bytes.begin() + ptrdiff_t(p + 3 + sig_len));
    leg.public_key.assign(bytes.begin() + ptrdiff_t(p + 5 + sig_len),
                          bytes.begin() + ptrdiff_t(p + 5 + sig_len + pk_len));
    bundle.legs.push_back(std::move(leg));
    p += 5 + sig_len + pk_len;
  }
  return bundle;
}

vesk_core::Result<void, std::string> check_canonical(ByteSpan bytes, std::span<const SchemeId> schemes) {
  auto bundle = deserialize_hybrid(bytes);
  if (!bundle.ok()) return Err("hybrid signature not canonical: " + bundle.error());
  if (bundle->version != 1) return Err(std::string("hybrid signature not canonical: version is not 1"));
  if (bundle->legs.size() != schemes.size() ||
      !std::equal(schemes.begin(), schemes.end(), bundle->legs.begin(),
                  [](SchemeId id, const SchemeSignature& leg) { return leg.scheme == id; }))
    return Err("hybrid signature not canonical: legs are not " + schemes_display(schemes) + " in this order");
  if (serialize_hybrid(*bundle).size() != bytes.size())
    return Err(std::string("hybrid signature not canonical: bytes after the last leg"));
  for (const auto& leg : bundle->legs)
    if (leg.scheme == SchemeId::SQIsign && !vesk_sqisign::is_canonical_signature(leg.signature))
      return Err(std::string("hybrid signature not canonical: SQIsign leg not in canonical form"));
  return {};
}

}  // namespace vesk_sqisign::hybrid
