/*
 * Builds the first n / 2 powers of the size-n root of unity once per size under call_once, then
 * returns references to the static tables.
 */
#include "vesk_stark/ntt.hpp"

#include <array>
#include <mutex>

namespace vesk_stark {

const std::vector<Felt>& twiddle_table(unsigned log_n) {
  static std::array<std::vector<Felt>, kTwoAdicity + 1> tables;
  static std::array<std::once_flag, kTwoAdicity + 1> once;
  std::call_once(once[log_n], [log_n] {
    const size_t n = size_t(1) << log_n;
    // For log_n = 0 the table still gets one entry, 1.
    std::vector<Felt> tw(n / 2 > 0 ? n / 2 : 1);
    const Felt w = root_of_unity(log_n);
    Felt s = Felt::one();
    for (auto& t : tw) {
      t = s;
      s = s * w;
    }
    tables[log_n] = std::move(tw);
  });
  return tables[log_n];
}

}  // namespace vesk_stark
