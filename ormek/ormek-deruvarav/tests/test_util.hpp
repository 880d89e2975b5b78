// Small builders for braid tests: hashes from numbers (ordered like the numbers) and
// block views.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <ostream>

#include "ormek_deruvarav/braid.hpp"
#include "ormek_deruvarav/view.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_deruvarav::test {

// A hash whose byte order follows n (big-endian in the first 8 bytes) with a marker
// byte so it never equals a producer id made by P().
inline Hash H(uint64_t n) {
  Hash h{};
  vesk_core::store_be64(h.data(), n);
  h[31] = 0xAB;
  return h;
}
inline Hash P(uint64_t n) {
  Hash h{};
  vesk_core::store_be64(h.data(), n);
  h[31] = 0x50;
  return h;
}

inline BlockView V(uint64_t hash, uint64_t parent, uint64_t height, std::initializer_list<uint64_t> merges = {},
                   uint64_t producer = 1) {
  BlockView v;
  v.hash = H(hash);
  v.parent = H(parent);
  for (uint64_t m : merges) v.merge_parents.push_back(H(m));
  v.height = height;
  v.producer = P(producer);
  v.difficulty = 1;
  return v;
}

}  // namespace ormek_deruvarav::test

namespace ormek_deruvarav {
inline void PrintTo(const InsertOutcome& o, std::ostream* os) {
  static const char* names[] = {"Accepted", "Duplicate", "Parked", "BelowFinal", "Rejected"};
  *os << names[int(o.kind)] << "(count=" << o.count << " missing=" << o.missing.size()
      << " final=" << o.final_height << " reason=\"" << o.reason << "\")";
}
}  // namespace ormek_deruvarav
