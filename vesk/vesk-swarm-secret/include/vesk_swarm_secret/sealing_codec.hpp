// The wire shape of SealedEnvelope for the record engines (JSON, MessagePack):
// {"v":1,"suite":"...","eph_pk":"...","ct":"..."} with "kem_ct" last and only when
// present. Readers accept the members in any order, ignore members of other names
// (callers append their own, such as a note's view tag), allow "kem_ct" to be missing
// and refuse a member that occurs twice. Messages name it "struct SealedEnvelope".
#pragma once

#include "vesk_codec/codec.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace vesk_swarm_secret {

constexpr auto vesk_codec_describe(vesk_codec::Tag<SealedEnvelope>) {
  using namespace vesk_codec;
  return record<SealedEnvelope>(
      "SealedEnvelope", field<&SealedEnvelope::v, U8>("v"), field<&SealedEnvelope::suite, Text>("suite"),
      field<&SealedEnvelope::eph_pk, Text>("eph_pk"), field<&SealedEnvelope::ct, Text>("ct"),
      field<&SealedEnvelope::kem_ct, Optional<Text>>("kem_ct", Presence::OptionalNamed, WritePolicy::SkipIfDefault));
}
static_assert(vesk_codec::field_count<SealedEnvelope>() == 5);

}  // namespace vesk_swarm_secret
