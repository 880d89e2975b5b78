// Any bytes as a mining solution body (Submission): whatever decodes survives
// writing and reading back, in the object and array forms alike (round_trip.hpp).
#include <boost/json/src.hpp>

#include "ormek_api/shapes/mining.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_round_trip<ormek_api::shapes::Submission>(data, size);
  return 0;
}
