// Small constraint systems that exercise the engine: a Fibonacci pair, a MiMC-style
// Feistel lane with periodic round constants, and a masked degree-7 S-box round with
// exempt final steps followed by free rows.
#pragma once

#include <vector>

#include "vesk_stark/air.hpp"

namespace vesk_stark::toy {

// Columns (a, b): a' = b, b' = a + b. Asserts a[0] = b[0] = 1 and b[n-1] = result.
class FibAir : public AirBase<FibAir> {
 public:
  FibAir(size_t n, Felt result) : AirBase(TraceInfo{2, n, {}}), result_(result) {}
  std::vector<TransitionDegree> transition_degrees() const override { return {{1, {}}, {1, {}}}; }
  std::vector<Assertion> assertions() const override {
    const size_t last = trace_info().length - 1;
    return {{0, 0, Felt::one()}, {1, 0, Felt::one()}, {1, last, result_}};
  }
  std::vector<Felt> public_inputs() const override { return {result_}; }
  template <class E>
  void eval(std::span<const E> c, std::span<const E> n, std::span<const E>, std::span<E> out) const {
    out[0] = n[0] - c[1];
    out[1] = n[1] - (c[0] + c[1]);
  }
  static TraceTable build(size_t n) {
    TraceTable t(2, n);
    t.at(0, 0) = Felt::one();
    t.at(0, 1) = Felt::one();
    for (size_t r = 0; r + 1 < n; ++r) {
      t.at(r + 1, 0) = t.at(r, 1);
      t.at(r + 1, 1) = t.at(r, 0) + t.at(r, 1);
    }
    return t;
  }

 private:
  Felt result_;
};

// Round constant of the lane at step r (cycle 8).
inline Felt lane_constant(size_t r) { return Felt(0x9E3779B97F4A7C15ULL * (r % 8 + 1)); }

// Feistel lane (x, y) -> (y + (x + k_r)^7, x) with k as a periodic column of cycle 8.
// Asserts the inputs x[0], y[0] and the output x[n-1]; public inputs (x0, y0, out).
class LaneAir : public AirBase<LaneAir> {
 public:
  LaneAir(size_t n, Felt x0, Felt y0, Felt out) : AirBase(TraceInfo{2, n, {}}), x0_(x0), y0_(y0), out_(out) {}
  std::vector<TransitionDegree> transition_degrees() const override { return {{7, {}}, {1, {}}}; }
  std::vector<std::vector<Felt>> periodic_columns() const override {
    std::vector<Felt> k(8);
    for (size_t r = 0; r < 8; ++r) k[r] = lane_constant(r);
    return {k};
  }
  std::vector<Assertion> assertions() const override {
    return {{0, 0, x0_}, {1, 0, y0_}, {0, trace_info().length - 1, out_}};
  }
  std::vector<Felt> public_inputs() const override { return {x0_, y0_, out_}; }
  template <class E>
  void eval(std::span<const E> c, std::span<const E> n, std::span<const E> p, std::span<E> out) const {
    out[0] = n[0] - (c[1] + pow7(c[0] + p[0]));
    out[1] = n[1] - c[0];
  }
  static TraceTable build(size_t n, Felt x0, Felt y0) {
    TraceTable t(2, n);
    t.at(0, 0) = x0;
    t.at(0, 1) = y0;
    for (size_t r = 0; r + 1 < n; ++r) {
      t.at(r + 1, 0) = t.at(r, 1) + pow7(t.at(r, 0) + lane_constant(r));
      t.at(r + 1, 1) = t.at(r, 0);
    }
    return t;
  }

 private:
  Felt x0_, y0_, out_;
};

// `w` columns; within each cycle of 8 rows column i steps s_i' = s_i^7 + s_{i+1} + i, and
// the mask (cycle 8: 1 on the 8th row) frees the row after a cycle end, where column i
// reloads as s_i' = s_i + 1. Only the first `real` rows are constrained: the last
// n - real transitions are exempt and the free rows after them hold anything.
class SboxAir : public AirBase<SboxAir> {
 public:
  SboxAir(size_t w, size_t n, size_t exemptions, std::vector<Felt> inputs)
      : AirBase(TraceInfo{w, n, {}}), exemptions_(exemptions), inputs_(std::move(inputs)) {}
  std::vector<TransitionDegree> transition_degrees() const override {
    return std::vector<TransitionDegree>(trace_info().width, TransitionDegree{7, {8}});
  }
  size_t num_exemptions() const override { return exemptions_; }
  std::vector<std::vector<Felt>> periodic_columns() const override {
    return {{Felt(), Felt(), Felt(), Felt(), Felt(), Felt(), Felt(), Felt::one()}};
  }
  std::vector<Assertion> assertions() const override {
    std::vector<Assertion> a;
    for (size_t i = 0; i < inputs_.size(); ++i) a.push_back({i, 0, inputs_[i]});
    return a;
  }
  std::vector<Felt> public_inputs() const override { return inputs_; }
  template <class E>
  void eval(std::span<const E> c, std::span<const E> n, std::span<const E> p, std::span<E> out) const {
    const size_t w = c.size();
    const E m = p[0];
    for (size_t i = 0; i < w; ++i) {
      const E step = n[i] - (pow7(c[i]) + c[(i + 1) % w] + Felt(i));
      const E load = n[i] - (c[i] + Felt::one());
      out[i] = (E::one() - m) * step + m * load;
    }
  }
  static TraceTable build(size_t w, size_t n, size_t exemptions, const std::vector<Felt>& inputs) {
    TraceTable t(w, n);
    for (size_t i = 0; i < w; ++i) t.at(0, i) = i < inputs.size() ? inputs[i] : Felt(i * 31 + 5);
    for (size_t r = 0; r + 1 < n; ++r) {
      for (size_t i = 0; i < w; ++i) {
        if (r + exemptions >= n)
          t.at(r + 1, i) = Felt(0xA5A5A5A5ULL * (r + 1) + i);  // free rows
        else if (r % 8 == 7)
          t.at(r + 1, i) = t.at(r, i) + Felt::one();
        else
          t.at(r + 1, i) = pow7(t.at(r, i)) + t.at(r, (i + 1) % w) + Felt(i);
      }
    }
    return t;
  }

 private:
  size_t exemptions_;
  std::vector<Felt> inputs_;
};

}  // namespace vesk_stark::toy
