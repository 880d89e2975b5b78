// WalletQuery: the query-string record of the routes that look one wallet up
// (GET /v1/shielded/address, GET /v1/nation/citizen), read before their handlers run.
#pragma once

#include <string>
#include <string_view>

#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {

struct WalletQuery {
  std::string wallet;  // as decoded: "+" is a space, percent escapes resolved, may be empty

  // From the raw query (the text after "?", empty when there is none), decoded as a
  // WHATWG form: other names are ignored. Errors (the decoder's reason):
  // "missing field `wallet`", "duplicate field `wallet`".
  static vesk_core::Result<WalletQuery, std::string> from_query(std::string_view query);
  // The same from a request; a refusal is the framework's 400 plain-text answer
  // "Failed to deserialize query string: <reason>", sent in place of the handler's.
  static vesk_core::Result<WalletQuery, vesk_http::Response> extract(const vesk_http::Request& req);
};

}  // namespace ormek_api
