// The proof and its canonical byte form. All integers little-endian; "u16 string" is a
// u16 length then the bytes, "u32 string" likewise with a u32 length. Layout:
//   header: main width u8 | aux width u8 | aux random elements u8 | log2 trace length u8 |
//           metadata u16 string | modulus (u8 length, bytes) | queries u8 | blowup u8 |
//           grinding bits u8 | extension u8 | folding u8 | remainder max degree u8 |
//           distinct query positions u8
//   body:   commitments u16 string (32-byte roots: trace, composition, FRI layers) |
//           trace query set(s) | composition query set | OOD frame (three u16 strings:
//           trace states, aux trace states (empty), composition segments) |
//           FRI layer count u8, per layer (values u32 string, paths u32 string) |
//           FRI remainder u16 string | FRI partitions u8 | grinding nonce u64 |
//           trailing section flag u8 (1: a varint length and that many bytes follow)
// A query set is (values u32 string, batch authentication paths u32 string).
// Parsing checks framing and the header only; sizes of the body against the declared
// shape are the verifier's business.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/air.hpp"

namespace vesk_stark {

using vesk_core::Bytes;

struct QuerySet {
  Bytes values;
  Bytes paths;
  friend bool operator==(const QuerySet&, const QuerySet&) = default;
};

struct Proof {
  uint8_t main_width = 0;
  uint8_t aux_width = 0;
  uint8_t aux_rands = 0;
  uint8_t log_trace_length = 0;
  Bytes metadata;
  Bytes modulus;
  ProofOptions options;
  uint8_t num_unique_queries = 0;
  Bytes commitments;
  std::vector<QuerySet> trace_queries;  // one set per trace segment
  QuerySet constraint_queries;
  Bytes ood_trace;
  Bytes ood_aux_trace;
  Bytes ood_constraints;
  std::vector<QuerySet> fri_layers;
  Bytes fri_remainder;
  uint8_t fri_partitions = 1;
  uint64_t pow_nonce = 0;
  uint8_t trailing_flag = 0;
  Bytes trailing;

  // Trace width counting every segment, and trace length (2^log).
  size_t declared_width() const { return size_t(main_width) + aux_width; }
  size_t declared_length() const { return log_trace_length < 64 ? size_t(1) << log_trace_length : 0; }
  friend bool operator==(const Proof&, const Proof&) = default;
};

// Why bytes are not a proof (for logs and tests; callers treat all alike).
struct ProofParseError {
  std::string reason;
};

// The little-endian bytes of the Goldilocks modulus.
Bytes goldilocks_modulus_bytes();

// Precondition: modulus shorter than 255 bytes, u16 strings shorter than 65,535 bytes.
Bytes serialize_proof(const Proof& proof);
// Strict parse; never reads out of bounds, never aborts.
vesk_core::Result<Proof, ProofParseError> parse_proof(vesk_core::ByteSpan bytes);

}  // namespace vesk_stark
