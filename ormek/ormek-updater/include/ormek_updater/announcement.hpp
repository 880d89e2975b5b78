// A release announcement: the signed JSON record a publisher gossips on the release
// topic to announce a new node executable (version, where to fetch it, its size and
// BLAKE3 digest, the publisher's SQIsign key and signature).
//
// Signed form ("signing bytes"): the record as compact JSON, members in declaration order,
// with `sqisign_sig` written as an empty array; byte lists as arrays of decimal numbers,
// `binary_blake3` as 64 lower-case hex digits. Signer and verifier must agree on every byte.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ormek_updater/error.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_updater::announcement {

struct ReleaseAnnouncement {
  uint32_t schema_version = 0;        // must be 0
  std::string product;                // must not be empty
  std::string version;                // major.minor.patch, leading "v" allowed
  std::string binary_url;             // handed to the fetcher as is
  vesk_core::Hash32 binary_blake3{};  // digest of the executable
  uint64_t binary_size_bytes = 0;     // 1 ..= kMaxBinaryBytes
  vesk_core::Bytes proof_blob;        // signed, otherwise unused; <= kMaxProofBlobBytes
  vesk_core::Bytes sqisign_pubkey;    // must be a pinned key
  vesk_core::Bytes sqisign_sig;       // over signing_bytes()
  uint32_t min_consensus_version = 0;
  uint64_t activation_height = 0;
  uint64_t timestamp_us = 0;          // signed, otherwise unused
  std::string note;                   // <= kMaxNoteBytes

  // The signed form (see the top of this file). The error (Json) cannot occur with the
  // current writer; it stays in the signature so that a signer never signs a partial form.
  vesk_core::Result<vesk_core::Bytes, UpdaterError> signing_bytes() const;
};

// A 32-byte value as a JSON string of hex digits: either case in (exactly 32 bytes after
// decoding, else "blake3 hex must decode to 32 bytes, got N"), lower case out.
struct hex_array_32 {
  static void json_write(vesk_codec::JsonWriter& w, const vesk_core::Hash32& v);
  static bool json_read(vesk_codec::JsonReader& r, vesk_core::Hash32& v);
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<ReleaseAnnouncement>) {
  using namespace vesk_codec;
  using T = ReleaseAnnouncement;
  return record<T>("ReleaseAnnouncement",                                       //
                   field<&T::schema_version, U32>("schema_version"),            //
                   field<&T::product, Text>("product"),                         //
                   field<&T::version, Text>("version"),                         //
                   field<&T::binary_url, Text>("binary_url"),                   //
                   field<&T::binary_blake3, hex_array_32>("binary_blake3"),     //
                   field<&T::binary_size_bytes, U64>("binary_size_bytes"),      //
                   field<&T::proof_blob, ByteVec>("proof_blob"),                //
                   field<&T::sqisign_pubkey, ByteVec>("sqisign_pubkey"),        //
                   field<&T::sqisign_sig, ByteVec>("sqisign_sig"),              //
                   field<&T::min_consensus_version, U32>("min_consensus_version"),
                   field<&T::activation_height, U64>("activation_height"),      //
                   field<&T::timestamp_us, U64>("timestamp_us"),                //
                   field<&T::note, Text>("note"));
}

// One JSON announcement; only white space may follow it. Every key is required; a
// repeated key, a value of the wrong kind or a bad digest is a Json error carrying the
// decoder's text ("missing field `note` at line 1 column 9", ...).
vesk_core::Result<ReleaseAnnouncement, UpdaterError> decode(vesk_core::ByteSpan json);
// The announcement as compact JSON, signature included (what a publisher gossips).
vesk_core::Bytes encode(const ReleaseAnnouncement& a);

}  // namespace ormek_updater::announcement
