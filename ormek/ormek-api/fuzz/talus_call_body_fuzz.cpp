// Any bytes as the body of POST /v1/talus/call_wallet (WalletTalusCallRequest): no crash,
// memory within the buffer cap, and the differential against Boost.JSON of
// body_differential.hpp.
#include <boost/json/src.hpp>

#include "body_differential.hpp"
#include "ormek_api/shapes/nation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_decode_json_body<ormek_api::shapes::WalletTalusCallRequest>(data, size);
  return 0;
}
