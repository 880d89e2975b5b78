// The wire shape of VdfProof for the record engines: members "y", "pi" (byte strings;
// arrays of byte values in JSON) and "t", in this order. Messages name it "struct
// VdfProof".
#pragma once

#include "vesk_codec/codec.hpp"
#include "vesk_vdf/vdf.hpp"

namespace vesk_vdf {

constexpr auto vesk_codec_describe(vesk_codec::Tag<VdfProof>) {
  using namespace vesk_codec;
  return record<VdfProof>("VdfProof", field<&VdfProof::y, ByteVec>("y"), field<&VdfProof::pi, ByteVec>("pi"),
                          field<&VdfProof::t, U64>("t"));
}
static_assert(vesk_codec::field_count<VdfProof>() == 3);

}  // namespace vesk_vdf
