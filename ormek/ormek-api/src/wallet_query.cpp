#include "ormek_api/wallet_query.hpp"

#include "vesk_http/query.hpp"

namespace ormek_api {

vesk_core::Result<WalletQuery, std::string> WalletQuery::from_query(std::string_view query) {
  auto fields = vesk_http::extract_query(query, {{"wallet", true}});
  if (!fields.ok()) return vesk_core::Err(fields.error());
  return WalletQuery{std::move(*(*fields)[0])};
}

vesk_core::Result<WalletQuery, vesk_http::Response> WalletQuery::extract(const vesk_http::Request& req) {
  auto q = from_query(req.query);
  if (!q.ok()) return vesk_core::Err(vesk_http::query_rejection(q.error()));
  return std::move(*q);
}

}  // namespace ormek_api
