// The hiding prover: masking rows, the masking check before proving and the leak scan of
// the finished proof bytes. Stateless; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ormek_shield/field.hpp"
#include "vesk_core/result.hpp"
#include "vesk_stark/prover.hpp"

namespace ormek_shield::zk_mask {

inline constexpr size_t kComputationRows = 152;
inline constexpr size_t kLeakThreshold = 3;

// A trace cell the prover names as secret: its label and value.
struct SecretCell {
  std::string label;
  Felt value;
};

// One finding of the leak scan.
struct Leak {
  std::string name;
  uint64_t value = 0;
  size_t occurrences = 0;
  friend bool operator==(const Leak&, const Leak&) = default;
};

struct HidingError {
  enum class Kind { Prove, InsufficientMasking, WitnessLeaked } kind = Kind::Prove;
  vesk_stark::ProveError prove_error{};  // Prove
  size_t reserved = 0;                   // InsufficientMasking: rows after row 151
  size_t required = 0;                   // InsufficientMasking: queries + 8
  std::vector<Leak> findings;            // WitnessLeaked, in secret-list order
  // Debug form, e.g. "InsufficientMasking { reserved: 91, required: 92 }".
  std::string debug_string() const;
};

// Fills one masking row from the per-trace seed. Reads ORMEK_ZK_PAD on every call: in
// testing builds "zero" writes zeros and "hold" leaves `out` as it is (the caller passes
// the running row, so masking rows repeat row 151); shipped builds ignore both values
// (saying so once on standard error). Otherwise cell i is derived from
// BLAKE3(seed || row u64 LE || i u64 LE): (L mod p) + (H mod p) * 2^32 mod p, L and H the
// first two little-endian words of the digest.
void fill_random_row(const std::array<uint8_t, 32>& seed, uint64_t row, std::span<Felt> out);

// Counts, for each secret in order, the byte offsets where its canonical value appears
// as 8 little-endian bytes (overlapping windows count); a value with five or more zero
// bytes must appear `threshold` times, any other once, to be reported.
std::vector<Leak> scan_proof_for_secrets_with_threshold(vesk_core::ByteSpan proof_bytes,
                                                        std::span<const SecretCell> secrets, size_t threshold);

// The contract of the v7 spend provers.
class HidingProver {
 public:
  virtual ~HidingProver() = default;
  virtual const vesk_stark::ProofOptions& options() const = 0;
  // The secret cells of a finished trace (reads only).
  virtual std::vector<SecretCell> secrets(const vesk_stark::TraceTable& trace) const = 0;
  // The STARK proof of a finished trace under options().
  virtual vesk_core::Result<vesk_stark::Proof, vesk_stark::ProveError> prove(
      const vesk_stark::TraceTable& trace) const = 0;

  // Masking check, proof, leak scan. Consumes the trace (wiped whatever the outcome).
  vesk_core::Result<vesk_stark::Proof, HidingError> prove_hiding(vesk_stark::TraceTable trace) const;
};

// Secret cell lists of the v7 spend circuits (one input: 67 columns; two-input merge:
// 92 columns; k inputs: k(k-1)/2 + 24k + 43 columns). The wide list stops the program
// with "not a wide-merge trace width" for a width of no k in 2..7.
std::vector<SecretCell> secret_cells_v7(const vesk_stark::TraceTable& trace);
std::vector<SecretCell> secret_cells_v7x2(const vesk_stark::TraceTable& trace);
std::vector<SecretCell> secret_cells_v7k(const vesk_stark::TraceTable& trace);

}  // namespace ormek_shield::zk_mask
