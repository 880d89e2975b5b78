#include "ormek_grandpa/signed.hpp"

#include <cstring>

#include "vesk_core/bytes.hpp"

namespace ormek_grandpa {

Payload payload(const Hash& context, uint64_t set_id, uint64_t round, const Message& m) {
  Payload p{};
  std::memcpy(p.data(), kPayloadMagic, 16);
  std::memcpy(p.data() + 16, context.data(), 32);
  vesk_core::store_le64(p.data() + 48, set_id);
  vesk_core::store_le64(p.data() + 56, round);
  p[64] = uint8_t(m.kind);
  std::memcpy(p.data() + 65, m.target_hash.data(), 32);
  vesk_core::store_le64(p.data() + 97, m.target_number);
  return p;
}

SignedMessage sign(const SigningKey& key, const Hash& context, uint64_t set_id, uint64_t round, const Message& m) {
  const Payload p = payload(context, set_id, round, m);
  return SignedMessage{m, vesk_sqisign::ed25519::sign(key, p), key.public_key};
}

bool verify(const Hash& context, uint64_t set_id, uint64_t round, const SignedMessage& m) {
  if (!vesk_sqisign::ed25519::is_valid_point(m.id)) return false;
  const Payload p = payload(context, set_id, round, m.message);
  return vesk_sqisign::ed25519::verify_plain(m.id, p, m.signature);
}

bool verify_commit_signatures(const Hash& context, uint64_t set_id, uint64_t round, const Commit& c) {
  for (const auto& pc : c.precommits)
    if (!verify(context, set_id, round, pc.as_message(Kind::Precommit))) return false;
  return true;
}

bool verify_catch_up_signatures(const Hash& context, uint64_t set_id, const CatchUp& c) {
  for (const auto& pv : c.prevotes)
    if (!verify(context, set_id, c.round, pv.as_message(Kind::Prevote))) return false;
  for (const auto& pc : c.precommits)
    if (!verify(context, set_id, c.round, pc.as_message(Kind::Precommit))) return false;
  return true;
}

}  // namespace ormek_grandpa
