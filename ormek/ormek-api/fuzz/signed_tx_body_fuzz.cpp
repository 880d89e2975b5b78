// Any bytes as the body of POST /v1/transactions (a SignedTx): no crash, memory within the
// buffer cap, and the differential against Boost.JSON of body_differential.hpp.
#include <boost/json/src.hpp>

#include "body_differential.hpp"
#include "ormek_tx/tx_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_decode_json_body<ormek_tx::SignedTx>(data, size);
  return 0;
}
