// Any bytes as a webhook registration body: no crash; a body we accept is one JSON text
// Boost.JSON parses (trailing text is refused here), and a body we refuse as not being
// JSON (or ending inside a value) Boost.JSON refuses too.
#include <boost/json/src.hpp>

#include "body_differential.hpp"
#include "ormek_api/webhooks.hpp"
#include "vesk_codec/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = ormek_api::events::parse_webhook_request(body);
  if (r.ok()) {
    if (!ormek_api_fuzz::boost_whole(body, true)) ormek_api_fuzz::fail("accepted, but Boost.JSON refuses it", body, "");
    return 0;
  }
  const std::string& m = r.error();
  if (vesk_codec::category_of(m) != vesk_codec::Category::Data && !ormek_api_fuzz::is_not_grammar(m) &&
      ormek_api_fuzz::boost_whole(body))
    ormek_api_fuzz::fail("refused as not JSON, but Boost.JSON parses it", body, m);
  return 0;
}
