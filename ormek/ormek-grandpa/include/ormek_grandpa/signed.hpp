// Signed GRANDPA messages. Every vote is an Ed25519 signature (RFC 8032, no pre-hashing)
// over one fixed 105-byte payload; all integers unsigned little-endian:
//   "ORMEK_GRANDPA_V0" (16) | context = genesis header hash (32) | set id (8) | round (8) |
//   kind (1: 0 prevote, 1 precommit, 2 primary proposal) | target hash (32) | target number (8)
// so a signature holds for one chain, one voter set, one round and one kind. The voter id is
// the signer's public key. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>

#include "vesk_grandpa/types.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_grandpa {

using vesk_grandpa::Block;
using vesk_grandpa::CatchUp;
using vesk_grandpa::Commit;
using vesk_grandpa::Hash;
using vesk_grandpa::Kind;
using vesk_grandpa::Message;
using vesk_grandpa::SignedMessage;
using vesk_grandpa::SignedVote;
using vesk_grandpa::VoterId;
using Sig = vesk_grandpa::Signature;
using SigningKey = vesk_sqisign::ed25519::KeyPair;

inline constexpr char kPayloadMagic[] = "ORMEK_GRANDPA_V0";
inline constexpr size_t kPayloadSize = 105;
using Payload = std::array<uint8_t, kPayloadSize>;

Payload payload(const Hash& context, uint64_t set_id, uint64_t round, const Message& m);

// Signs `m`; the result carries m unchanged, the signature and the key's public key.
SignedMessage sign(const SigningKey& key, const Hash& context, uint64_t set_id, uint64_t round, const Message& m);
// True when the signature is valid under the voter id (which must decode to a curve point).
bool verify(const Hash& context, uint64_t set_id, uint64_t round, const SignedMessage& m);
// Every precommit as kind 1 in `round`; an empty commit passes.
bool verify_commit_signatures(const Hash& context, uint64_t set_id, uint64_t round, const Commit& c);
// Prevotes as kind 0, then precommits as kind 1, in the catch-up's own round.
bool verify_catch_up_signatures(const Hash& context, uint64_t set_id, const CatchUp& c);

}  // namespace ormek_grandpa
