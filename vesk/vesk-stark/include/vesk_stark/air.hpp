// The constraint-system interface (AIR) that circuits implement, the execution trace,
// the proof options and the conjectured-security rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_stark/field.hpp"

namespace vesk_stark {

enum class FieldExtension : uint8_t { None = 1, Quadratic = 2, Cubic = 3 };

// Proof options, in the order the proof header carries them.
struct ProofOptions {
  uint8_t num_queries = 84;
  uint8_t blowup = 8;
  uint8_t grinding_bits = 16;
  FieldExtension extension = FieldExtension::Quadratic;
  uint8_t folding = 8;
  uint8_t remainder_max_degree = 31;
  friend bool operator==(const ProofOptions&, const ProofOptions&) = default;
};

// Structural validity of options (what any proof header must satisfy): queries >= 1;
// blowup a power of two in 2..128; grinding <= 32 bits; folding a power of two in 2..16;
// remainder degree one less than a power of two; extension 1, 2 or 3.
bool options_valid(const ProofOptions& o);

// Minimum conjectured security a proof must reach to be accepted.
inline constexpr unsigned kMinSecurityBits = 90;

// Conjectured security of a proof in bits (consensus: acceptance depends on it):
//   field  = 64 * extension degree - log2(trace length * blowup)
//   query  = log2(blowup) * queries, plus grinding bits when that product is >= 80
//   result = min(min(field, query) - 1, 128)      (128: collision resistance of BLAKE3-256)
// Negative intermediate values count as 0.
unsigned conjectured_security_bits(const ProofOptions& o, size_t trace_length);

struct TraceInfo {
  size_t width = 0;   // main trace columns
  size_t length = 0;  // rows, a power of two >= 8
  vesk_core::Bytes metadata;
};

// Declared degree of one transition constraint: `base` is its degree in the trace
// variables, `cycles` the cycle lengths of the periodic columns that multiply it.
// Over a trace of n rows it evaluates to a polynomial of degree
//   base * (n - 1) + sum over cycles c of (n / c) * (c - 1).
struct TransitionDegree {
  unsigned base = 1;
  std::vector<size_t> cycles;
  size_t evaluation_degree(size_t n) const;
};

// A single-cell boundary assertion: trace[step][column] == value.
struct Assertion {
  size_t column = 0;
  size_t step = 0;
  Felt value;
};

// Row-major execution trace.
class TraceTable {
 public:
  TraceTable() = default;
  TraceTable(size_t width, size_t length) : width_(width), length_(length), data_(width * length) {}
  size_t width() const { return width_; }
  size_t length() const { return length_; }
  Felt& at(size_t row, size_t col) { return data_[row * width_ + col]; }
  Felt at(size_t row, size_t col) const { return data_[row * width_ + col]; }
  std::span<Felt> row(size_t r) { return {data_.data() + r * width_, width_}; }
  std::span<const Felt> row(size_t r) const { return {data_.data() + r * width_, width_}; }
  std::span<const Felt> data() const { return data_; }
  // Overwrites every cell with zero (traces hold witness values).
  void wipe();

 private:
  size_t width_ = 0, length_ = 0;
  std::vector<Felt> data_;
};

// A constraint system. Implementations derive from AirBase<Derived> and provide one
// template `eval<E>(current, next, periodic, out)` that serves the base field and both
// extensions. The engine calls the accessors once per proof or verification.
// Contract: every method is const and thread-safe (the prover evaluates in parallel).
class Air {
 public:
  explicit Air(TraceInfo info) : info_(std::move(info)) {}
  virtual ~Air() = default;
  const TraceInfo& trace_info() const { return info_; }

  // One entry per transition constraint, in constraint order.
  virtual std::vector<TransitionDegree> transition_degrees() const = 0;
  // Transitions out of the last `num_exemptions()` rows are not constrained (1 to n/2+1).
  virtual size_t num_exemptions() const { return 1; }
  // Each periodic column given as one cycle (a power of two between 1 and the trace length).
  virtual std::vector<std::vector<Felt>> periodic_columns() const { return {}; }
  // Assertions in their fixed order (each gets its own composition coefficient).
  virtual std::vector<Assertion> assertions() const = 0;
  // The public inputs, in the order they seed the transcript.
  virtual std::vector<Felt> public_inputs() const = 0;

  virtual void evaluate(std::span<const Felt> current, std::span<const Felt> next,
                        std::span<const Felt> periodic, std::span<Felt> out) const = 0;
  virtual void evaluate(std::span<const Ext2> current, std::span<const Ext2> next,
                        std::span<const Ext2> periodic, std::span<Ext2> out) const = 0;
  virtual void evaluate(std::span<const Ext3> current, std::span<const Ext3> next,
                        std::span<const Ext3> periodic, std::span<Ext3> out) const = 0;

 private:
  TraceInfo info_;
};

template <class Derived>
class AirBase : public Air {
 public:
  using Air::Air;
  void evaluate(std::span<const Felt> c, std::span<const Felt> n, std::span<const Felt> p,
                std::span<Felt> out) const override {
    static_cast<const Derived&>(*this).template eval<Felt>(c, n, p, out);
  }
  void evaluate(std::span<const Ext2> c, std::span<const Ext2> n, std::span<const Ext2> p,
                std::span<Ext2> out) const override {
    static_cast<const Derived&>(*this).template eval<Ext2>(c, n, p, out);
  }
  void evaluate(std::span<const Ext3> c, std::span<const Ext3> n, std::span<const Ext3> p,
                std::span<Ext3> out) const override {
    static_cast<const Derived&>(*this).template eval<Ext3>(c, n, p, out);
  }
};

// First failure found by check_trace.
struct TraceFault {
  enum class Kind { Shape, Transition, Assertion } kind = Kind::Shape;
  size_t row = 0;    // the transition row t (t -> t+1), or the asserted row
  size_t index = 0;  // constraint index, or assertion index
  std::string describe() const;
};

// Evaluates every transition constraint on rows 0 .. n-1-exemptions and every assertion
// over the base field; returns the first fault (row order, then constraint order; then
// assertions in order), or nothing when the trace satisfies the system.
std::vector<TraceFault> check_trace(const Air& air, const TraceTable& trace, size_t max_faults = 1);

}  // namespace vesk_stark
