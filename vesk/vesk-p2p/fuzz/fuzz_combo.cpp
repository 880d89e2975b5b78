// libFuzzer target: the combo-affinity parse never crashes on any payload.
#include "vesk_p2p/network/combo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vesk_p2p::network::parse_combo_affinity({data, size});
  return 0;
}
