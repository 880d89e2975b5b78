// Any bytes as a mining solution body (Submission): no crash, memory within the buffer
// cap, and the differential against Boost.JSON of body_differential.hpp.
#include <boost/json/src.hpp>

#include "body_differential.hpp"
#include "ormek_api/shapes/mining.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_decode_json_body<ormek_api::shapes::Submission>(data, size);
  return 0;
}
