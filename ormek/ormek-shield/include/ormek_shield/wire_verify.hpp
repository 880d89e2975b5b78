// Spend verification from wire parts (v7 pool): checks counts, encodings, ranges and the
// proof's declared trace shape first, then picks the circuit by the number of
// nullifiers (1: single input, 2: merge, 4: wide merge with k = 4) and runs its verifier.
// Holds no pool state: whether the anchor is a known root and the nullifiers unspent is
// the caller's business. Stateless and thread-safe; never stops on outside input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace ormek_shield::note_v1 {

// The error of both wire verifiers (v7 here, the legacy v1 one elsewhere).
struct WireVerifyError {
  enum class Kind {
    MalformedPublicInput,
    FeeOutOfRange,
    OutputCount,
    ProofMalformed,
    Stark,
    DuplicateNullifier,
    NoCircuit,
    TraceWidth,
    TraceLength,
    MalformedV7PublicInput,
    PublicValueOutOfRange,
  };
  Kind kind = Kind::ProofMalformed;
  NoteError note{NoteError::Kind::NonCanonical};              // MalformedPublicInput
  note_v7::NoteV7Error note_v7{note_v7::NoteV7Error::Kind::NonCanonicalLimb};  // MalformedV7PublicInput
  unsigned __int128 value = 0;                                // FeeOutOfRange, PublicValueOutOfRange
  size_t expected = 0;                                        // OutputCount, TraceWidth
  size_t got = 0;                                             // OutputCount, TraceWidth, TraceLength
  size_t min = 0, max = 0;                                    // TraceLength
  size_t inputs = 0;                                          // NoCircuit
  std::string message_text;                                   // Stark

  static WireVerifyError of(Kind k) { WireVerifyError e; e.kind = k; return e; }
  // The display text, e.g. "expected 2 output commitments, got 3", "no circuit takes 3
  // input(s)", "proof trace is 67 columns wide; the selected circuit uses 92".
  std::string message() const;
  friend bool operator==(const WireVerifyError&, const WireVerifyError&) = default;
};

using Wire32 = std::array<uint8_t, 32>;

// Verifies a v7 spend from its wire parts. Order: two outputs (OutputCount); k in {1, 2,
// 4}, and k = 1 when `unshield_to` is given (NoCircuit); pairwise different nullifiers
// (DuplicateNullifier); public value < 2^58 (PublicValueOutOfRange); anchor, nullifiers,
// outputs canonical (MalformedV7PublicInput); proof bytes parse (ProofMalformed);
// declared width counting every segment (TraceWidth); 256 rows (TraceLength); the
// circuit's verifier (Stark, with its debug form).
// `unshield_to`: the unshield recipient, bound into the single-input transcript.
vesk_core::Result<void, WireVerifyError> verify_spend_wire_v7(const Wire32& anchor, std::span<const Wire32> nullifiers,
                                                              unsigned __int128 public_value,
                                                              std::span<const Wire32> outputs,
                                                              vesk_core::ByteSpan proof,
                                                              const std::optional<Wire32>& unshield_to = std::nullopt);

}  // namespace ormek_shield::note_v1
