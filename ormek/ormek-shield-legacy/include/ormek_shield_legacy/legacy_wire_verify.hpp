// Spend verification from wire parts for the v1 pool (v1 wire elements, proofs of the
// legacy circuits), and the entry point that serves both pool generations.
//
// v1 spends are forgeable and closed on this chain: the ledger refuses v1 anchors before
// any verifier runs, and no node path links this library. Stateless, thread-safe; every
// rejection is a WireVerifyError, nothing on outside input stops the process.
#pragma once

#include <span>

#include "ormek_shield/wire_verify.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v1 {

inline constexpr size_t kLegacyMinTraceLength = 128;
inline constexpr size_t kLegacyMaxTraceLength = 65536;

// In order, returning the first failure: two outputs (OutputCount); one or two nullifiers
// (NoCircuit); public value < 2^58 (FeeOutOfRange); anchor, output 0, output 1, then the
// nullifiers decode as v1 wire elements (MalformedPublicInput); two nullifiers differ
// (DuplicateNullifier); the proof parses (ProofMalformed); declared width 33 / 46 counting
// every segment (TraceWidth); declared length in [128, 65536] (TraceLength); then the
// STARK check at >= 90 bits: two nullifiers against v6; one against v5 and, when
// `try_second` is set and v5 refuses, against v4, which then decides. A refusal is Stark
// with the debug form of the v5 (or v6) verifier's error.
vesk_core::Result<void, WireVerifyError> verify_spend_wire_multi_impl(const Wire32& anchor,
                                                                      std::span<const Wire32> nullifiers,
                                                                      unsigned __int128 public_value,
                                                                      std::span<const Wire32> outputs,
                                                                      vesk_core::ByteSpan proof,
                                                                      bool try_second = true);

// verify_spend_wire_v7 when `is_v7`, else verify_spend_wire_multi_impl (with the v4
// fallback); the parts are passed on unchanged.
vesk_core::Result<void, WireVerifyError> verify_spend_wire_dual(bool is_v7, const Wire32& anchor,
                                                                std::span<const Wire32> nullifiers,
                                                                unsigned __int128 public_value,
                                                                std::span<const Wire32> outputs,
                                                                vesk_core::ByteSpan proof);

}  // namespace ormek_shield::note_v1
