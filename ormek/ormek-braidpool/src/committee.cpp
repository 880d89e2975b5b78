/*
 * Compares the key with the front of each member record until one matches; no members gives false.
 */
#include "ormek_braidpool/committee.hpp"

#include <algorithm>

namespace ormek_braidpool {

bool Committee::contains(const vesk_core::Hash32& key) const {
  return std::any_of(members.begin(), members.end(),
                     [&](const auto& m) { return std::equal(key.begin(), key.end(), m.begin()); });
}

}  // namespace ormek_braidpool
