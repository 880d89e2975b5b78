// Any bytes as a cover-contract call body (WalletTalusCallRequest): whatever decodes
// survives writing and reading back, in the object and array forms alike (round_trip.hpp).
#include <boost/json/src.hpp>

#include "ormek_api/shapes/nation.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_round_trip<ormek_api::shapes::WalletTalusCallRequest>(data, size);
  return 0;
}
